'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');

const { startRelay, TestDevice, control, groupWith, connect, httpsRequest, b64, sha256b64 } = require('./support/harness');

test('faults installed through the control API', async (t) => {
  const env = await startRelay();
  t.after(() => env.close());
  const alice = new TestDevice(env);
  const bob = new TestDevice(env);
  const { groupId } = await groupWith(env, alice, [bob]);
  const msgs = `/v1/groups/${groupId}/messages`;
  for (let i = 0; i < 3; i += 1) await alice.request('POST', msgs, alice.envelope(groupId));
  const fault = async (rule) => {
    const r = await control(env, 'POST', '/faults', rule);
    assert.equal(r.status, 200, JSON.stringify(r.json));
  };

  await t.test('a fixed status and error body, for the given device and count only', async () => {
    await fault({ route: 'groups.list', deviceId: alice.deviceId, status: 429, error: { code: 'rate_limited', message: '请求过于频繁' }, count: 1 });
    assert.equal((await bob.request('GET', '/v1/groups')).status, 200);
    const first = await alice.request('GET', '/v1/groups');
    assert.deepEqual([first.status, first.json.error.code], [429, 'rate_limited']);
    assert.equal((await alice.request('GET', '/v1/groups')).status, 200);
  });

  await t.test('a dropped reply still stores the message, and the re-post gets its seq', async () => {
    await fault({ route: 'messages.post', dropReply: true, count: 1 });
    const e = alice.envelope(groupId);
    await assert.rejects(alice.request('POST', msgs, e));
    const again = await alice.request('POST', msgs, e);
    assert.deepEqual([again.status, again.json.seq], [200, 4]);
  });

  await t.test('malformed pages', async () => {
    const cases = [
      ['cursorRegression', (p) => p.nextCursor === -1],
      ['hasMoreNoProgress', (p) => p.hasMore === true && p.nextCursor === 0 && p.messages.length === 0],
      ['unknownSender', (p) => ![alice.deviceId, bob.deviceId].includes(p.messages[0].senderId)],
    ];
    for (const [kind, check] of cases) {
      await fault({ route: 'messages.get', malformedPage: kind, count: 1 });
      const r = await bob.request('GET', `${msgs}?after=0&limit=100`);
      assert.ok(check(r.json), kind);
    }
  });

  await t.test('a wrong upload echo and an oversize reply', async () => {
    const object = crypto.randomBytes(100);
    await fault({ route: 'media.put', uploadEcho: 'size', count: 1 });
    const put = await alice.request('PUT', `/v1/groups/${groupId}/media/${crypto.randomUUID()}`, { v: 1, ciphertext: b64(object), sha256: sha256b64(object) });
    assert.equal(put.json.size, 144);
    await fault({ route: 'ice', oversizeBytes: 2097153, count: 1 });
    const big = await alice.request('POST', '/v1/ice', {});
    assert.equal(big.text.length, 2097153);
  });

  await t.test('a raised policy gets 426 on requests and client_upgrade_required on sockets', async () => {
    const s = await connect(bob, groupId);
    await control(env, 'POST', '/policy', { minClientBuild: 8, policyRevision: 2 });
    await s.next('client_upgrade_required');
    const refused = await bob.request('GET', '/v1/groups');
    assert.equal(refused.status, 426);
    assert.equal(refused.json.error.policy.minClientBuild, 8);
    const published = await httpsRequest(env, { method: 'GET', target: '/client-policy' });
    assert.equal(JSON.parse(Buffer.from(published.json.payload, 'base64url')).policyRevision, 2);
    await control(env, 'POST', '/policy', { minClientBuild: 7 });
    s.ws.close();
  });

  await t.test('a half-open socket stops answering pings', async () => {
    const s = await connect(bob, groupId);
    let pongs = 0;
    s.ws.on('pong', () => (pongs += 1));
    // The first pong is awaited as an event; only the absence of the second needs a wait.
    const firstPong = new Promise((resolve) => s.ws.once('pong', resolve));
    s.ws.ping();
    await firstPong;
    assert.equal(pongs, 1);
    await control(env, 'POST', '/sockets/half-open', { groupId, deviceId: bob.deviceId });
    s.ws.ping();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(pongs, 1);
    s.ws.terminate();
  });
});

test('state kept in a file survives a restart', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-relay-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const statePath = path.join(dir, 'state.json');
  const env = await startRelay({ statePath });
  const alice = new TestDevice(env);
  const { groupId } = await groupWith(env, alice);
  const e = alice.envelope(groupId);
  const first = await alice.request('POST', `/v1/groups/${groupId}/messages`, e);
  await env.close();

  const again = await startRelay({ statePath });
  t.after(() => again.close());
  alice.env = again;
  const listed = await alice.request('GET', '/v1/groups');
  assert.deepEqual(listed.json.groups.map((g) => g.groupId), [groupId]);
  const repost = await alice.request('POST', `/v1/groups/${groupId}/messages`, e);
  assert.deepEqual(repost.json, first.json);
});
