'use strict';
// Every text the relay signs or verifies, written out here on their own so that the relay is an
// independent check of the client's signing code.

const crypto = require('node:crypto');
const { b64 } = require('./b64');

const REQUEST_LABEL = 'tarnwick-request-v2';
const POLICY_LABEL = 'lumaret-policy-v1';
const TICKET_LABEL = 'lumaret-participation-v1';

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest();
}

// b64 of SHA-256: the device ID of a public key, and the body hash of a request.
function hashB64(bytes) {
  return b64(sha256(bytes));
}

function requestSigningText({ method, target, timestamp, nonce, bodyHash, clientBuild, protocolVersion, privacyEpoch }) {
  return [REQUEST_LABEL, method, target, timestamp, nonce, bodyHash, clientBuild, protocolVersion, privacyEpoch].join('\n');
}

function envelopeSigningText(env) {
  if (env.v === 1) {
    return ['tarnwick-envelope-v1', env.groupId, env.messageId, env.senderId, env.nonce, env.ciphertext].join('\n');
  }
  return ['tarnwick-envelope-v2', env.groupId, String(env.keyEpoch), env.messageId, env.senderId, env.nonce, env.ciphertext].join(
    '\n',
  );
}

function wrapContext(groupId, w) {
  return ['lumaret-group-key-v1', groupId, String(w.keyEpoch), w.senderId, w.recipientId, w.recipientKey, w.ephemeralKey].join('\n');
}

function wrapSigningText(groupId, w) {
  return ['lumaret-group-key-wrap-v1', wrapContext(groupId, w), w.nonce, w.ciphertext].join('\n');
}

function signedObjectText(label, payload) {
  return `${label}\n${payload}`;
}

function publicKeyFromRaw(raw) {
  return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: b64(raw) }, format: 'jwk' });
}

function rawPublicKey(keyObject) {
  return Buffer.from(keyObject.export({ format: 'jwk' }).x, 'base64url');
}

function verifyEd25519(rawPublicKeyBytes, text, signatureBytes) {
  try {
    return crypto.verify(null, Buffer.from(text, 'utf8'), publicKeyFromRaw(rawPublicKeyBytes), signatureBytes);
  } catch {
    return false;
  }
}

function signEd25519(privateKey, text) {
  return crypto.sign(null, Buffer.from(text, 'utf8'), privateKey);
}

// The {"payload","signature"} wire object of a policy or a ticket. JSON.stringify writes the
// integers of the payload without fraction or exponent as long as they are safe integers.
function signWireObject(privateKey, label, payloadObject) {
  const payload = b64(Buffer.from(JSON.stringify(payloadObject), 'utf8'));
  const signature = b64(signEd25519(privateKey, signedObjectText(label, payload)));
  return { payload, signature };
}

module.exports = {
  REQUEST_LABEL,
  POLICY_LABEL,
  TICKET_LABEL,
  sha256,
  hashB64,
  requestSigningText,
  envelopeSigningText,
  wrapContext,
  wrapSigningText,
  signedObjectText,
  publicKeyFromRaw,
  rawPublicKey,
  verifyEd25519,
  signEd25519,
  signWireObject,
};
