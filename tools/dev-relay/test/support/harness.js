'use strict';
// Test harness: an in-process relay on random loopback ports with fresh development keys, and
// a test device that signs its requests the way the client does. The request signing text is
// written out here again on purpose, so these tests do not check the relay against itself.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const http = require('node:http');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const WebSocket = require('ws');

const { Relay } = require('../../lib/relay');
const { startControl } = require('../../lib/control');

let keysDir = null;
function devKeys() {
  if (!keysDir) {
    keysDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-relay-test-'));
    execFileSync(process.execPath, [path.join(__dirname, '../../bin/make-dev-keys.js'), keysDir], { stdio: 'pipe' });
    process.on('exit', () => fs.rmSync(keysDir, { recursive: true, force: true }));
  }
  return keysDir;
}

async function startRelay(options = {}) {
  const dir = devKeys();
  const relay = new Relay({ policyPrivateKey: crypto.createPrivateKey(fs.readFileSync(path.join(dir, 'policy-key.pem'))), ...options });
  const [port] = await relay.listen({
    host: '127.0.0.1',
    ports: [0],
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
    key: fs.readFileSync(path.join(dir, 'server.key')),
  });
  const control = await startControl(relay);
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'));
  return {
    relay,
    port,
    ca,
    policyPublicKey: fs.readFileSync(path.join(dir, 'policy-public.txt'), 'utf8').trim(),
    controlPort: control.address().port,
    async close() {
      control.close();
      await relay.close();
    },
  };
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const sha256b64 = (bytes) => b64(crypto.createHash('sha256').update(bytes).digest());

// One HTTPS request; resolves { status, headers, text, json }.
function httpsRequest(env, { method, target, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: '127.0.0.1', port: env.port, method, path: target, headers, ca: env.ca, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function control(env, method, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port: env.controlPort, method, path: route }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    req.on('error', reject);
    req.end(text);
  });
}

class TestDevice {
  // seed: 32 bytes for a fixed identity (golden vectors), else random.
  constructor(env, { seed } = {}) {
    this.env = env;
    this.privateKey = seed
      ? crypto.createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8' })
      : crypto.generateKeyPairSync('ed25519').privateKey;
    this.publicKey = crypto.createPublicKey(this.privateKey).export({ format: 'jwk' }).x;
    this.deviceId = sha256b64(Buffer.from(this.publicKey, 'base64url'));
    this.encryptionPublicKey = crypto.generateKeyPairSync('x25519').publicKey.export({ format: 'jwk' }).x;
    this.build = '7';
  }

  sign(text) {
    return b64(crypto.sign(null, Buffer.from(text, 'utf8'), this.privateKey));
  }

  signedHeaders(method, target, bodyText, { timestamp = Date.now(), nonce = crypto.randomUUID() } = {}) {
    const lines = ['tarnwick-request-v2', method, target, String(timestamp), nonce, sha256b64(Buffer.isBuffer(bodyText) ? bodyText : Buffer.from(bodyText, 'utf8')), this.build, '2', '2'];
    return {
      'Content-Type': 'application/json',
      'X-Device-Key': this.publicKey,
      'X-Timestamp': String(timestamp),
      'X-Nonce': nonce,
      'X-Client-Build': this.build,
      'X-Protocol-Version': '2',
      'X-Privacy-Epoch': '2',
      'X-Signature': this.sign(lines.join('\n')),
    };
  }

  // body: an object (sent as its JSON text), a text or bytes sent as they stand, or undefined.
  request(method, target, body, { headers = {}, signAs } = {}) {
    const text = body === undefined ? '' : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const signed = this.signedHeaders(signAs?.method || method, signAs?.target || target, signAs?.body ?? text, signAs || {});
    return httpsRequest(this.env, { method, target, headers: { ...signed, ...headers }, body: text });
  }

  register(displayName = '临时·ABCDEF') {
    return this.request('POST', '/v1/devices', { displayName, encryptionPublicKey: this.encryptionPublicKey });
  }

  envelope(groupId, keyEpoch = 1, { messageId = crypto.randomUUID(), bytes = 32 } = {}) {
    const env = {
      v: 2,
      keyEpoch,
      groupId,
      messageId,
      senderId: this.deviceId,
      nonce: b64(crypto.randomBytes(12)),
      ciphertext: b64(crypto.randomBytes(bytes)),
    };
    env.signature = this.sign(['tarnwick-envelope-v2', groupId, String(keyEpoch), messageId, this.deviceId, env.nonce, env.ciphertext].join('\n'));
    return env;
  }

