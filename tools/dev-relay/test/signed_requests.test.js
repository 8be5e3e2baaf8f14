'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { startRelay, TestDevice, httpsRequest, control, b64 } = require('./support/harness');

test('signed requests', async (t) => {
  const env = await startRelay();
  t.after(() => env.close());
  const device = new TestDevice(env);

  await t.test('a correctly signed request is accepted', async () => {
    const r = await device.request('POST', '/v1/ice', {});
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.iceServers, []);
    assert.equal(r.json.relayConfigured, false);
    assert.match(r.headers['content-type'], /^application\/json; charset=utf-8$/);
  });

  // Each case changes one thing between what was signed and what is sent.
  const send = (opts) => device.request('POST', '/v1/ice', {}, opts);
  const withoutSignature = () => {
    const headers = device.signedHeaders('POST', '/v1/ice', '{}');
    delete headers['X-Signature'];
    return httpsRequest(env, { method: 'POST', target: '/v1/ice', headers, body: '{}' });
  };
  const tampered = [
    ['body differs from the signed one', () => send({ signAs: { body: '{"a":1}' } }), 'invalid_signature'],
    ['path differs', () => send({ signAs: { target: '/v1/devices' } }), 'invalid_signature'],
    ['method differs', () => send({ signAs: { method: 'PUT' } }), 'invalid_signature'],
    ['build header differs from the signed line', () => send({ headers: { 'X-Client-Build': '8' } }), 'invalid_signature'],
    // Signed with one fixed time and sent with the next millisecond: taking both from the clock
    // could make them equal when the signing runs a millisecond later.
    ['timestamp header differs', () => {
      const signedAt = Date.now();
      return send({ signAs: { timestamp: signedAt }, headers: { 'X-Timestamp': String(signedAt + 1) } });
    }, 'invalid_signature'],
    ['another device key', () => send({ headers: { 'X-Device-Key': new TestDevice(env).publicKey } }), 'invalid_signature'],
    ['stale timestamp', () => send({ signAs: { timestamp: Date.now() - 301000 } }), 'stale_request'],
    ['padded device key', () => send({ headers: { 'X-Device-Key': `${device.publicKey}=` } }), 'invalid_headers'],
    ['nonce not a UUID v4', () => send({ signAs: { nonce: 'abc' } }), 'invalid_headers'],
    ['signature missing', withoutSignature, 'missing_signature'],
    ['access code sent to a relay without one', () => send({ headers: { 'X-Registration-Code': 'AAAAAAAAAAAAAAAAAAAAAAAA' } }), 'registration_unexpected'],
  ];
  for (const [name, sendIt, code] of tampered) {
    await t.test(`refused: ${name}`, async () => {
      const r = await sendIt();
      assert.equal(r.status, 401, r.text);
      assert.equal(r.json.error.code, code);
      assert.match(r.json.error.message, /[\u4e00-\u9fff]/);
    });
  }

  await t.test('a replayed nonce is refused', async () => {
    const nonce = crypto.randomUUID();
    const first = await device.request('POST', '/v1/ice', {}, { signAs: { nonce } });
    const again = await device.request('POST', '/v1/ice', {}, { signAs: { nonce } });
    assert.equal(first.status, 200);
    assert.equal(again.status, 401);
    assert.equal(again.json.error.code, 'replayed_nonce');
  });

  await t.test('the query is part of the signed path', async () => {
    const r = await device.request('GET', '/v1/groups', undefined, { signAs: { target: '/v1/groups?x=1' } });
    assert.equal(r.status, 401);
  });

  await t.test('a build below the policy gets 426 with the policy', async () => {
    const old = new TestDevice(env);
    old.build = '6';
    const r = await old.request('POST', '/v1/ice', {});
    assert.equal(r.status, 426);
    assert.equal(r.json.error.code, 'client_upgrade_required');
    assert.equal(r.json.error.policy.minClientBuild, 7);
    assert.equal(r.json.error.policy.type, 'policy');
  });

  await t.test('unsigned calls need no headers and signed headers there are logged', async () => {
    const health = await httpsRequest(env, { method: 'GET', target: '/health' });
    assert.deepEqual(health.json, { ok: true, version: 1 });
    const mark = (await control(env, 'GET', '/log')).json.lastId;
    await httpsRequest(env, { method: 'GET', target: '/health', headers: device.signedHeaders('GET', '/health', '') });
    const entries = (await control(env, 'GET', `/log?since=${mark}`)).json.entries;
    assert.ok(entries.some((e) => e.route === 'health' && e.notes.some((n) => n.startsWith('signed_headers_on_unsigned_call'))));
  });

  await t.test('the published policy is signed over its label and the payload text', async () => {
    const r = await httpsRequest(env, { method: 'GET', target: '/client-policy' });
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json).sort(), ['payload', 'signature']);
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: env.policyPublicKey }, format: 'jwk' });
    const ok = crypto.verify(null, Buffer.from(`lumaret-policy-v1\n${r.json.payload}`), key, Buffer.from(r.json.signature, 'base64url'));
    assert.ok(ok);
    const text = Buffer.from(r.json.payload, 'base64url').toString('utf8');
    assert.equal(b64(Buffer.from(text)), r.json.payload, 'payload is canonical');
    const p = JSON.parse(text);
    assert.deepEqual(Object.keys(p), ['v', 'type', 'minClientBuild', 'protocolVersion', 'privacyEpoch', 'policyRevision', 'issuedAt', 'expiresAt']);
    assert.doesNotMatch(text, /\d\.\d|e\+?\d/i, 'integers only');
    assert.ok(p.expiresAt - p.issuedAt <= 900000);
  });
});

test('access code', async (t) => {
  const env = await startRelay({ accessCode: 'abcdefghijklmnopqrstuvwx' });
  t.after(() => env.close());
  const device = new TestDevice(env);
  for (const [name, code, status] of [
    ['missing', undefined, 401],
    ['wrong', 'abcdefghijklmnopqrstuvwy', 401],
    ['right', 'abcdefghijklmnopqrstuvwx', 200],
  ]) {
    await t.test(name, async () => {
      const r = await device.request('POST', '/v1/ice', {}, { headers: code ? { 'X-Registration-Code': code } : {} });
      assert.equal(r.status, status, r.text);
    });
  }
});
