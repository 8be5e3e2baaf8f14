'use strict';
// The control API for tests: plain HTTP on a second loopback port. It sets the policy, the
// clock skew, the ICE reply, faults and media limits, sends frames, closes sockets, and serves
// the request and frame log.

const http = require('node:http');
const { isJsonInt } = require('./strict_json');

const POLICY_FIELDS = ['minClientBuild', 'protocolVersion', 'privacyEpoch', 'policyRevision', 'validityMs'];

class ControlError extends Error {}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (!text) return resolve({});
      try {
        const v = JSON.parse(text);
        if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
        return resolve(v);
      } catch (e) {
        return reject(new ControlError(`body is not a JSON object: ${e.message}`));
      }
    });
    req.on('error', reject);
  });
}

function summary(relay) {
  const s = relay.store.state;
  return {
    policyPublicKey: relay.policyPublicKey,
    policy: s.policy,
    ticketValidityMs: relay.ticketValidityMs,
    clockSkewMs: relay.clockSkewMs,
    mediaQuotaBytes: relay.mediaQuotaBytes,
    mediaRetentionMs: relay.mediaRetentionMs,
    devices: Object.values(s.devices),
    groups: Object.values(s.groups).map((g) => ({
      groupId: g.groupId,
      name: g.name,
      ownerId: g.ownerId,
      keyEpoch: g.keyEpoch,
      lastSeq: g.lastSeq,
      members: g.members,
      acks: g.acks,
      invites: Object.values(g.invites),
      rotations: Object.keys(g.rotations),
      media: Object.entries(s.media[g.groupId] || {}).map(([mediaId, o]) => ({ mediaId, size: o.size, storedAt: o.storedAt })),
    })),
    sockets: relay.hub.all().map((c) => ({ groupId: c.groupId, deviceId: c.deviceId, halfOpen: c.halfOpen })),
    faults: relay.faults.rules,
  };
}

function makeHandlers(relay) {
  const need = (cond, msg) => {
    if (!cond) throw new ControlError(msg);
  };
  return {
    'GET /state': () => summary(relay),
    'GET /log': (_b, url) => {
      const since = Number(url.searchParams.get('since') || 0);
      const entries = relay.log.since(since);
      return { entries, lastId: relay.log.nextId - 1 };
    },
    'POST /log/clear': () => {
      relay.log.clear();
      return { ok: true };
    },
    'POST /policy': (b) => {
      const fields = {};
      for (const k of POLICY_FIELDS) {
        if (b[k] === undefined) continue;
        need(isJsonInt(b[k], 1), `${k} must be an integer >= 1`);
        fields[k] = b[k];
      }
      if (b.ticketValidityMs !== undefined) {
        need(isJsonInt(b.ticketValidityMs, 1), 'ticketValidityMs must be an integer >= 1');
        relay.ticketValidityMs = b.ticketValidityMs;
      }
      relay.setPolicy(fields);
      return { policy: relay.store.policy, ticketValidityMs: relay.ticketValidityMs };
    },
    'POST /clock': (b) => {
      need(Number.isSafeInteger(b.skewMs), 'skewMs must be an integer');
      relay.clockSkewMs = b.skewMs;
      return { skewMs: relay.clockSkewMs };
    },
    'POST /ice': (b) => {
      if (b.reply === null || b.reply === undefined) {
        relay.iceOverride = null;
      } else {
        need(typeof b.reply === 'object' && !Array.isArray(b.reply), 'reply must be an object or null');
        need(b.expiresInMs === undefined || Number.isSafeInteger(b.expiresInMs), 'expiresInMs must be an integer');
        relay.iceOverride = { reply: b.reply, expiresInMs: b.expiresInMs };
      }
      return { ice: relay.iceOverride };
    },
    'GET /faults': () => ({ faults: relay.faults.rules }),
    'POST /faults': (b) => {
      const err = relay.faults.add(b);
      need(!err, err);
      return { id: relay.faults.nextId - 1 };
    },
    'DELETE /faults': () => {
      relay.faults.clear();
      return { ok: true };
    },
    'POST /emit': (b) => {
      need((b.frame && typeof b.frame === 'object') || typeof b.text === 'string', 'give frame (object) or text');
      const conns = relay.hub.select(b);
      let sent = 0;
      for (const c of conns) if (relay.hub.send(c, b.frame || b.text)) sent += 1;
      return { sent };
    },
    'POST /sockets/close': (b) => {
      const conns = relay.hub.select(b);
      for (const c of conns) relay.hub.close(c, b.code || 1000, b.reason || '');
      return { closed: conns.length };
    },
    'POST /sockets/half-open': (b) => {
      const conns = relay.hub.select(b);
      for (const c of conns) relay.hub.halfOpen(c);
      return { halfOpen: conns.length };
    },
    'POST /media': (b) => {
      if (b.quotaBytes !== undefined) {
        need(isJsonInt(b.quotaBytes), 'quotaBytes must be an integer >= 0');
        relay.mediaQuotaBytes = b.quotaBytes;
      }
      if (b.retentionMs !== undefined) {
        need(isJsonInt(b.retentionMs), 'retentionMs must be an integer >= 0 (0 keeps objects)');
        relay.mediaRetentionMs = b.retentionMs;
      }
      return { quotaBytes: relay.mediaQuotaBytes, retentionMs: relay.mediaRetentionMs };
    },
    'POST /media/expire': (b) => {
      let removed = 0;
      for (const [groupId, objects] of Object.entries(relay.store.state.media)) {
        if (b.groupId && b.groupId !== groupId) continue;
        for (const k of Object.keys(objects)) {
          if (b.mediaId && b.mediaId.toLowerCase() !== k) continue;
          delete objects[k];
          removed += 1;
        }
      }
      relay.store.changed();
      return { removed };
    },
  };
}

async function startControl(relay, { host = '127.0.0.1', port = 0 } = {}) {
  const handlers = makeHandlers(relay);
  const server = http.createServer(async (req, res) => {
    let status = 200;
    let body;
    try {
      const url = new URL(req.url, 'http://control');
      const h = handlers[`${req.method} ${url.pathname}`];
      if (!h) {
        status = 404;
        body = { error: { code: 'not_found', message: '没有这个控制接口' } };
      } else {
        body = h(await readJson(req), url);
      }
    } catch (e) {
      status = e instanceof ControlError ? 400 : 500;
      body = { error: { code: status === 400 ? 'bad_request' : 'internal_error', message: '控制请求无效', detail: e.message } };
    }
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return server;
}

module.exports = { startControl };
