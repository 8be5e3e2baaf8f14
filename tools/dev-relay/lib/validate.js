'use strict';
// Shape checks of the bodies the client posts. Each returns null when the value is acceptable,
// else a short English reason for the request log; the caller turns it into a refusal.

const { unb64, canonicalBytes } = require('./b64');
const { isPlainObject, isJsonInt } = require('./strict_json');

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const TEMPORARY_ID = /^临时·[2-9A-HJ-NP-Z]{6}$/;
const MAX_INT = Number.MAX_SAFE_INTEGER;

function isUuidV4(v) {
  return typeof v === 'string' && UUID_V4.test(v);
}

// Exact key set, in any order.
function keySetError(obj, keys) {
  if (!isPlainObject(obj)) return 'not an object';
  const got = Object.keys(obj);
  const missing = keys.filter((k) => !Object.hasOwn(obj, k));
  const extra = got.filter((k) => !keys.includes(k));
  if (missing.length) return `missing ${missing.join(', ')}`;
  if (extra.length) return `unexpected ${extra.join(', ')}`;
  return null;
}

const ENVELOPE_V2_KEYS = ['v', 'keyEpoch', 'groupId', 'messageId', 'senderId', 'nonce', 'ciphertext', 'signature'];

// The client reader's limits, plus what this client always sends: version 2 with exactly the
// eight keys and a UUID v4 message ID.
function envelopeError(env) {
  const keys = keySetError(env, ENVELOPE_V2_KEYS);
  if (keys) return `envelope: ${keys}`;
  if (env.v !== 2) return 'envelope: v must be 2';
  if (!isJsonInt(env.keyEpoch, 1, MAX_INT)) return 'envelope: keyEpoch must be an integer 1..2^53-1';
  for (const k of ['groupId', 'messageId', 'senderId', 'nonce', 'ciphertext', 'signature']) {
    if (typeof env[k] !== 'string') return `envelope: ${k} must be text`;
  }
  if (!isUuidV4(env.messageId)) return 'envelope: messageId is not a UUID v4';
  if (!canonicalBytes(env.senderId, 32)) return 'envelope: senderId is not a device ID';
  const nonce = unb64(env.nonce);
  if (!nonce || nonce.length !== 12) return 'envelope: nonce must decode to 12 bytes';
  const sig = unb64(env.signature);
  if (!sig || sig.length !== 64) return 'envelope: signature must decode to 64 bytes';
  const ct = unb64(env.ciphertext);
  if (!ct || ct.length < 16) return 'envelope: ciphertext must decode to at least 16 bytes';
  if (env.ciphertext.length > 12000) return 'envelope: ciphertext over 12000 characters';
  return null;
}

const WRAP_KEYS = ['v', 'keyEpoch', 'senderId', 'recipientId', 'recipientKey', 'ephemeralKey', 'nonce', 'ciphertext', 'signature'];
const WRAP_LENGTHS = { senderId: 32, recipientId: 32, recipientKey: 32, ephemeralKey: 32, nonce: 12, ciphertext: 48, signature: 64 };

function wrappedKeyError(w) {
  const keys = keySetError(w, WRAP_KEYS);
  if (keys) return `wrapped key: ${keys}`;
  if (w.v !== 1) return 'wrapped key: v must be 1';
  if (!isJsonInt(w.keyEpoch, 1, MAX_INT)) return 'wrapped key: keyEpoch must be an integer 1..2^53-1';
  for (const [k, len] of Object.entries(WRAP_LENGTHS)) {
    if (!canonicalBytes(w[k], len)) return `wrapped key: ${k} is not canonical Base64 of ${len} bytes`;
  }
  return null;
}

module.exports = {
  UUID_V4,
  TEMPORARY_ID,
  isUuidV4,
  keySetError,
  envelopeError,
  wrappedKeyError,
  ENVELOPE_V2_KEYS,
  WRAP_KEYS,
};
