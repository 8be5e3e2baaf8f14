'use strict';
// Unpadded URL-safe Base64 as the client writes it, the lenient reader the client uses for
// envelopes and invitation secrets, and the canonical check used everywhere a value must be
// exactly what b64() would write.

const LENIENT_CHARS = /^[A-Za-z0-9\-_+/]*={0,2}$/;

function b64(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

// Accepts padded or unpadded text and either alphabet; returns null for anything that is not
// Base64 (stray characters, "=" inside the text, wrong padding, a single character left over).
function unb64(text) {
  if (typeof text !== 'string' || !LENIENT_CHARS.test(text)) return null;
  const pad = text.length - text.replace(/=+$/, '').length;
  const body = text.slice(0, text.length - pad);
  if (pad > 0 && text.length % 4 !== 0) return null;
  if (body.length % 4 === 1) return null;
  const std = body.replace(/-/g, '+').replace(/_/g, '/');
  return Buffer.from(std + '='.repeat((4 - (std.length % 4)) % 4), 'base64');
}

// The decoded bytes when text is canonical unpadded URL-safe Base64 of exactly `length` bytes
// (any length when omitted), else null.
function canonicalBytes(text, length) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9\-_]*$/.test(text)) return null;
  const bytes = unb64(text);
  if (bytes === null || b64(bytes) !== text) return null;
  if (length !== undefined && bytes.length !== length) return null;
  return bytes;
}

module.exports = { b64, unb64, canonicalBytes };
