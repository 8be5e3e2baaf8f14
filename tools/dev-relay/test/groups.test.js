'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { startRelay, TestDevice, groupWith, b64, sha256b64 } = require('./support/harness');

test('groups, invitations and keys', async (t) => {
  const env = await startRelay();
  t.after(() => env.close());
  const owner = new TestDevice(env);
  const member = new TestDevice(env);
  const { groupId, inviteId, secret } = await groupWith(env, owner, [member]);

  const invite = async (fields = {}) => {
    const s = crypto.randomBytes(32);
    const body = { inviteId: crypto.randomUUID(), secretHash: sha256b64(s), expiresAt: Date.now() + 86400000, maxUses: 49, keyEpoch: 1, ...fields };
    const r = await owner.request('POST', `/v1/groups/${groupId}/invites`, body);
    assert.equal(r.status, 200, r.text);
    return { inviteId: body.inviteId, secret: b64(s) };
  };
  const join = (device, inv, keyEpoch = 1) => device.request('POST', `/v1/groups/${groupId}/join`, { inviteId: inv.inviteId, secret: inv.secret, keyEpoch });

  await t.test('joins the relay must refuse with a 4xx', async () => {
    const good = await invite();
    const revoked = await invite();
    await owner.request('DELETE', `/v1/groups/${groupId}/invites/${revoked.inviteId}`);
    const single = await invite({ maxUses: 1 });
    assert.equal((await join(new TestDevice(env), single)).status, 200);
    // Far enough ahead that a loaded machine still creates it in time; then wait until it passed.
    const soonAt = Date.now() + 2000;
    const soon = await invite({ expiresAt: soonAt });
    while (Date.now() <= soonAt) await new Promise((r) => setTimeout(r, soonAt + 1 - Date.now()));
    const cases = [
      ['wrong secret', { ...good, secret: b64(crypto.randomBytes(32)) }, 1, 'invite_secret_invalid'],
      ['secret not 32 bytes', { ...good, secret: b64(crypto.randomBytes(31)) }, 1, 'bad_request'],
      ['unknown invitation', { ...good, inviteId: crypto.randomUUID() }, 1, 'invite_not_found'],
      ['revoked', revoked, 1, 'invite_revoked'],
      ['used up', single, 1, 'invite_used_up'],
      ['expired', soon, 1, 'invite_expired'],
      ['epoch other than the invitation', good, 2, 'invite_stale'],
    ];
    for (const [name, inv, epoch, code] of cases) {
      const r = await join(new TestDevice(env), inv, epoch);
      assert.ok(r.status >= 400 && r.status < 500, `${name}: ${r.status}`);
      assert.equal(r.json.error.code, code, name);
    }
  });

  await t.test('a padded standard-alphabet secret is accepted; a member joining again uses nothing', async () => {
    const newcomer = new TestDevice(env);
    const std = secret.toString('base64'); // padded, "+" and "/"
    const r = await newcomer.request('POST', `/v1/groups/${groupId}/join`, { inviteId, secret: std, keyEpoch: 1 });
    assert.equal(r.status, 200, r.text);
    const again = await member.request('POST', `/v1/groups/${groupId}/join`, { inviteId: crypto.randomUUID(), secret: b64(secret), keyEpoch: 1 });
    assert.equal(again.status, 200);
    assert.equal(again.json.groupId, groupId);
  });

  await t.test('member listing carries every member with a matching device ID', async () => {
    const r = await member.request('GET', `/v1/groups/${groupId}`);
    assert.equal(r.status, 200);
    assert.equal(r.json.keyEpoch, 1);
    for (const m of r.json.members) assert.equal(sha256b64(Buffer.from(m.publicKey, 'base64url')), m.deviceId);
    const me = r.json.members.find((m) => m.deviceId === member.deviceId);
    assert.deepEqual(
      { build: me.clientBuild, p: me.protocolVersion, e: me.privacyEpoch, granted: me.grantedKeyEpoch, key: me.encryptionPublicKey },
      { build: 7, p: 2, e: 2, granted: 0, key: member.encryptionPublicKey },
    );
    const outsider = await new TestDevice(env).request('GET', `/v1/groups/${groupId}`);
    assert.equal(outsider.status, 403);
  });

  await t.test('key grants: owner only, exact wraps, then fetched by the recipient', async () => {
    const wrap = owner.wrapFor(groupId, member, 1);
    const byMember = await member.request('POST', `/v1/groups/${groupId}/keys`, { keyEpoch: 1, wrappedKeys: [wrap] });
    assert.equal(byMember.status, 403);
    for (const bad of [{ ...wrap, extra: 1 }, { ...wrap, nonce: `${wrap.nonce}==` }, { ...wrap, recipientKey: b64(crypto.randomBytes(32)) }, { ...owner.wrapFor(groupId, member, 1), ciphertext: b64(crypto.randomBytes(48)) }]) {
      const r = await owner.request('POST', `/v1/groups/${groupId}/keys`, { keyEpoch: 1, wrappedKeys: [bad] });
      assert.equal(r.status, 400, r.text);
    }
    const ok = await owner.request('POST', `/v1/groups/${groupId}/keys`, { keyEpoch: 1, wrappedKeys: [wrap] });
    assert.equal(ok.status, 200, ok.text);
    const got = await member.request('GET', `/v1/groups/${groupId}/keys`);
    assert.deepEqual(got.json, { keyEpoch: 1, wrappedKey: wrap });
    const listing = await owner.request('GET', `/v1/groups/${groupId}`);
    assert.equal(listing.json.members.find((m) => m.deviceId === member.deviceId).grantedKeyEpoch, 1);
  });

  await t.test('rotation: applied once, replay accepted, stale epoch refused, old invitations die', async () => {
    const old = await invite();
    const body = { rotationId: crypto.randomUUID(), expectedKeyEpoch: 1, wrappedKeys: [owner.wrapFor(groupId, owner, 2), owner.wrapFor(groupId, member, 2)] };
    const missingOwn = await owner.request('POST', `/v1/groups/${groupId}/rekey`, { ...body, rotationId: crypto.randomUUID(), wrappedKeys: [body.wrappedKeys[1]] });
    assert.equal(missingOwn.status, 400);
    const first = await owner.request('POST', `/v1/groups/${groupId}/rekey`, body);
    assert.equal(first.status, 200, first.text);
    const replay = await owner.request('POST', `/v1/groups/${groupId}/rekey`, body);
    assert.equal(replay.status, 200);
    const stale = await owner.request('POST', `/v1/groups/${groupId}/rekey`, { ...body, rotationId: crypto.randomUUID() });
    assert.equal(stale.status, 409);
    assert.equal(stale.json.error.code, 'key_epoch_conflict');
    const group = await member.request('GET', `/v1/groups/${groupId}`);
    assert.equal(group.json.keyEpoch, 2);
    const ownKey = await owner.request('GET', `/v1/groups/${groupId}/keys`);
    assert.deepEqual(ownKey.json.wrappedKey, body.wrappedKeys[0]);
    const late = await join(new TestDevice(env), old, 1);
    assert.equal(late.status, 410);
  });

  await t.test('a ticket holds the 14 keys for the requester at the current epoch', async () => {
    const r = await member.request('GET', `/v1/groups/${groupId}/participation`);
    assert.deepEqual(Object.keys(r.json), ['payload', 'signature']);
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: env.policyPublicKey }, format: 'jwk' });
    assert.ok(crypto.verify(null, Buffer.from(`lumaret-participation-v1\n${r.json.payload}`), key, Buffer.from(r.json.signature, 'base64url')));
    const p = JSON.parse(Buffer.from(r.json.payload, 'base64url').toString('utf8'));
    assert.equal(Object.keys(p).length, 14);
    assert.deepEqual(
      [p.type, p.groupId, p.deviceId, p.publicKey, p.encryptionPublicKey, p.keyEpoch, p.clientBuild, p.minClientBuild],
      ['participation', groupId, member.deviceId, member.publicKey, member.encryptionPublicKey, 2, 7, 7],
    );
    const outsider = await new TestDevice(env).request('GET', `/v1/groups/${groupId}/participation`);
    assert.equal(outsider.status, 403, 'non-member');
  });
});
