'use strict';
// The relay's signing texts against the committed golden vectors (made by tools/golden from
// fixed seeds), so the relay and the client agree through a third implementation.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const { startRelay, TestDevice } = require('./support/harness');
const { verifySignedRequest, NonceMemory } = require('../lib/auth');
const signing = require('../lib/signing');

const VECTORS = path.resolve(__dirname, '../../../tests/data/golden/vectors.json');
const g = JSON.parse(fs.readFileSync(VECTORS, 'utf8'));
const seedKey = (seed) =>
  crypto.createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seed, 'base64url')]), format: 'der', type: 'pkcs8' });

test('golden signed request', async (t) => {
  const r = g.request;
  const headers = {
    'content-type': 'application/json',
    'x-device-key': g.sender.publicKey,
    'x-timestamp': r.timestamp,
    'x-nonce': r.nonce,
    'x-client-build': '7',
    'x-protocol-version': '2',
    'x-privacy-epoch': '2',
    'x-signature': r.signature,
  };

  await t.test('the relay accepts the vector request as it stands', () => {
    const who = verifySignedRequest({
      method: r.method,
      target: r.path,
      headers,
      body: Buffer.from(r.body, 'utf8'),
      now: Number(r.timestamp),
      windowMs: 300000,
      nonces: new NonceMemory(),
      accessCode: '',
    });
    assert.equal(who.deviceId, g.sender.deviceId);
    assert.equal(signing.hashB64(Buffer.from(r.body, 'utf8')), r.bodyHash);
    assert.equal(signing.hashB64(Buffer.alloc(0)), r.emptyBodyHash);
  });

  await t.test('and refuses it with one byte of the body changed', () => {
    assert.throws(
      () =>
        verifySignedRequest({
          method: r.method,
          target: r.path,
          headers,
          body: Buffer.from(`${r.body} `, 'utf8'),
          now: Number(r.timestamp),
          windowMs: 300000,
          nonces: new NonceMemory(),
          accessCode: '',
        }),
      (e) => e.code === 'invalid_signature',
    );
  });

  await t.test('a fresh request signed with the vector seed is accepted by a running relay', async () => {
    const env = await startRelay();
    t.after(() => env.close());
    const device = new TestDevice(env, { seed: Buffer.from(g.sender.seed, 'base64url') });
    assert.equal(device.publicKey, g.sender.publicKey);
    assert.equal(device.deviceId, g.sender.deviceId);
    const ok = await device.request('POST', '/v1/ice', {});
    assert.equal(ok.status, 200, ok.text);
  });
});

test('golden signing texts', () => {
  assert.equal(signing.envelopeSigningText(g.envelopeV1.wire), g.envelopeV1.signingText);
  assert.equal(signing.envelopeSigningText(g.envelopeV2.wire), g.envelopeV2.signingText);
  assert.ok(signing.verifyEd25519(Buffer.from(g.sender.publicKey, 'base64url'), g.envelopeV2.signingText, Buffer.from(g.envelopeV2.wire.signature, 'base64url')));
  assert.equal(signing.wrapContext(g.groupId, g.wrappedKey.wire), g.wrappedKey.context);
  assert.equal(signing.wrapSigningText(g.groupId, g.wrappedKey.wire), g.wrappedKey.signingText);
  assert.ok(signing.verifyEd25519(Buffer.from(g.sender.publicKey, 'base64url'), g.wrappedKey.signingText, Buffer.from(g.wrappedKey.wire.signature, 'base64url')));
});

test('golden policy and ticket: the relay signs the same bytes with the same key', () => {
  const key = seedKey(g.service.seed);
  assert.equal(signing.rawPublicKey(crypto.createPublicKey(key)).toString('base64url'), g.service.publicKey);
  assert.deepEqual(signing.signWireObject(key, signing.POLICY_LABEL, g.policy.payloadObject), g.policy.wire);
  assert.deepEqual(signing.signWireObject(key, signing.TICKET_LABEL, g.ticket.payloadObject), g.ticket.wire);
});
