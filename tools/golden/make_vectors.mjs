// Golden vectors for the client's protocol texts, made with Node's own crypto so that the C++
// code is checked against a second implementation and not against itself.
//
//   node tools/golden/make_vectors.mjs > tests/data/golden/vectors.json
//
// Every input is fixed (seeds, nonces, ephemeral keys, times), so the output never changes.
import crypto from 'node:crypto';

const b64 = (buf) => Buffer.from(buf).toString('base64url');
const seed = (byte) => Buffer.alloc(32, byte);
const bytes = (n, start) => Buffer.from(Array.from({ length: n }, (_, i) => (start + i) & 0xff));

const ED25519_PKCS8 = Buffer.from('302e020100300506032b657004220420', 'hex');
const X25519_PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');

function keyPair(prefix, seedBytes) {
  const privateKey = crypto.createPrivateKey({ key: Buffer.concat([prefix, seedBytes]), format: 'der', type: 'pkcs8' });
  const spki = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' });
  return { privateKey, publicRaw: spki.subarray(spki.length - 32) };
}

function identity(seedBytes) {
  const { privateKey, publicRaw } = keyPair(ED25519_PKCS8, seedBytes);
  return {
    privateKey,
    seed: b64(seedBytes),
    publicKey: b64(publicRaw),
    deviceId: b64(crypto.createHash('sha256').update(publicRaw).digest()),
  };
}

const sign = (id, text) => b64(crypto.sign(null, Buffer.from(text, 'utf8'), id.privateKey));
const sha = (buf) => b64(crypto.createHash('sha256').update(buf).digest());

function gcm(key, nonce, plaintext, aad) {
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(aad, 'utf8'));
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

const sender = identity(seed(0x11));
const recipient = identity(seed(0x22));
const groupKey = seed(0x33);
const groupId = '0d9f3c1e-7a2b-4c5d-8e6f-9a0b1c2d3e4f';

function envelope(keyEpoch, messageId, nonce, payloadText) {
  const v = keyEpoch > 0 ? 2 : 1;
  const nonceText = b64(nonce);
  const aad = v === 1
    ? ['tarnwick-message-v1', groupId, messageId, sender.deviceId].join('\n')
    : ['tarnwick-message-v2', groupId, String(keyEpoch), messageId, sender.deviceId].join('\n');
  const ciphertext = b64(gcm(groupKey, nonce, Buffer.from(payloadText, 'utf8'), aad));
  const signingText = v === 1
    ? ['tarnwick-envelope-v1', groupId, messageId, sender.deviceId, nonceText, ciphertext].join('\n')
    : ['tarnwick-envelope-v2', groupId, String(keyEpoch), messageId, sender.deviceId, nonceText, ciphertext].join('\n');
  const wire = { v };
  if (v === 2) wire.keyEpoch = keyEpoch;
  Object.assign(wire, {
    groupId, messageId, senderId: sender.deviceId, nonce: nonceText, ciphertext, signature: sign(sender, signingText),
  });
  return { payloadText, aad, signingText, wire };
}

// Payload texts written the way the client writes them: compact, keys in the client's order,
// non-ASCII characters as themselves.
const textPayload = JSON.stringify({ text: '你好，Lumaret 👍', createdAt: 1765843200000, senderName: '临时·K7M2QX' });
const voicePayload = JSON.stringify({
  type: 'voice',
  voice: {
    v: 1, format: 'wav_pcm16_16000_mono', mediaId: '5b1e2c3d-4f5a-4b6c-9d7e-8f9a0b1c2d3e',
    key: b64(seed(0x44)), nonce: b64(bytes(12, 0x50)), sha256: b64(seed(0x55)), byteLength: 32044, durationMs: 1000,
  },
  senderName: '临时·K7M2QX',
  createdAt: 1765843201000,
});

const envelopeV1 = envelope(0, '7c2d4e6f-8a1b-4c3d-9e5f-6a7b8c9d0e1f', bytes(12, 0x01), textPayload);
const envelopeV2 = envelope(3, '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', bytes(12, 0x21), voicePayload);

