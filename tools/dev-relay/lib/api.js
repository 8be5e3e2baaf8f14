'use strict';
// The signed /v1 endpoints. Each handler gets the request context and returns
// { status, body } or throws RelayError; the dispatcher (relay.js) writes the reply.

const { unb64, canonicalBytes } = require('./b64');
const { RelayError } = require('./errors');
const { hashB64, envelopeSigningText, wrapSigningText, verifyEd25519 } = require('./signing');
const { isPlainObject, isJsonInt } = require('./strict_json');
const { isUuidV4, keySetError, envelopeError, wrappedKeyError, TEMPORARY_ID } = require('./validate');

const MAX_INT = Number.MAX_SAFE_INTEGER;
const PAGE_LIMIT = 100;
const INVITE_MAX_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const MEDIA_MIN_BYTES = 17;
const MEDIA_MAX_BYTES = 1048576;

function ok(body, status = 200) {
  return { status, body };
}

function badRequest(code, detail) {
  return new RelayError(code, detail);
}

// Order-insensitive structural equality of two parsed JSON values.
function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) {
    return JSON.stringify(a) === JSON.stringify(b);
  }
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((v, i) => sameJson(v, b[i]));
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && sameJson(a[k], b[k]));
}

function groupObject(g) {
  return {
    groupId: g.groupId,
    name: g.name,
    ownerId: g.ownerId,
    createdAt: g.createdAt,
    lastSeq: g.lastSeq,
    keyEpoch: g.keyEpoch,
    protocolVersion: g.protocolVersion,
    privacyEpoch: g.privacyEpoch,
    minClientBuild: g.minClientBuild,
  };
}

function memberObject(m, device) {
  const out = {
    deviceId: m.deviceId,
    publicKey: device.publicKey,
    displayName: device.displayName,
  };
  if (device.encryptionPublicKey) out.encryptionPublicKey = device.encryptionPublicKey;
  out.clientBuild = device.clientBuild;
  out.protocolVersion = device.protocolVersion;
  out.privacyEpoch = device.privacyEpoch;
  out.grantedKeyEpoch = m.grantedKeyEpoch;
  return out;
}

function requireBody(ctx, keys) {
  const err = keySetError(ctx.json, keys);
  if (err) throw badRequest('bad_request', `body: ${err}`);
  return ctx.json;
}

