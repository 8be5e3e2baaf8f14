#!/usr/bin/env node
'use strict';
// Makes development keys for the relay into a folder: a CA (ca.pem, ca.key), a server
// certificate it signs for 127.0.0.1, ::1 and localhost (server.pem, server.key), and the
// Ed25519 key pair that signs policies and tickets (policy-key.pem, policy-public.txt holding
// the public key as 43 characters of unpadded URL-safe Base64). The public key is also printed
// on stdout. A folder that already holds every file is left as it is (unless --force).
// Development only: the private keys stay in the folder, never in the repository.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');

const FILES = ['ca.pem', 'ca.key', 'server.pem', 'server.key', 'policy-key.pem', 'policy-public.txt'];

const CA_CONFIG = `[req]
distinguished_name = dn
prompt = no
[dn]
CN = Lumaret Development CA
O = Lumaret development
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
`;

const SERVER_CONFIG = `[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
O = Lumaret development
[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
`;

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8' });
  if (r.error) throw new Error(`cannot run openssl: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`openssl ${args[0]} failed: ${r.stderr.trim()}`);
}

function makeKeys(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaret-dev-keys-'));
  try {
    fs.writeFileSync(path.join(work, 'ca.cnf'), CA_CONFIG);
    fs.writeFileSync(path.join(work, 'server.cnf'), SERVER_CONFIG);
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    openssl(['req', '-x509', '-new', ...ec, '-config', 'ca.cnf', '-extensions', 'v3_ca', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '3650'], work);
    openssl(['req', '-new', ...ec, '-config', 'server.cnf', '-keyout', 'server.key', '-out', 'server.csr'], work);
    const serial = `0x${crypto.randomBytes(16).toString('hex')}`;
    openssl(
      ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', serial, '-days', '825',
        '-extfile', 'server.cnf', '-extensions', 'v3_server', '-out', 'server.pem'],
      work,
    );

    const { privateKey } = crypto.generateKeyPairSync('ed25519');
    fs.writeFileSync(path.join(work, 'policy-key.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
    const publicKey = crypto.createPublicKey(privateKey).export({ format: 'jwk' }).x; // unpadded URL-safe
    fs.writeFileSync(path.join(work, 'policy-public.txt'), `${publicKey}\n`);

    for (const f of FILES) {
      const mode = f.endsWith('.key') || f === 'policy-key.pem' ? 0o600 : 0o644;
      fs.copyFileSync(path.join(work, f), path.join(folder, f));
      fs.chmodSync(path.join(folder, f), mode);
    }
    return publicKey;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function main() {
  const args = process.argv.slice(2);
  const force = args.includes('--force');
  const folder = args.find((a) => !a.startsWith('--'));
  if (!folder) {
    console.error('usage: make-dev-keys.js [--force] <folder>');
    process.exit(2);
  }
  const target = path.resolve(folder);
  const complete = FILES.every((f) => fs.existsSync(path.join(target, f)));
  let publicKey;
  if (complete && !force) {
    publicKey = fs.readFileSync(path.join(target, 'policy-public.txt'), 'utf8').trim();
  } else {
    try {
      publicKey = makeKeys(target);
    } catch (e) {
      console.error(`make-dev-keys: ${e.message}`);
      process.exit(1);
    }
    console.error(`make-dev-keys: wrote ${FILES.join(', ')} to ${target}`);
  }
  console.log(publicKey);
}

main();