// A group key wrapped by the sender (the owner) for the recipient's X25519 key.
const recipientEncryption = keyPair(X25519_PKCS8, seed(0x66));
const ephemeral = keyPair(X25519_PKCS8, seed(0x77));
const wrapEpoch = 3;
const wrapNonce = bytes(12, 0x90);
const wrapped = {
  v: 1,
  keyEpoch: wrapEpoch,
  senderId: sender.deviceId,
  recipientId: recipient.deviceId,
  recipientKey: b64(recipientEncryption.publicRaw),
  ephemeralKey: b64(ephemeral.publicRaw),
};
const wrapContext = ['lumaret-group-key-v1', groupId, String(wrapEpoch), wrapped.senderId, wrapped.recipientId,
  wrapped.recipientKey, wrapped.ephemeralKey].join('\n');
const recipientPublic = crypto.createPublicKey({
  key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), recipientEncryption.publicRaw]),
  format: 'der', type: 'spki',
});
const shared = crypto.diffieHellman({ privateKey: ephemeral.privateKey, publicKey: recipientPublic });
const wrapKey = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.alloc(0), Buffer.from(wrapContext, 'utf8'), 32));
wrapped.nonce = b64(wrapNonce);
wrapped.ciphertext = b64(gcm(wrapKey, wrapNonce, groupKey, wrapContext));
const wrapSigningText = ['lumaret-group-key-wrap-v1', wrapContext, wrapped.nonce, wrapped.ciphertext].join('\n');
wrapped.signature = sign(sender, wrapSigningText);

// A signed request as the client sends it.
const requestBody = JSON.stringify({ publicKey: sender.publicKey, encryptionPublicKey: wrapped.recipientKey });
const request = {
  method: 'POST',
  path: '/v1/groups/' + groupId + '/messages?after=0&limit=100',
  timestamp: '1765843200123',
  nonce: '9f8e7d6c-5b4a-4938-8271-605f4e3d2c1b',
  body: requestBody,
};
request.bodyHash = sha(Buffer.from(request.body, 'utf8'));
request.signingText = ['tarnwick-request-v2', request.method, request.path, request.timestamp, request.nonce,
  request.bodyHash, '7', '2', '2'].join('\n');
request.signature = sign(sender, request.signingText);
const emptyBodyHash = sha(Buffer.alloc(0));

// A policy and a participation ticket signed with the service's key.
const service = identity(seed(0x99));
function signedStatement(label, payloadObject) {
  const payload = b64(Buffer.from(JSON.stringify(payloadObject), 'utf8'));
  return { payload, signature: sign(service, label + '\n' + payload) };
}
const policyPayload = {
  v: 1, type: 'policy', minClientBuild: 7, protocolVersion: 2, privacyEpoch: 2, policyRevision: 4,
  issuedAt: 1765843200000, expiresAt: 1765844100000,
};
const ticketPayload = {
  v: 1, type: 'participation', groupId, deviceId: sender.deviceId, publicKey: sender.publicKey,
  encryptionPublicKey: wrapped.recipientKey, clientBuild: 7, protocolVersion: 2, privacyEpoch: 2,
  minClientBuild: 7, policyRevision: 4, keyEpoch: 3, issuedAt: 1765843200000, expiresAt: 1765844100000,
};

const out = {
  groupId,
  groupKey: b64(groupKey),
  sender: { seed: sender.seed, publicKey: sender.publicKey, deviceId: sender.deviceId },
  recipient: {
    seed: recipient.seed, publicKey: recipient.publicKey, deviceId: recipient.deviceId,
    encryptionSeed: b64(seed(0x66)), encryptionPublicKey: wrapped.recipientKey,
  },
  envelopeV1,
  envelopeV2,
  wrappedKey: { ephemeralSeed: b64(seed(0x77)), context: wrapContext, signingText: wrapSigningText, wire: wrapped },
  request: { ...request, emptyBodyHash },
  service: { seed: service.seed, publicKey: service.publicKey },
  policy: { payloadObject: policyPayload, wire: signedStatement('lumaret-policy-v1', policyPayload) },
  ticket: { payloadObject: ticketPayload, wire: signedStatement('lumaret-participation-v1', ticketPayload) },
};
process.stdout.write(JSON.stringify(out, null, 2) + '\n');