function makeApi(relay) {
  const store = relay.store;

  const groupFor = (ctx, { missingAsForbidden = false } = {}) => {
    const g = store.group(ctx.params.g);
    if (!g) {
      // A media PUT must never answer 404 for anything but missing media support.
      if (missingAsForbidden) throw new RelayError('not_member', 'no such group');
      throw new RelayError('not_found', 'no such group');
    }
    return g;
  };
  const memberGroup = (ctx, opts) => {
    const g = groupFor(ctx, opts);
    if (!store.member(g, ctx.who.deviceId)) throw new RelayError('not_member', 'requester is not a member');
    return g;
  };
  const ownerGroup = (ctx) => {
    const g = memberGroup(ctx);
    if (g.ownerId !== ctx.who.deviceId) throw new RelayError('not_owner', 'requester is not the owner');
    return g;
  };

  // A wrapped key for `epoch` posted by the owner: exact shape, addressed to a member at that
  // member's registered encryption key, signed by the owner.
  const checkWrap = (g, w, epoch) => {
    const shape = wrappedKeyError(w);
    if (shape) throw new RelayError('invalid_wrapped_key', shape);
    if (w.keyEpoch !== epoch) throw new RelayError('invalid_wrapped_key', `wrap epoch ${w.keyEpoch}, expected ${epoch}`);
    if (w.senderId !== g.ownerId) throw new RelayError('invalid_wrapped_key', 'wrap senderId is not the owner');
    if (!store.member(g, w.recipientId)) throw new RelayError('invalid_wrapped_key', 'wrap recipient is not a member');
    const recipient = store.device(w.recipientId);
    if (!recipient.encryptionPublicKey || recipient.encryptionPublicKey !== w.recipientKey) {
      throw new RelayError('invalid_wrapped_key', 'wrap recipientKey is not the registered encryption key');
    }
    const owner = store.device(g.ownerId);
    const ok2 = verifyEd25519(unb64(owner.publicKey), wrapSigningText(g.groupId, w), unb64(w.signature));
    if (!ok2) throw new RelayError('invalid_wrapped_key', 'owner signature over the wrap does not verify');
  };
  const checkWrapList = (g, list, epoch) => {
    if (!Array.isArray(list) || list.length === 0) throw new RelayError('invalid_wrapped_key', 'wrappedKeys must be a non-empty list');
    const seen = new Set();
    for (const w of list) {
      checkWrap(g, w, epoch);
      if (seen.has(w.recipientId)) throw new RelayError('invalid_wrapped_key', 'two wraps for one recipient');
      seen.add(w.recipientId);
    }
  };
  const storeWraps = (g, list, epoch) => {
    g.wraps[epoch] = g.wraps[epoch] || {};
    for (const w of list) {
      g.wraps[epoch][w.recipientId] = w;
      const m = store.member(g, w.recipientId);
      m.grantedKeyEpoch = Math.max(m.grantedKeyEpoch, epoch);
    }
  };

  const handlers = {
    ice(ctx) {
      requireBody(ctx, []);
      return ok(relay.iceReply());
    },

    devices(ctx) {
      const body = requireBody(ctx, ['displayName', 'encryptionPublicKey']);
      if (typeof body.displayName !== 'string' || !TEMPORARY_ID.test(body.displayName)) {
        throw badRequest('bad_request', 'displayName is not a temporary ID');
      }
      if (!canonicalBytes(body.encryptionPublicKey, 32)) {
        throw badRequest('bad_request', 'encryptionPublicKey is not canonical Base64 of 32 bytes');
      }
      const d = store.device(ctx.who.deviceId);
      if (d.encryptionPublicKey && d.encryptionPublicKey !== body.encryptionPublicKey) {
        throw new RelayError('encryption_key_conflict', 'a different encryption key is already registered');
      }
      const changed = d.displayName !== body.displayName || d.encryptionPublicKey !== body.encryptionPublicKey;
      d.displayName = body.displayName;
      d.encryptionPublicKey = body.encryptionPublicKey;
      d.registeredAt = relay.now();
      if (changed) relay.membersChanged(ctx.who.deviceId);
      return ok({
        deviceId: d.deviceId,
        publicKey: d.publicKey,
        displayName: d.displayName,
        encryptionPublicKey: d.encryptionPublicKey,
        clientBuild: d.clientBuild,
        protocolVersion: d.protocolVersion,
        privacyEpoch: d.privacyEpoch,
      });
    },

    'groups.list'(ctx) {
      return ok({ groups: store.groupsOf(ctx.who.deviceId).map(groupObject) });
    },

    'groups.create'(ctx) {
      const body = requireBody(ctx, ['groupId', 'name']);
      if (!isUuidV4(body.groupId)) throw badRequest('bad_request', 'groupId is not a UUID v4');
      if (typeof body.name !== 'string' || body.name.trim() === '' || body.name.length > 60) {
        throw badRequest('bad_request', 'name must be 1..60 UTF-16 units, not blank');
      }
      const existing = store.group(body.groupId);
      if (existing) {
        // A lost reply makes the creator post the same group again.
        if (existing.ownerId === ctx.who.deviceId && existing.name === body.name) return ok(groupObject(existing));
        throw new RelayError('group_exists', 'groupId already taken');
      }
      const g = {
        groupId: body.groupId,
        name: body.name,
        ownerId: ctx.who.deviceId,
        createdAt: relay.now(),
        lastSeq: 0,
        keyEpoch: 1,
        protocolVersion: 2,
        privacyEpoch: 2,
        minClientBuild: store.policy.minClientBuild,
        members: [{ deviceId: ctx.who.deviceId, joinedAt: relay.now(), grantedKeyEpoch: 0 }],
        invites: {},
        wraps: {},
        messages: [],
        rotations: {},
        acks: {},
      };
      store.addGroup(g);
      return ok(groupObject(g));
    },

    'group.get'(ctx) {
      const g = memberGroup(ctx);
      return ok({ ...groupObject(g), members: g.members.map((m) => memberObject(m, store.device(m.deviceId))) });
    },

    join(ctx) {
      const g = groupFor(ctx);
      const body = requireBody(ctx, ['inviteId', 'secret', 'keyEpoch']);
      if (!isUuidV4(body.inviteId)) throw badRequest('bad_request', 'inviteId is not a UUID v4');
      const secret = unb64(body.secret);
      if (!secret || secret.length !== 32) throw badRequest('bad_request', 'secret does not decode to 32 bytes');
      if (!isJsonInt(body.keyEpoch, 1, MAX_INT)) throw badRequest('bad_request', 'keyEpoch must be an integer 1..2^53-1');
      // A retried join by a member succeeds again without using up the invitation.
      if (store.member(g, ctx.who.deviceId)) return ok(groupObject(g));
      const inv = Object.hasOwn(g.invites, body.inviteId) ? g.invites[body.inviteId] : null;
      if (!inv) throw new RelayError('invite_not_found', 'no such invitation in this group');
      if (hashB64(secret) !== inv.secretHash) throw new RelayError('invite_secret_invalid', 'secret does not match the hash');
      if (inv.revoked) throw new RelayError('invite_revoked', 'invitation revoked');
      if (relay.now() >= inv.expiresAt) throw new RelayError('invite_expired', 'invitation expired');
      if (inv.uses >= inv.maxUses) throw new RelayError('invite_used_up', 'invitation used up');
      if (inv.keyEpoch !== g.keyEpoch || body.keyEpoch !== inv.keyEpoch) {
        throw new RelayError('invite_stale', `invitation epoch ${inv.keyEpoch}, body ${body.keyEpoch}, group ${g.keyEpoch}`);
      }
      if (g.members.length >= relay.memberCap) throw new RelayError('group_full', 'member cap reached');
      inv.uses += 1;
      g.members.push({ deviceId: ctx.who.deviceId, joinedAt: relay.now(), grantedKeyEpoch: 0 });
      relay.hub.broadcast(g.groupId, { type: 'members_changed' });
      return ok(groupObject(g));
    },

    'invites.create'(ctx) {
      const g = ownerGroup(ctx);
      const body = requireBody(ctx, ['inviteId', 'secretHash', 'expiresAt', 'maxUses', 'keyEpoch']);
      if (!isUuidV4(body.inviteId)) throw badRequest('bad_request', 'inviteId is not a UUID v4');
      if (!canonicalBytes(body.secretHash, 32)) throw badRequest('bad_request', 'secretHash is not canonical Base64 of 32 bytes');
      const now = relay.now();
      if (!isJsonInt(body.expiresAt, now + 1, now + INVITE_MAX_LIFETIME_MS)) {
        throw badRequest('bad_request', 'expiresAt must be a future time within 7 days');
      }
      if (!isJsonInt(body.maxUses, 1, 49)) throw badRequest('bad_request', 'maxUses must be 1..49');
      if (!isJsonInt(body.keyEpoch, 0, MAX_INT)) throw badRequest('bad_request', 'keyEpoch must be an integer');
      if (body.keyEpoch !== g.keyEpoch) throw new RelayError('key_epoch_conflict', `invite epoch ${body.keyEpoch}, group ${g.keyEpoch}`);
      const fields = { secretHash: body.secretHash, expiresAt: body.expiresAt, maxUses: body.maxUses, keyEpoch: body.keyEpoch };
      const existing = Object.hasOwn(g.invites, body.inviteId) ? g.invites[body.inviteId] : null;
      if (existing) {
        const same = Object.entries(fields).every(([k, v]) => existing[k] === v);
        if (!same) throw new RelayError('invite_conflict', 'inviteId reused with other values');
      } else {
        g.invites[body.inviteId] = { inviteId: body.inviteId, ...fields, uses: 0, revoked: false, createdAt: now };
      }
      const inv = g.invites[body.inviteId];
      return ok({ inviteId: inv.inviteId, expiresAt: inv.expiresAt, maxUses: inv.maxUses, keyEpoch: inv.keyEpoch, uses: inv.uses });
    },

    'invites.delete'(ctx) {
      const g = ownerGroup(ctx);
      if (!isUuidV4(ctx.params.i)) throw badRequest('bad_request', 'inviteId is not a UUID v4');
      // Unknown or already revoked: still success, so the owner can always clear its own row.
      if (Object.hasOwn(g.invites, ctx.params.i)) g.invites[ctx.params.i].revoked = true;
      return ok({ inviteId: ctx.params.i, revoked: true });
    },

    'keys.get'(ctx) {
      const g = memberGroup(ctx);
      const forEpoch = g.wraps[g.keyEpoch] || {};
      return ok({ keyEpoch: g.keyEpoch, wrappedKey: Object.hasOwn(forEpoch, ctx.who.deviceId) ? forEpoch[ctx.who.deviceId] : null });
    },

    'keys.post'(ctx) {
      const g = ownerGroup(ctx);
      const body = requireBody(ctx, ['keyEpoch', 'wrappedKeys']);
      if (!isJsonInt(body.keyEpoch, 0, MAX_INT)) throw badRequest('bad_request', 'keyEpoch must be an integer');
      if (body.keyEpoch !== g.keyEpoch) throw new RelayError('key_epoch_conflict', `body epoch ${body.keyEpoch}, group ${g.keyEpoch}`);
      checkWrapList(g, body.wrappedKeys, g.keyEpoch);
      storeWraps(g, body.wrappedKeys, g.keyEpoch);
      return ok({ keyEpoch: g.keyEpoch, stored: body.wrappedKeys.length });
    },

    rekey(ctx) {
      const g = ownerGroup(ctx);
      const body = requireBody(ctx, ['rotationId', 'expectedKeyEpoch', 'wrappedKeys']);
      if (!isUuidV4(body.rotationId)) throw badRequest('bad_request', 'rotationId is not a UUID v4');
      if (!isJsonInt(body.expectedKeyEpoch, 0, MAX_INT - 1)) throw badRequest('bad_request', 'expectedKeyEpoch must be an integer');
      const applied = Object.hasOwn(g.rotations, body.rotationId) ? g.rotations[body.rotationId] : null;
      if (applied) {
        // The owner resends the identical rotation after any interruption.
        if (sameJson(applied.body, body)) return ok({ rotationId: body.rotationId, keyEpoch: applied.keyEpoch });
        throw new RelayError('rotation_conflict', 'rotationId reused with another body');
      }
      if (body.expectedKeyEpoch !== g.keyEpoch) {
        throw new RelayError('key_epoch_conflict', `expected ${body.expectedKeyEpoch}, group is at ${g.keyEpoch}`);
      }
      const next = g.keyEpoch + 1;
      checkWrapList(g, body.wrappedKeys, next);
      if (!body.wrappedKeys.some((w) => w.recipientId === g.ownerId)) {
        throw new RelayError('invalid_wrapped_key', "the owner's own wrap is missing");
      }
      const floor = Math.max(g.minClientBuild, store.policy.minClientBuild);
      const missing = g.members
        .map((m) => store.device(m.deviceId))
        .filter((d) => d.encryptionPublicKey && d.clientBuild >= floor && d.protocolVersion === 2 && d.privacyEpoch === 2)
        .filter((d) => !body.wrappedKeys.some((w) => w.recipientId === d.deviceId));
      for (const d of missing) ctx.notes.push(`rekey_missing_recipient ${d.deviceId}`);
      g.keyEpoch = next;
      storeWraps(g, body.wrappedKeys, next);
      g.rotations[body.rotationId] = { body, keyEpoch: next, appliedAt: relay.now() };
      relay.keysChanged(g.groupId);
      return ok({ rotationId: body.rotationId, keyEpoch: next });
    },

    participation(ctx) {
      const g = memberGroup(ctx);
      const d = store.device(ctx.who.deviceId);
      if (!d.encryptionPublicKey) throw new RelayError('encryption_key_missing', 'device has no registered encryption key');
      return ok(relay.issueTicket(g, d, ctx.fault));
    },

    'messages.get'(ctx) {
      const g = memberGroup(ctx);
      const q = ctx.query;
      if (!q || keySetError(q, ['after', 'limit'])) throw badRequest('bad_query', 'query must be exactly after and limit');
      if (!/^(0|[1-9][0-9]{0,15})$/.test(q.after) || !/^[1-9][0-9]{0,2}$/.test(q.limit)) {
        throw badRequest('bad_query', 'after and limit must be decimal numbers');
      }
      const after = Number(q.after);
      const limit = Math.min(Number(q.limit), PAGE_LIMIT);
      // Seqs run 1..lastSeq without gaps, so seq s is messages[s - 1].
      const page = g.messages.slice(after, after + limit);
      const nextCursor = page.length ? page[page.length - 1].seq : after;
      return ok({
        messages: page.map((m) => ({ ...m.envelope, seq: m.seq, storedAt: m.storedAt })),
        nextCursor,
        hasMore: g.lastSeq > nextCursor,
      });
    },

    'messages.post'(ctx) {
      const g = memberGroup(ctx);
      const env = ctx.json;
      const shape = envelopeError(env);
      if (shape) throw new RelayError('invalid_envelope', shape);
      if (env.groupId !== g.groupId) throw new RelayError('invalid_envelope', 'envelope groupId is not the path group');
      if (env.senderId !== ctx.who.deviceId) throw new RelayError('sender_mismatch', 'envelope senderId is not the requester');
      const earlier = store.message(g.groupId, env.messageId);
      if (earlier) {
        // The same envelope posted again after a lost reply gets its original place.
        if (sameJson(earlier.envelope, env)) {
          ctx.notes.push('repost');
          return ok({ seq: earlier.seq, storedAt: earlier.storedAt });
        }
        throw new RelayError('message_conflict', 'messageId reused with other content');
      }
      if (env.keyEpoch !== g.keyEpoch) throw new RelayError('key_epoch_conflict', `envelope epoch ${env.keyEpoch}, group ${g.keyEpoch}`);
      if (!verifyEd25519(unb64(ctx.who.publicKey), envelopeSigningText(env), unb64(env.signature))) {
        throw new RelayError('invalid_envelope', 'envelope signature does not verify');
      }
      const record = { seq: g.lastSeq + 1, storedAt: relay.now(), envelope: env };
      store.addMessage(g, record);
      relay.hub.broadcast(g.groupId, { type: 'message_available' });
      return ok({ seq: record.seq, storedAt: record.storedAt });
    },

    ack(ctx) {
      const g = memberGroup(ctx);
      const body = requireBody(ctx, ['seq']);
      if (!isJsonInt(body.seq, 0, g.lastSeq)) throw new RelayError('invalid_ack', `seq must be an integer 0..${g.lastSeq}`);
      const before = Object.hasOwn(g.acks, ctx.who.deviceId) ? g.acks[ctx.who.deviceId] : -1;
      if (body.seq <= before) ctx.notes.push(`ack_not_advancing ${before} -> ${body.seq}`);
      g.acks[ctx.who.deviceId] = Math.max(before, body.seq);
      return ok({ seq: g.acks[ctx.who.deviceId] });
    },

    'media.put'(ctx) {
      const g = memberGroup(ctx, { missingAsForbidden: true });
      const mediaId = ctx.params.m;
      if (!isUuidV4(mediaId)) throw new RelayError('invalid_media', 'mediaId is not a UUID v4');
      const body = requireBody(ctx, ['v', 'ciphertext', 'sha256']);
      if (body.v !== 1) throw new RelayError('invalid_media', 'v must be 1');
      const bytes = canonicalBytes(body.ciphertext);
      if (!bytes) throw new RelayError('invalid_media', 'ciphertext is not canonical unpadded Base64');
      if (bytes.length < MEDIA_MIN_BYTES || bytes.length > MEDIA_MAX_BYTES) {
        throw new RelayError('invalid_media', `object of ${bytes.length} bytes is outside 17..1048576`);
      }
      if (!canonicalBytes(body.sha256, 32) || hashB64(bytes) !== body.sha256) {
        throw new RelayError('invalid_media', 'sha256 does not match the object');
      }
      const objects = relay.liveMedia(g.groupId);
      const key = mediaId.toLowerCase();
      const reply = { v: 1, mediaId, size: bytes.length, sha256: body.sha256 };
      if (Object.hasOwn(objects, key)) {
        const o = objects[key];
        if (o.sha256 === body.sha256 && o.size === bytes.length) {
          ctx.notes.push('repost');
          return ok(reply);
        }
        throw new RelayError('media_conflict', 'mediaId reused with other bytes');
      }
      const used = Object.values(objects).reduce((n, o) => n + o.size, 0);
      if (used + bytes.length > relay.mediaQuotaBytes) {
        throw new RelayError('media_storage_full', `quota ${relay.mediaQuotaBytes} bytes, in use ${used}`);
      }
      objects[key] = { ciphertext: body.ciphertext, sha256: body.sha256, size: bytes.length, storedAt: relay.now() };
      return ok(reply);
    },

    'media.get'(ctx) {
      const g = memberGroup(ctx, { missingAsForbidden: true });
      const mediaId = ctx.params.m;
      if (!isUuidV4(mediaId)) throw new RelayError('invalid_media', 'mediaId is not a UUID v4');
      const objects = relay.liveMedia(g.groupId);
      const key = mediaId.toLowerCase();
      if (!Object.hasOwn(objects, key)) throw new RelayError('media_not_found', 'no such object or expired');
      const o = objects[key];
      return ok({ v: 1, mediaId, sha256: o.sha256, size: o.size, ciphertext: o.ciphertext });
    },
  };

  return handlers;
}

