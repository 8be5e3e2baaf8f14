'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { startRelay, TestDevice, control, groupWith, connect } = require('./support/harness');

const sorted = (ids) => [...ids].sort();

test('group signalling socket', async (t) => {
  const env = await startRelay();
  t.after(() => env.close());
  const alice = new TestDevice(env);
  const bob = new TestDevice(env);
  const carol = new TestDevice(env);
  const { groupId, inviteId, secret } = await groupWith(env, alice, [bob]);

  await t.test('the upgrade is refused with an HTTP status before any socket exists', async () => {
    await alice.request('GET', `/v1/groups/${groupId}/participation`);
    const cases = [
      ['bad signature', alice, { 'X-Signature': bob.sign('x') }, 401, 'invalid_signature'],
      ['non-member', carol, {}, 403, 'not_member'],
      ['no ticket fetched', bob, {}, 403, 'ticket_required'],
    ];
    for (const [name, device, headers, status, code] of cases) {
      await assert.rejects(device.openSocket(groupId, { headers }), (err) => {
        assert.equal(err.status, status, name);
        assert.equal(err.body.error.code, code, name);
        return true;
      });
    }
  });

  await t.test('peers is sent to every socket on each connect and disconnect', async () => {
    const a = await connect(alice, groupId);
    assert.deepEqual((await a.next('peers')).peers, [alice.deviceId]);
    const b = await connect(bob, groupId);
    assert.deepEqual(sorted((await a.next('peers')).peers), sorted([alice.deviceId, bob.deviceId]));
    assert.deepEqual(sorted((await b.next('peers')).peers), sorted([alice.deviceId, bob.deviceId]));

    // A second socket of the same device replaces the first.
    const b2 = await connect(bob, groupId);
    assert.deepEqual(sorted((await b2.next('peers')).peers), sorted([alice.deviceId, bob.deviceId]));
    await new Promise((resolve) => (b.ws.readyState === b.ws.CLOSED ? resolve() : b.ws.once('close', resolve)));

    b2.ws.close();
    const after = await a.next((f) => f.type === 'peers' && f.peers.length === 1);
    assert.deepEqual(after.peers, [alice.deviceId]);
    a.ws.close();
  });

  await t.test('signals reach the addressed member with the sender as from; bad frames are not forwarded', async () => {
    const a = await connect(alice, groupId);
    const b = await connect(bob, groupId);
    await a.next((f) => f.type === 'peers' && f.peers.length === 2);
    const signal = { kind: 'candidate', candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: null, sdpMLineIndex: 0 };
    const mark = (await control(env, 'GET', '/log')).json.lastId;
    a.ws.send(JSON.stringify({ type: 'hello', to: bob.deviceId, signal }));
    a.ws.send(JSON.stringify({ type: 'signal', to: bob.deviceId, signal: { kind: 'offer', sdp: 'x'.repeat(65536) } }));
    a.ws.send(JSON.stringify({ type: 'signal', to: alice.deviceId, signal }));
    a.ws.send(JSON.stringify({ type: 'signal', to: bob.deviceId, signal, from: 'someone-else' }));
    a.ws.send(JSON.stringify({ type: 'signal', to: bob.deviceId, signal }));
    const got = await b.next('signal');
    assert.deepEqual(got, { type: 'signal', from: alice.deviceId, signal });
    const entries = (await control(env, 'GET', `/log?since=${mark}`)).json.entries.filter((e) => e.kind === 'frame-in');
    assert.deepEqual(
      entries.map((e) => e.outcome),
      ['refused', 'refused', 'refused', 'refused', 'relayed'],
    );
    assert.equal(b.frames.filter((f) => f.type === 'signal').length, 1);

    // Server frames follow group events.
    await carol.register();
    await carol.request('POST', `/v1/groups/${groupId}/join`, { inviteId, secret: secret.toString('base64url'), keyEpoch: 1 });
    await b.next('members_changed');
    await alice.request('POST', `/v1/groups/${groupId}/messages`, alice.envelope(groupId));
    await b.next('message_available');
    const rotation = { rotationId: crypto.randomUUID(), expectedKeyEpoch: 1, wrappedKeys: [alice.wrapFor(groupId, alice, 2), alice.wrapFor(groupId, bob, 2)] };
    assert.equal((await alice.request('POST', `/v1/groups/${groupId}/rekey`, rotation)).status, 200);
    await b.next('keys_changed');
    const emitted = await control(env, 'POST', '/emit', { groupId, deviceId: bob.deviceId, frame: { type: 'participation_expired' } });
    assert.equal(emitted.json.sent, 1);
    await b.next('participation_expired');
    a.ws.close();
    b.ws.close();
  });
});
