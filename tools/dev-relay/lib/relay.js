'use strict';
// The relay: HTTPS listeners (the service and an optional entry endpoint sharing its state),
// request dispatch with signature checks, the signed policy and tickets, faults, and the
// signalling socket upgrade.

const https = require('node:https');
const crypto = require('node:crypto');

const { b64, unb64 } = require('./b64');
const { RelayError } = require('./errors');
const { verifySignedRequest, signedHeadersPresent, NonceMemory } = require('./auth');
const { makeApi, matchRoute } = require('./api');
const { Faults } = require('./faults');
const { RequestLog } = require('./request_log');
const { SocketHub } = require('./socket_hub');
const { Store } = require('./store');
const { signWireObject, rawPublicKey, POLICY_LABEL, TICKET_LABEL } = require('./signing');
const { parseStrictJson, isPlainObject } = require('./strict_json');

const MAX_BODY_BYTES = 2 * 1024 * 1024;
const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost']);
const UTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

function jsonText(value) {
  return JSON.stringify(value);
}

function writeJson(res, status, text) {
  if (res.headersSent || res.destroyed) return;
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

// An HTTP reply written straight onto the socket of a refused upgrade.
function refuseUpgrade(socket, status, text) {
  if (socket.destroyed) return;
  const body = Buffer.from(text, 'utf8');
  socket.end(
    `HTTP/1.1 ${status} Refused\r\nContent-Type: application/json; charset=utf-8\r\n` +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${text}`,
  );
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new RelayError('body_too_large', `Content-Length ${declared}`));
      return;
    }
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) over = true;
      if (!over) chunks.push(chunk);
    });
    req.on('end', () => (over ? reject(new RelayError('body_too_large', `${size} bytes`)) : resolve(Buffer.concat(chunks))));
    req.on('error', reject);
  });
}

// "after=0&limit=100" -> { after: "0", limit: "100" }; a repeated name is refused.
function parseQuery(text) {
  const out = {};
  for (const part of text.split('&')) {
    const eq = part.indexOf('=');
    const key = eq < 0 ? part : part.slice(0, eq);
    if (Object.hasOwn(out, key)) throw new RelayError('bad_query', `repeated query parameter ${key}`);
    Object.defineProperty(out, key, { value: eq < 0 ? '' : part.slice(eq + 1), enumerable: true, writable: true, configurable: true });
  }
  return out;
}

function flipFirstChar(text) {
  const c = text[0] === 'A' ? 'B' : 'A';
  return c + text.slice(1);
}

class Relay {
  /**
   * options: policyPrivateKey (KeyObject, Ed25519), accessCode, windowMs, ticketValidityMs,
   * memberCap, mediaQuotaBytes, mediaRetentionMs, statePath, logPath, now (function).
   */
  constructor(options) {
    this.policyPrivateKey = options.policyPrivateKey;
    this.policyPublicKey = b64(rawPublicKey(crypto.createPublicKey(options.policyPrivateKey)));
    this.accessCode = options.accessCode || '';
    this.windowMs = options.windowMs ?? 300000;
    this.ticketValidityMs = options.ticketValidityMs ?? 600000;
    this.memberCap = options.memberCap ?? 50;
    this.mediaQuotaBytes = options.mediaQuotaBytes ?? 64 * 1024 * 1024;
    this.mediaRetentionMs = options.mediaRetentionMs ?? 0;
    this.now = options.now || (() => Date.now());
    this.clockSkewMs = 0;
    this.iceOverride = null;
    this.store = new Store(options.statePath);
    this.log = new RequestLog({ filePath: options.logPath || null });
    this.faults = new Faults();
    this.nonces = new NonceMemory();
    this.tickets = new Map(); // "groupId deviceId" -> { keyEpoch, expiresAtReal }
    this.hub = new SocketHub(this);
    this.api = makeApi(this);
    this.servers = [];
  }

  // Time written into policies, tickets and ICE replies; a test can skew it.
  signedNow() {
    return this.now() + this.clockSkewMs;
  }

  plainPolicy() {
    const p = this.store.policy;
    const issuedAt = this.signedNow();
    return {
      v: 1,
      type: 'policy',
      minClientBuild: p.minClientBuild,
      protocolVersion: p.protocolVersion,
      privacyEpoch: p.privacyEpoch,
      policyRevision: p.policyRevision,
      issuedAt,
      expiresAt: issuedAt + p.validityMs,
    };
  }

  admits(versions, policy = this.store.policy) {
    return (
      versions.clientBuild >= policy.minClientBuild &&
      versions.protocolVersion === policy.protocolVersion &&
      versions.privacyEpoch === policy.privacyEpoch
    );
  }

  signed(label, payload, fault) {
    const form = fault && fault.signedForm;
    if (form === 'payloadExtraKey') payload = { ...payload, extra: 1 };
    const wire = signWireObject(this.policyPrivateKey, label, payload);
    if (form === 'extraKey') wire.extra = 'x';
    if (form === 'paddedSignature') wire.signature += '==';
    if (form === 'paddedPayload') wire.payload += '='.repeat((4 - (wire.payload.length % 4)) % 4 || 4);
    if (form === 'badSignature') wire.signature = b64(Buffer.from(unb64(wire.signature)).map((x, i) => (i === 0 ? x ^ 1 : x)));
    return wire;
  }

  issueTicket(group, device, fault) {
    const p = this.store.policy;
    const issuedAt = this.signedNow();
    const payload = {
      v: 1,
      type: 'participation',
      groupId: group.groupId,
      deviceId: device.deviceId,
      publicKey: device.publicKey,
      encryptionPublicKey: device.encryptionPublicKey,
      clientBuild: device.clientBuild,
      protocolVersion: p.protocolVersion,
      privacyEpoch: p.privacyEpoch,
      minClientBuild: p.minClientBuild,
      policyRevision: p.policyRevision,
      keyEpoch: group.keyEpoch,
      issuedAt,
      expiresAt: issuedAt + this.ticketValidityMs,
    };
    this.tickets.set(`${group.groupId} ${device.deviceId}`, { keyEpoch: group.keyEpoch, expiresAtReal: this.now() + this.ticketValidityMs });
    return this.signed(TICKET_LABEL, payload, fault);
  }

  ticketFor(groupId, deviceId) {
    return this.tickets.get(`${groupId} ${deviceId}`) || null;
  }

  iceReply() {
    if (this.iceOverride) {
      const reply = JSON.parse(JSON.stringify(this.iceOverride.reply));
      if (this.iceOverride.expiresInMs !== undefined) reply.expiresAt = this.signedNow() + this.iceOverride.expiresInMs;
      return reply;
    }
    return { iceServers: [], relayConfigured: false, expiresAt: this.signedNow() + 600000 };
  }

  // Objects of a group still within the retention time (older ones are dropped here).
  liveMedia(groupId) {
    const objects = this.store.mediaOf(groupId);
    if (this.mediaRetentionMs > 0) {
      const now = this.now();
      for (const [k, o] of Object.entries(objects)) if (now - o.storedAt >= this.mediaRetentionMs) delete objects[k];
    }
    return objects;
  }

  membersChanged(deviceId) {
    for (const g of this.store.groupsOf(deviceId)) this.hub.broadcast(g.groupId, { type: 'members_changed' });
  }

  keysChanged(groupId) {
    for (const key of [...this.tickets.keys()]) if (key.startsWith(`${groupId} `)) this.tickets.delete(key);
    // These sockets are told to drop their tickets now; no separate expiry notice follows.
    for (const c of this.hub.connections(groupId)) c.toldExpired = true;
    this.hub.broadcast(groupId, { type: 'keys_changed' });
  }

  // A new policy; sockets whose build, protocol or privacy epoch it no longer admits are told.
  setPolicy(fields) {
    Object.assign(this.store.policy, fields);
    this.store.changed();
    for (const c of this.hub.all()) {
      if (!this.admits(c.versions)) this.hub.send(c, { type: 'client_upgrade_required' });
    }
  }

  // The requester's device record, made on its first verified request; the version fields
  // follow the signed headers.
  touchDevice(who) {
    let d = this.store.device(who.deviceId);
    if (!d) {
      d = {
        deviceId: who.deviceId,
        publicKey: who.publicKey,
        displayName: '',
        encryptionPublicKey: null,
        clientBuild: who.clientBuild,
        protocolVersion: who.protocolVersion,
        privacyEpoch: who.privacyEpoch,
        firstSeenAt: this.now(),
      };
      this.store.state.devices[who.deviceId] = d;
      return d;
    }
    if (d.clientBuild !== who.clientBuild || d.protocolVersion !== who.protocolVersion || d.privacyEpoch !== who.privacyEpoch) {
      d.clientBuild = who.clientBuild;
      d.protocolVersion = who.protocolVersion;
      d.privacyEpoch = who.privacyEpoch;
      this.membersChanged(who.deviceId);
    }
    return d;
  }

  // Verifies a signed request and records the outcome (and who signed it) in its log entry.
  verifyLogged(method, target, headers, body, entry) {
    let who;
    try {
      who = this.verify(method, target, headers, body);
    } catch (e) {
      entry.verification = e.code;
      throw e;
    }
    entry.verification = 'ok';
    entry.deviceId = who.deviceId;
    entry.nonce = who.nonce;
    entry.timestamp = who.timestamp;
    this.touchDevice(who);
    return who;
  }

  verify(method, target, headers, body) {
    const who = verifySignedRequest({
      method,
      target,
      headers,
      body,
      now: this.now(),
      windowMs: this.windowMs,
      nonces: this.nonces,
      accessCode: this.accessCode,
    });
    if (!this.admits(who)) {
      throw new RelayError('client_upgrade_required', 'build, protocol or privacy epoch not admitted by the policy', {
        extra: { policy: this.plainPolicy() },
      });
    }
    return who;
  }

  async handle(req, res) {
    const entry = { kind: 'http', method: req.method, target: req.url, verification: 'unsigned', notes: [] };
    let status = 500;
    let text;
    try {
      ({ status, text } = await this.dispatch(req, res, entry));
    } catch (err) {
      const e = err instanceof RelayError ? err : new RelayError('internal_error', String((err && err.stack) || err));
      status = e.status;
      text = jsonText(e.body());
      entry.code = e.code;
      entry.detail = e.message;
    }
    entry.status = status;
    this.log.add(entry);
    if (text === null) {
      res.destroy(); // a dropped reply
      return;
    }
    writeJson(res, status, text);
  }

  async dispatch(req, res, entry) {
    const method = req.method;
    const target = req.url;
    let body;
    try {
      body = await readBody(req, MAX_BODY_BYTES);
    } catch (e) {
      // Stop reading an oversized upload; the reply still goes out.
      res.setHeader('Connection', 'close');
      throw e;
    }
    if (!target.startsWith('/')) throw new RelayError('bad_request', 'request target is not a path');
    const q = target.indexOf('?');
    const path = q < 0 ? target : target.slice(0, q);
    const queryText = q < 0 ? null : target.slice(q + 1);

    if (path === '/health' || path === '/client-policy') {
      const route = path.slice(1);
      entry.route = route;
      const extra = signedHeadersPresent(req.headers);
      if (extra.length) entry.notes.push(`signed_headers_on_unsigned_call ${extra.join(',')}`);
      if (method !== 'GET') throw new RelayError('method_not_allowed', `${method} ${path}`);
      const fault = this.faults.take(route, method);
      const early = await this.applyEarlyFault(fault, entry);
      if (early) return early;
      const value = route === 'health' ? { ok: true, version: 1 } : this.signed(POLICY_LABEL, this.plainPolicy(), fault);
      return this.finish(fault, entry, { status: 200, body: value }, null);
    }

    if (!path.startsWith('/v1/')) throw new RelayError('not_found', `no route ${path}`);

    const who = this.verifyLogged(method, target, req.headers, body, entry);

    const route = matchRoute(method, path);
    if (!route) throw new RelayError('not_found', `no route ${path}`);
    if (!route.id) throw new RelayError('method_not_allowed', `${method} ${path}`);
    entry.route = route.id;
    if (route.id === 'socket') throw new RelayError('websocket_required', 'plain request to the socket path');
    if (queryText !== null && !route.allowsQuery) throw new RelayError('bad_query', 'this path takes no query');

    const ctx = { who, params: route.params, notes: entry.notes, query: null, json: undefined, fault: null };
    if (route.allowsQuery) ctx.query = queryText === null ? null : parseQuery(queryText);
    if (method === 'GET' || method === 'DELETE') {
      if (body.length) throw new RelayError('bad_request', `${method} with a body`);
    } else {
      let parsed;
      try {
        parsed = parseStrictJson(UTF8.decode(body));
      } catch (e) {
        throw new RelayError('bad_json', e.message);
      }
      if (!isPlainObject(parsed)) throw new RelayError('bad_json', 'body is not a JSON object');
      ctx.json = parsed;
    }

    const fault = this.faults.take(route.id, method, { deviceId: who.deviceId, groupId: route.params.g });
    ctx.fault = fault;
    const early = await this.applyEarlyFault(fault, entry);
    if (early) return early;
    const result = this.api[route.id](ctx);
    this.store.changed();
    return this.finish(fault, entry, result, ctx);
  }

  // Faults that replace the handling: a delay first, then a fixed reply or an oversize body.
  async applyEarlyFault(fault, entry) {
    if (!fault) return null;
    entry.fault = fault.id;
    if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault.rawBody !== undefined) return { status: fault.status || 200, text: fault.rawBody };
    if (fault.body !== undefined) return { status: fault.status || 200, text: jsonText(fault.body) };
    if (fault.status !== undefined) {
      const error = fault.error || { code: 'injected_fault', message: '服务暂时不可用' };
      return { status: fault.status, text: jsonText({ error }) };
    }
    if (fault.oversizeBytes !== undefined) {
      const n = Math.max(fault.oversizeBytes, 16);
      return { status: 200, text: `{"padding":"${'x'.repeat(n - 14)}"}` };
    }
    return null;
  }

  // Faults that alter a reply the handler made.
  finish(fault, entry, result, ctx) {
    let body = result.body;
    if (fault && fault.dropReply) {
      entry.notes.push('reply_dropped');
      return { status: result.status, text: null };
    }
    if (fault && fault.malformedPage && ctx && Array.isArray(body.messages)) {
      const after = Number(ctx.query.after);
      body = { ...body, messages: body.messages.map((m) => ({ ...m })) };
      switch (fault.malformedPage) {
        case 'badEnvelope':
          if (body.messages.length) body.messages[0].ciphertext = flipFirstChar(body.messages[0].ciphertext);
          break;
        case 'unknownSender':
          if (body.messages.length) body.messages[0].senderId = b64(crypto.randomBytes(32));
          break;
        case 'cursorRegression':
          body.nextCursor = after - 1;
          break;
        case 'hasMoreNoProgress':
          body.messages = [];
          body.nextCursor = after;
          body.hasMore = true;
          break;
        default:
      }
    }
    if (fault && fault.uploadEcho && body && body.mediaId !== undefined) {
      body = { ...body };
      if (fault.uploadEcho === 'v') body.v = 2;
      if (fault.uploadEcho === 'mediaId') body.mediaId = crypto.randomUUID();
      if (fault.uploadEcho === 'size') body.size += 44; // e.g. a WAV length instead of the object's
      if (fault.uploadEcho === 'sha256') body.sha256 = b64(crypto.randomBytes(32));
    }
    return { status: result.status, text: jsonText(body) };
  }

  handleUpgrade(req, socket, head) {
    const entry = { kind: 'upgrade', method: req.method, target: req.url, verification: 'unsigned', notes: [] };
    const refuse = (e) => {
      entry.status = e.status;
      entry.code = e.code;
      entry.detail = e.message;
      this.log.add(entry);
      refuseUpgrade(socket, e.status, jsonText(e.body()));
    };
    socket.on('error', () => {});
    try {
      const m = /^\/v1\/groups\/([^/?]+)\/socket$/.exec(req.url);
      if (req.method !== 'GET' || !m) throw new RelayError('not_found', 'not a socket path');
      const who = this.verifyLogged('GET', req.url, req.headers, Buffer.alloc(0), entry);
      entry.route = 'socket';
      const fault = this.faults.take('socket', 'GET', { deviceId: who.deviceId, groupId: m[1] });
      if (fault && fault.status) {
        entry.fault = fault.id;
        throw new RelayError(fault.error?.code || 'injected_fault', 'injected', { status: fault.status, message: fault.error?.message || '服务暂时不可用' });
      }
      const group = this.store.group(m[1]);
      if (!group) throw new RelayError('not_found', 'no such group');
      if (!this.store.member(group, who.deviceId)) throw new RelayError('not_member', 'requester is not a member');
      const t = this.ticketFor(group.groupId, who.deviceId);
      if (!t || t.expiresAtReal <= this.now() || t.keyEpoch !== group.keyEpoch) {
        throw new RelayError('ticket_required', 'no fresh ticket issued for this group and epoch');
      }
      entry.status = 101;
      this.log.add(entry);
      const versions = { clientBuild: who.clientBuild, protocolVersion: who.protocolVersion, privacyEpoch: who.privacyEpoch };
      this.hub.accept(req, socket, head, { groupId: group.groupId, deviceId: who.deviceId, versions });
    } catch (err) {
      refuse(err instanceof RelayError ? err : new RelayError('internal_error', String(err && err.stack)));
    }
  }

  // Starts HTTPS listeners on `ports` (0 = any free port); returns the bound ports.
  async listen({ host = '127.0.0.1', ports = [0], cert, key }) {
    if (!LOOPBACK.has(host)) throw new Error(`refusing to listen on ${host}: loopback only`);
    const bound = [];
    for (const port of ports) {
      const server = https.createServer({ cert, key }, (req, res) => {
        this.handle(req, res).catch(() => res.destroy());
      });
      server.on('upgrade', (req, socket, head) => this.handleUpgrade(req, socket, head));
      server.on('clientError', (err, socket) => {
        if (socket.writable) refuseUpgrade(socket, 400, jsonText(new RelayError('bad_request', 'malformed HTTP').body()));
        else socket.destroy();
      });
      server.on('tlsClientError', () => {});
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve();
        });
      });
      this.servers.push(server);
      bound.push(server.address().port);
    }
    return bound;
  }

  async close() {
    this.hub.shutdown();
    await Promise.all(
      this.servers.map(
        (s) =>
          new Promise((resolve) => {
            s.close(() => resolve());
            s.closeAllConnections?.();
          }),
      ),
    );
    this.servers = [];
    this.store.saveNow();
    this.log.close();
  }
}

module.exports = { Relay, LOOPBACK };