// Path patterns of the signed API; the route ID names the handler and the fault target.
const ROUTE_TABLE = [
  { path: /^\/v1\/ice$/, methods: { POST: 'ice' } },
  { path: /^\/v1\/devices$/, methods: { POST: 'devices' } },
  { path: /^\/v1\/groups$/, methods: { GET: 'groups.list', POST: 'groups.create' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)$/, methods: { GET: 'group.get' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/join$/, methods: { POST: 'join' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/invites$/, methods: { POST: 'invites.create' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/invites\/(?<i>[^/]+)$/, methods: { DELETE: 'invites.delete' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/keys$/, methods: { GET: 'keys.get', POST: 'keys.post' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/rekey$/, methods: { POST: 'rekey' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/participation$/, methods: { GET: 'participation' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/messages$/, methods: { GET: 'messages.get', POST: 'messages.post' }, query: ['GET'] },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/ack$/, methods: { POST: 'ack' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/media\/(?<m>[^/]+)$/, methods: { PUT: 'media.put', GET: 'media.get' } },
  { path: /^\/v1\/groups\/(?<g>[^/]+)\/socket$/, methods: { GET: 'socket' } },
];

function matchRoute(method, path) {
  for (const r of ROUTE_TABLE) {
    const m = r.path.exec(path);
    if (!m) continue;
    return { id: r.methods[method] || null, params: { ...(m.groups || {}) }, allowsQuery: (r.query || []).includes(method) };
  }
  return null;
}

module.exports = { makeApi, matchRoute, groupObject, sameJson };
