#!/usr/bin/env node
'use strict';
// The relay as a test fixture:
//   fixture.js start --runtime FILE --keys DIR   start a relay in the background on random
//                                                 loopback ports; FILE then holds its ports,
//                                                 CA file, policy public key and PID
//   fixture.js check --runtime FILE              check that the running relay answers
//   fixture.js stop  --runtime FILE              stop that relay by its PID
// CTest runs start and stop as the setup and cleanup of the fixture "dev_relay".

const fs = require('node:fs');
const path = require('node:path');
const https = require('node:https');
const crypto = require('node:crypto');
const { spawn, execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const ROOT = path.resolve(__dirname, '..');
const RELAY = path.join(ROOT, 'bin', 'dev-relay.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readRuntime(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// True only for a live process that is a dev relay started with this runtime file, so a PID
// reused by an unrelated process is never signalled.
function isOurRelay(pid, runtimeFile) {
  try {
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return cmdline.includes(RELAY) && cmdline.includes(runtimeFile);
  } catch {
    return false;
  }
}

async function stopPid(pid, runtimeFile) {
  if (!isOurRelay(pid, runtimeFile)) return false;
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 50 && isOurRelay(pid, runtimeFile); i += 1) await sleep(100);
  if (isOurRelay(pid, runtimeFile)) process.kill(pid, 'SIGKILL');
  return true;
}

function get(url, ca, headers = {}, method = 'GET', body = '') {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, ca, headers, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    req.on('timeout', () => req.destroy(new Error(`timed out: ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

async function start({ runtime, keys }) {
  try {
    require.resolve('ws', { paths: [ROOT] });
  } catch {
    throw new Error(`the relay's packages are missing: run "npm ci" in ${ROOT} (scripts/install-deps.sh does)`);
  }
  const old = readRuntime(runtime);
  if (old && old.pid) await stopPid(old.pid, runtime);
  fs.rmSync(runtime, { force: true });
  fs.mkdirSync(path.dirname(runtime), { recursive: true });
  execFileSync(process.execPath, [path.join(ROOT, 'bin', 'make-dev-keys.js'), keys], { stdio: ['ignore', 'ignore', 'inherit'] });

  const dir = path.dirname(runtime);
  const out = fs.openSync(path.join(dir, 'relay-output.txt'), 'w');
  const child = spawn(
    process.execPath,
    [RELAY, '--keys-dir', keys, '--host', '127.0.0.1', '--port', '0', '--entry-port', '0', '--control-port', '0',
      '--log', path.join(dir, 'requests.jsonl'), '--runtime-file', runtime],
    { detached: true, stdio: ['ignore', out, out] },
  );
  child.unref();
  for (let i = 0; i < 150; i += 1) {
    const r = readRuntime(runtime);
    if (r && r.pid === child.pid) {
      const health = await get(`${r.baseUrl}/health`, fs.readFileSync(r.caFile));
      if (health.status !== 200) throw new Error(`health check answered ${health.status}`);
      console.log(`dev relay ${r.baseUrl} (pid ${r.pid}); runtime file ${runtime}`);
      return;
    }
    if (child.exitCode !== null) break;
    await sleep(100);
  }
  if (child.exitCode === null) process.kill(child.pid, 'SIGKILL');
  throw new Error(`the relay did not start:\n${fs.readFileSync(path.join(dir, 'relay-output.txt'), 'utf8')}`);
}

// A check of what later tests rely on: both listeners, the signed policy under the published
// key, a signed request, and the control port.
async function check({ runtime }) {
  const r = readRuntime(runtime);
  if (!r) throw new Error(`no runtime file at ${runtime}`);
  const ca = fs.readFileSync(r.caFile);
  for (const base of [r.baseUrl, r.entryUrl]) {
    const h = await get(`${base}/health`, ca);
    if (h.status !== 200 || h.json.ok !== true || h.json.version !== 1) throw new Error(`bad health reply from ${base}`);
  }
  const p = await get(`${r.baseUrl}/client-policy`, ca);
  const policyKey = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: r.policyPublicKey }, format: 'jwk' });
  if (!crypto.verify(null, Buffer.from(`lumaret-policy-v1\n${p.json.payload}`), policyKey, Buffer.from(p.json.signature, 'base64url'))) {
    throw new Error('the policy does not verify with the published key');
  }
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  const ts = String(Date.now());
  const nonce = crypto.randomUUID();
  const bodyHash = crypto.createHash('sha256').update('{}').digest('base64url');
  const text = ['tarnwick-request-v2', 'POST', '/v1/ice', ts, nonce, bodyHash, '7', '2', '2'].join('\n');
  const headers = {
    'Content-Type': 'application/json',
    'X-Device-Key': publicKey.export({ format: 'jwk' }).x,
    'X-Timestamp': ts,
    'X-Nonce': nonce,
    'X-Client-Build': '7',
    'X-Protocol-Version': '2',
    'X-Privacy-Epoch': '2',
    'X-Signature': crypto.sign(null, Buffer.from(text), privateKey).toString('base64url'),
  };
  const ice = await get(`${r.baseUrl}/v1/ice`, ca, headers, 'POST', '{}');
  if (ice.status !== 200 || !Array.isArray(ice.json.iceServers)) throw new Error(`signed request answered ${ice.status}`);
  const state = await new Promise((resolve, reject) => {
    require('node:http')
      .get(`${r.controlUrl}/state`, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
      })
      .on('error', reject);
  });
  if (state.policyPublicKey !== r.policyPublicKey) throw new Error('control API reports another policy key');
  console.log(`dev relay at ${r.baseUrl} answers health, policy, signed requests and control`);
}

async function stop({ runtime }) {
  const r = readRuntime(runtime);
  if (!r) {
    console.log(`no runtime file at ${runtime}; nothing to stop`);
    return;
  }
  const stopped = await stopPid(r.pid, runtime);
  fs.rmSync(runtime, { force: true });
  console.log(stopped ? `stopped dev relay pid ${r.pid}` : `dev relay pid ${r.pid} was not running`);
}

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: { runtime: { type: 'string' }, keys: { type: 'string' } },
});
const commands = { start, check, stop };
const command = commands[positionals[0]];
if (!command || !values.runtime || (positionals[0] === 'start' && !values.keys)) {
  console.error('usage: fixture.js start --runtime FILE --keys DIR | check --runtime FILE | stop --runtime FILE');
  process.exit(2);
}
command({ runtime: path.resolve(values.runtime), keys: values.keys && path.resolve(values.keys) }).catch((e) => {
  console.error(`fixture ${positionals[0]}: ${e.message}`);
  process.exit(1);
});
