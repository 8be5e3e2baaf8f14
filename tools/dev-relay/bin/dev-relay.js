#!/usr/bin/env node
'use strict';
// Starts the development relay. With --keys-dir the TLS certificate, its CA and the policy
// key come from a folder made by make-dev-keys.js; each can also be given on its own.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { parseArgs } = require('node:util');

const { Relay } = require('../lib/relay');
const { startControl } = require('../lib/control');

const USAGE = `usage: dev-relay.js --keys-dir DIR | --cert F --key F --policy-key F [--ca F]
  [--host 127.0.0.1|::1|localhost] [--port N] [--entry-port N] [--control-port N]
  [--state FILE] [--log FILE] [--runtime-file FILE] [--access-code TEXT]
  [--window-ms N] [--ticket-validity-ms N] [--media-quota-bytes N] [--media-retention-ms N]
Port 0 (the default) takes any free port; the bound ports go to stdout and the runtime file.`;

function main() {
  const { values: o } = parseArgs({
    options: {
      'keys-dir': { type: 'string' },
      cert: { type: 'string' },
      key: { type: 'string' },
      ca: { type: 'string' },
      'policy-key': { type: 'string' },
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '0' },
      'entry-port': { type: 'string' },
      'control-port': { type: 'string', default: '0' },
      state: { type: 'string' },
      log: { type: 'string' },
      'runtime-file': { type: 'string' },
      'access-code': { type: 'string', default: '' },
      'window-ms': { type: 'string' },
      'ticket-validity-ms': { type: 'string' },
      'media-quota-bytes': { type: 'string' },
      'media-retention-ms': { type: 'string' },
      help: { type: 'boolean' },
    },
  });
  if (o.help) {
    console.log(USAGE);
    return;
  }
  const dir = o['keys-dir'];
  const file = (given, name) => path.resolve(given || (dir ? path.join(dir, name) : ''));
  const certFile = file(o.cert, 'server.pem');
  const keyFile = file(o.key, 'server.key');
  const policyKeyFile = file(o['policy-key'], 'policy-key.pem');
  const caFile = o.ca || dir ? file(o.ca, 'ca.pem') : null;
  for (const f of [certFile, keyFile, policyKeyFile]) {
    if (!fs.existsSync(f)) {
      console.error(`dev-relay: missing ${f}\n${USAGE}`);
      process.exit(2);
    }
  }
  const int = (name) => (o[name] === undefined ? undefined : Number.parseInt(o[name], 10));

  const relay = new Relay({
    policyPrivateKey: crypto.createPrivateKey(fs.readFileSync(policyKeyFile)),
    accessCode: o['access-code'],
    windowMs: int('window-ms'),
    ticketValidityMs: int('ticket-validity-ms'),
    mediaQuotaBytes: int('media-quota-bytes'),
    mediaRetentionMs: int('media-retention-ms'),
    statePath: o.state ? path.resolve(o.state) : null,
    logPath: o.log ? path.resolve(o.log) : null,
  });

  const start = async () => {
    const ports = [int('port')];
    if (o['entry-port'] !== undefined) ports.push(int('entry-port'));
    const bound = await relay.listen({ host: o.host, ports, cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
    const control = await startControl(relay, { host: o.host, port: int('control-port') });
    const hostInUrl = o.host.includes(':') ? `[${o.host}]` : o.host;
    const runtime = {
      pid: process.pid,
      host: o.host,
      port: bound[0],
      baseUrl: `https://${hostInUrl}:${bound[0]}`,
      entryPort: bound[1] ?? null,
      entryUrl: bound[1] ? `https://${hostInUrl}:${bound[1]}` : null,
      controlPort: control.address().port,
      controlUrl: `http://${hostInUrl}:${control.address().port}`,
      caFile,
      policyPublicKey: relay.policyPublicKey,
      accessCode: relay.accessCode,
      statePath: o.state ? path.resolve(o.state) : null,
      logPath: o.log ? path.resolve(o.log) : null,
    };
    if (o['runtime-file']) {
      const target = path.resolve(o['runtime-file']);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.writeFileSync(`${target}.tmp`, `${JSON.stringify(runtime, null, 2)}\n`);
      fs.renameSync(`${target}.tmp`, target);
    }
    console.log(`dev-relay ${runtime.baseUrl}${runtime.entryUrl ? ` entry ${runtime.entryUrl}` : ''} control ${runtime.controlUrl}`);
    console.log(`policy public key ${runtime.policyPublicKey}`);

    let stopping = false;
    const stop = async () => {
      if (stopping) return;
      stopping = true;
      control.close();
      await relay.close();
      process.exit(0);
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  };
  start().catch((e) => {
    console.error(`dev-relay: ${e.message}`);
    process.exit(1);
  });
}

main();