  // A wrapped key as an owner writes it; the wrapped bytes are random, the relay cannot read them.
  wrapFor(groupId, recipient, keyEpoch) {
    const w = {
      v: 1,
      keyEpoch,
      senderId: this.deviceId,
      recipientId: recipient.deviceId,
      recipientKey: recipient.encryptionPublicKey,
      ephemeralKey: b64(crypto.randomBytes(32)),
      nonce: b64(crypto.randomBytes(12)),
      ciphertext: b64(crypto.randomBytes(48)),
    };
    const context = ['lumaret-group-key-v1', groupId, String(keyEpoch), w.senderId, w.recipientId, w.recipientKey, w.ephemeralKey];
    w.signature = this.sign(['lumaret-group-key-wrap-v1', ...context, w.nonce, w.ciphertext].join('\n'));
    return w;
  }

  // Opens the group socket; resolves { ws, frames, next(type) } or rejects with the refusal status.
  openSocket(groupId, { headers = {} } = {}) {
    const target = `/v1/groups/${groupId}/socket`;
    const ws = new WebSocket(`wss://127.0.0.1:${this.env.port}${target}`, {
      ca: this.env.ca,
      headers: { ...this.signedHeaders('GET', target, ''), ...headers },
    });
    // Frames are kept in order; next() takes the first one not taken yet that matches.
    const frames = [];
    const taken = new Set();
    const waiters = [];
    const offer = (i) => {
      for (const w of waiters) {
        if (!taken.has(i) && w.match(frames[i])) {
          taken.add(i);
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(frames[i]);
          return;
        }
      }
    };
    ws.on('message', (data) => {
      frames.push(JSON.parse(data.toString('utf8')));
      offer(frames.length - 1);
    });
    // A generous bound: the frame is an event, and a loaded machine may take seconds to deliver it.
    const next = (match, timeoutMs = 30000) => {
      const fn = typeof match === 'string' ? (f) => f.type === match : match;
      const i = frames.findIndex((f, k) => !taken.has(k) && fn(f));
      if (i >= 0) {
        taken.add(i);
        return Promise.resolve(frames[i]);
      }
      return new Promise((resolve, reject) => {
        const w = { match: fn, resolve };
        waiters.push(w);
        setTimeout(() => {
          const k = waiters.indexOf(w);
          if (k >= 0) waiters.splice(k, 1);
          reject(new Error(`no frame matching ${match} within ${timeoutMs} ms`));
        }, timeoutMs).unref();
      });
    };
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve({ ws, frames, next }));
      ws.once('unexpected-response', (_req, res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const err = new Error(`upgrade refused with ${res.statusCode}`);
          err.status = res.statusCode;
          err.body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          reject(err);
        });
      });
      ws.once('error', reject);
    });
  }
}

// A group made by `owner` with `others` joined through one invitation.
async function groupWith(env, owner, others = []) {
  const groupId = crypto.randomUUID();
  await owner.register();
  const created = await owner.request('POST', '/v1/groups', { groupId, name: '测试群' });
  if (created.status !== 200) throw new Error(`group creation failed: ${created.text}`);
  const secret = crypto.randomBytes(32);
  const inviteId = crypto.randomUUID();
  const invite = { inviteId, secretHash: sha256b64(secret), expiresAt: Date.now() + 86400000, maxUses: 49, keyEpoch: 1 };
  const posted = await owner.request('POST', `/v1/groups/${groupId}/invites`, invite);
  if (posted.status !== 200) throw new Error(`invite failed: ${posted.text}`);
  for (const d of others) {
    await d.register();
    const joined = await d.request('POST', `/v1/groups/${groupId}/join`, { inviteId, secret: b64(secret), keyEpoch: 1 });
    if (joined.status !== 200) throw new Error(`join failed: ${joined.text}`);
  }
  return { groupId, inviteId, secret };
}

// Fetches a ticket, which the relay requires before a socket opens, then opens the socket.
async function connect(device, groupId) {
  const t = await device.request('GET', `/v1/groups/${groupId}/participation`);
  if (t.status !== 200) throw new Error(`ticket refused: ${t.text}`);
  return device.openSocket(groupId);
}

module.exports = { startRelay, TestDevice, httpsRequest, control, groupWith, connect, b64, sha256b64, devKeys };
