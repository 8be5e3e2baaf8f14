'use strict';
// Verification of signed requests (every /v1 call and the socket upgrade): header set and
// shapes, the nine-line signing text rebuilt from what was received, freshness, nonce replay
// and the access code.

const { canonicalBytes } = require('./b64');
const { RelayError } = require('./errors');
const { hashB64, requestSigningText, verifyEd25519 } = require('./signing');
const { UUID_V4 } = require('./validate');

const SIGNED_HEADERS = ['x-device-key', 'x-timestamp', 'x-nonce', 'x-client-build', 'x-protocol-version', 'x-privacy-epoch', 'x-signature'];
const DIGITS = /^[0-9]{1,16}$/;

class NonceMemory {
  constructor() {
    this.seen = new Map(); // "deviceKey nonce" -> forget after (ms)
    this.lastPrune = 0;
  }

  // True when the pair was new (and is now remembered until `until`).
  remember(deviceKey, nonce, now, until) {
    if (now - this.lastPrune > 10000) {
      for (const [k, t] of this.seen) if (t <= now) this.seen.delete(k);
      this.lastPrune = now;
    }
    const key = `${deviceKey} ${nonce}`;
    const t = this.seen.get(key);
    if (t !== undefined && t > now) return false;
    this.seen.set(key, until);
    return true;
  }
}

// Headers the client must send only on signed calls; used to flag them on /health and
// /client-policy.
function signedHeadersPresent(headers) {
  return [...SIGNED_HEADERS, 'x-registration-code'].filter((h) => headers[h] !== undefined);
}

function mediaType(value) {
  return typeof value === 'string' ? value.split(';')[0].trim().toLowerCase() : '';
}

/**
 * Checks a signed request and returns the requester:
 * { deviceId, publicKey, clientBuild, protocolVersion, privacyEpoch, nonce, timestamp }.
 * Throws RelayError (401, or 400 for a missing Content-Type) on every failure.
 */
function verifySignedRequest({ method, target, headers, body, now, windowMs, nonces, accessCode }) {
  const missing = SIGNED_HEADERS.filter((h) => typeof headers[h] !== 'string');
  if (missing.length) throw new RelayError('missing_signature', `missing headers: ${missing.join(', ')}`);
  if (mediaType(headers['content-type']) !== 'application/json') {
    throw new RelayError('bad_content_type', `Content-Type is ${JSON.stringify(headers['content-type'] || null)}`);
  }

  const deviceKey = headers['x-device-key'];
  const publicKey = canonicalBytes(deviceKey, 32);
  if (!publicKey) throw new RelayError('invalid_headers', 'X-Device-Key is not canonical Base64 of 32 bytes');
  const signature = canonicalBytes(headers['x-signature'], 64);
  if (!signature) throw new RelayError('invalid_headers', 'X-Signature is not canonical Base64 of 64 bytes');
  const nonce = headers['x-nonce'];
  if (!UUID_V4.test(nonce)) throw new RelayError('invalid_headers', 'X-Nonce is not a UUID v4');
  for (const h of ['x-timestamp', 'x-client-build', 'x-protocol-version', 'x-privacy-epoch']) {
    if (!DIGITS.test(headers[h])) throw new RelayError('invalid_headers', `${h} is not a decimal number`);
  }
  if (!target.startsWith('/')) throw new RelayError('invalid_headers', 'request target is not a path');

  const text = requestSigningText({
    method,
    target,
    timestamp: headers['x-timestamp'],
    nonce,
    bodyHash: hashB64(body),
    clientBuild: headers['x-client-build'],
    protocolVersion: headers['x-protocol-version'],
    privacyEpoch: headers['x-privacy-epoch'],
  });
  if (!verifyEd25519(publicKey, text, signature)) throw new RelayError('invalid_signature', 'Ed25519 verification failed');

  const timestamp = Number(headers['x-timestamp']);
  if (Math.abs(now - timestamp) > windowMs) {
    throw new RelayError('stale_request', `timestamp ${timestamp} is ${now - timestamp} ms from the relay clock`);
  }
  if (!nonces.remember(deviceKey, nonce, now, now + 2 * windowMs)) {
    throw new RelayError('replayed_nonce', `nonce ${nonce} was already used by this device`);
  }

  const code = headers['x-registration-code'];
  if (accessCode) {
    if (code !== accessCode) throw new RelayError('registration_required', code === undefined ? 'no access code' : 'wrong access code');
  } else if (code !== undefined) {
    throw new RelayError('registration_unexpected', 'an access code was sent to a relay that has none');
  }

  return {
    deviceId: hashB64(publicKey),
    publicKey: deviceKey,
    clientBuild: Number(headers['x-client-build']),
    protocolVersion: Number(headers['x-protocol-version']),
    privacyEpoch: Number(headers['x-privacy-epoch']),
    nonce,
    timestamp,
  };
}

module.exports = { verifySignedRequest, signedHeadersPresent, NonceMemory, SIGNED_HEADERS };
