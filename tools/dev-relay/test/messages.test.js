'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { startRelay, TestDevice, control, groupWith, b64, sha256b64 } = require('./support/harness');

test('messages and media', async (t) => {
  const env = await startRelay();
  t.after(() => env.close());
  const alice = new TestDevice(env);
  const bob = new TestDevice(env);
  const { groupId } = await groupWith(env, alice, [bob]);
  const page = (device, after) => device.request('GET', `/v1/groups/${groupId}/messages?after=${after}&limit=100`);

  await t.test('a page walk returns every message once, in seq order, in pages of at most 100', async () => {
    const posted = [];
    for (let i = 0; i < 230; i += 1) {
      const sender = i % 3 === 0 ? bob : alice;
      const env2 = sender.envelope(groupId);
      const r = await sender.request('POST', `/v1/groups/${groupId}/messages`, env2);
      assert.equal(r.status, 200, r.text);
      posted.push({ seq: r.json.seq, messageId: env2.messageId, envelope: env2 });
    }
    assert.deepEqual(posted.map((p) => p.seq), posted.map((_, i) => i + 1));

    const seen = [];
    const sizes = [];
    let cursor = 0;
    for (;;) {
      const r = await page(bob, cursor);
      assert.equal(r.status, 200, r.text);
      sizes.push(r.json.messages.length);
      seen.push(...r.json.messages);
      assert.ok(r.json.nextCursor >= cursor);
      cursor = r.json.nextCursor;
      if (r.json.hasMore !== true) break;
    }
    assert.deepEqual(sizes, [100, 100, 30]);
    assert.equal(cursor, 230);
    assert.deepEqual(seen.map((m) => m.seq), posted.map((p) => p.seq));
    // Envelopes come back verbatim, plus seq and storedAt.
    const { seq, storedAt, ...first } = seen[0];
    assert.deepEqual(first, posted[0].envelope);
    assert.equal(typeof storedAt, 'number');

    const past = await page(bob, 500);
    assert.deepEqual({ ...past.json }, { messages: [], nextCursor: 500, hasMore: false });
  });

  await t.test('an identical re-post returns the original seq; other content under the same ID is a conflict', async () => {
    const e = alice.envelope(groupId);
    const first = await alice.request('POST', `/v1/groups/${groupId}/messages`, e);
    const again = await alice.request('POST', `/v1/groups/${groupId}/messages`, e);
    assert.equal(again.status, 200);
    assert.deepEqual(again.json, first.json);
    const other = alice.envelope(groupId, 1, { messageId: e.messageId });
    const clash = await alice.request('POST', `/v1/groups/${groupId}/messages`, other);
    assert.equal(clash.status, 409);
    assert.equal(clash.json.error.code, 'message_conflict');
    const state = (await control(env, 'GET', '/state')).json;
    assert.equal(state.groups.find((g) => g.groupId === groupId).lastSeq, first.json.seq, 'no second seq was used');
  });

  await t.test('envelopes that break a client rule are refused', async () => {
    const cases = [
      ['epoch not current', () => alice.envelope(groupId, 2), 409, 'key_epoch_conflict'],
      ['someone else as sender', () => ({ ...alice.envelope(groupId), senderId: bob.deviceId }), 403, 'sender_mismatch'],
      ['bad signature', () => ({ ...alice.envelope(groupId), ciphertext: b64(crypto.randomBytes(32)) }), 400, 'invalid_envelope'],
      ['ciphertext under 16 bytes', () => alice.envelope(groupId, 1, { bytes: 15 }), 400, 'invalid_envelope'],
      ['a ninth key', () => ({ ...alice.envelope(groupId), extra: 1 }), 400, 'invalid_envelope'],
      ['other group', () => alice.envelope(crypto.randomUUID()), 400, 'invalid_envelope'],
    ];
    for (const [name, make, status, code] of cases) {
      const r = await alice.request('POST', `/v1/groups/${groupId}/messages`, make());
      assert.equal(r.status, status, `${name}: ${r.text}`);
      assert.equal(r.json.error.code, code, name);
    }
    const real = alice.envelope(groupId);
    const text = JSON.stringify(real).replace('"keyEpoch":1', '"keyEpoch":1.0');
    const r = await alice.request('POST', `/v1/groups/${groupId}/messages`, text);
    assert.equal(r.status, 400, 'a real number as keyEpoch');
  });

  await t.test('ack accepts cursors up to the last seq and notes a non-advancing one', async () => {
    const ok = await bob.request('POST', `/v1/groups/${groupId}/ack`, { seq: 200 });
    assert.equal(ok.status, 200);
    const beyond = await bob.request('POST', `/v1/groups/${groupId}/ack`, { seq: 100000 });
    assert.equal(beyond.status, 400);
    const mark = (await control(env, 'GET', '/log')).json.lastId;
    await bob.request('POST', `/v1/groups/${groupId}/ack`, { seq: 150 });
    const entries = (await control(env, 'GET', `/log?since=${mark}`)).json.entries;
    assert.ok(entries.some((e) => e.route === 'ack' && e.notes.some((n) => n.startsWith('ack_not_advancing'))));
  });

  await t.test('media: upload echo, identical re-upload, integrity, download and not found', async () => {
    const object = crypto.randomBytes(1000);
    const mediaId = crypto.randomUUID();
    const body = { v: 1, ciphertext: b64(object), sha256: sha256b64(object) };
    const put = await alice.request('PUT', `/v1/groups/${groupId}/media/${mediaId}`, body);
    assert.deepEqual(put.json, { v: 1, mediaId, size: 1000, sha256: body.sha256 });
    const again = await alice.request('PUT', `/v1/groups/${groupId}/media/${mediaId}`, body);
    assert.deepEqual(again.json, put.json);
    const other = crypto.randomBytes(1000);
    const clash = await alice.request('PUT', `/v1/groups/${groupId}/media/${mediaId}`, { v: 1, ciphertext: b64(other), sha256: sha256b64(other) });
    assert.equal(clash.status, 409);
    const lying = await alice.request('PUT', `/v1/groups/${groupId}/media/${crypto.randomUUID()}`, { ...body, sha256: sha256b64(other) });
    assert.equal(lying.status, 400);

    const got = await bob.request('GET', `/v1/groups/${groupId}/media/${mediaId}`);
    assert.deepEqual(got.json, { v: 1, mediaId, sha256: body.sha256, size: 1000, ciphertext: body.ciphertext });
    const missing = await bob.request('GET', `/v1/groups/${groupId}/media/${crypto.randomUUID()}`);
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error.code, 'media_not_found');

    const stranger = new TestDevice(env);
    const refused = await stranger.request('PUT', `/v1/groups/${groupId}/media/${mediaId}`, body);
    assert.equal(refused.status, 403, 'never 404 on upload for a non-member');

    await control(env, 'POST', '/media', { quotaBytes: 1500 });
    const full = await alice.request('PUT', `/v1/groups/${groupId}/media/${crypto.randomUUID()}`, body);
    assert.equal(full.status, 507);
    assert.equal(full.json.error.code, 'media_storage_full');
  });
});
