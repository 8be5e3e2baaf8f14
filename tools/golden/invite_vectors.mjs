// Golden invitation codes, written from the byte layout with Node's built-ins only, so that the
// C++ reader and writer are checked against a second implementation.
//
//   node tools/golden/invite_vectors.mjs > tests/data/golden/invites.json
//
// Every input is fixed, so the output never changes.
import zlib from 'node:zlib';

const crc32 = (buf) => zlib.crc32(buf) >>> 0;
if (crc32(Buffer.from('123456789')) !== 0xcbf43926) throw new Error('unexpected CRC-32 variant');

const b64 = (buf) => Buffer.from(buf).toString('base64url');
const bytes = (n, start) => Buffer.from(Array.from({ length: n }, (_, i) => (start + i * 7) & 0xff));

const DEFAULT_SERVER = 'https://relay.example.com';
const NOW_MS = 1_700_000_000_000;

// Unsigned LEB128.
function varint(value) {
  let rest = BigInt(value);
  const out = [];
  while (rest >= 0x80n) {
    out.push(Number(rest & 0x7fn) | 0x80);
    rest >>= 7n;
  }
  out.push(Number(rest));
  return Buffer.from(out);
}

const uuidBytes = (id) => Buffer.from(id.replace(/-/g, ''), 'hex');

function withCrc(body) {
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([body, crc]);
}

// The fields of a compact code before its CRC.
function compactBody(inv, { flag, extra = Buffer.alloc(0) } = {}) {
  const explicit = flag ?? (inv.server === DEFAULT_SERVER ? 0 : 1);
  const parts = [
    Buffer.from([0x06, explicit]),
    varint(inv.protocolVersion),
    varint(inv.privacyEpoch),
    varint(inv.minClientBuild),
    varint(inv.keyEpoch),
    varint(inv.expiresAt),
    uuidBytes(inv.groupId),
    uuidBytes(inv.inviteId),
    Buffer.from(inv.secret, 'base64url'),
    Buffer.from(inv.groupKey, 'base64url'),
  ];
  if (explicit === 1) {
    const address = Buffer.from(inv.server, 'utf8');
    parts.push(varint(address.length), address);
  }
  parts.push(extra);
  return Buffer.concat(parts);
}

function jsonText(inv) {
  const v2 = inv.keyEpoch > 0;
  const map = {
    v: v2 ? 2 : 1,
    server: inv.server,
    groupId: inv.groupId,
    name: inv.name,
    inviteId: inv.inviteId,
    secret: inv.secret,
    groupKey: inv.groupKey,
    expiresAt: inv.expiresAt,
  };
  if (v2) Object.assign(map, {
    keyEpoch: inv.keyEpoch,
    protocolVersion: inv.protocolVersion,
    privacyEpoch: inv.privacyEpoch,
    minClientBuild: inv.minClientBuild,
  });
  return JSON.stringify(map);
}

const base = {
  server: DEFAULT_SERVER,
  groupId: '0d9f3c1e-7a2b-4c5d-8e6f-9a0b1c2d3e4f',
  name: '周末读书会',
  inviteId: '5b1e2f3a-4c5d-4e6f-a071-8293a4b5c6d7',
  secret: b64(bytes(32, 0x10)),
  groupKey: b64(bytes(32, 0x80)),
  expiresAt: 1_800_000_000_000,
  keyEpoch: 3,
  protocolVersion: 2,
  privacyEpoch: 2,
  minClientBuild: 7,
};

const valid = [];

function compactCase(name, inv) {
  const raw = withCrc(compactBody(inv));
  valid.push({
    name,
    form: 'compact',
    invite: { ...inv, name: '邀请的群聊' },
    source: inv,
    code: b64(raw),
    bytesHex: raw.toString('hex'),
    link: 'tarnwick://join#' + b64(Buffer.from(jsonText(inv), 'utf8')),
  });
}

function jsonCase(name, inv) {
  const code = b64(Buffer.from(jsonText(inv), 'utf8'));
  const v1 = inv.keyEpoch <= 0;
  valid.push({
    name,
    form: 'json',
    invite: v1 ? { ...inv, keyEpoch: 0, protocolVersion: 1, privacyEpoch: 1, minClientBuild: 0 } : inv,
    source: inv,
    code,
    jsonText: jsonText(inv),
    link: 'tarnwick://join#' + code,
  });
}

compactCase('compactDefaultServer', base);
compactCase('compactExplicitServer', { ...base, server: 'https://chat.example.org:8443' });
compactCase('compactWideVarints', {
  ...base,
  server: 'https://[2001:db8::1]:9443',
  keyEpoch: 300,
  privacyEpoch: 128,
  minClientBuild: 16384,
  expiresAt: 2 ** 53 - 1,
});
jsonCase('jsonUpperCaseIds', { ...base, groupId: base.groupId.toUpperCase(), server: 'https://chat.example.org' });
jsonCase('jsonVersion1', {
  ...base,
  keyEpoch: 0,
  protocolVersion: 1,
  privacyEpoch: 1,
  minClientBuild: 0,
  server: 'https://chat.example.org',
});

// Codes every reader must refuse, each with the message it shows.
const invalid = [];
const refuse = (name, raw, message) => invalid.push({ name, code: b64(raw), message });
const explicitInv = { ...base, server: 'https://chat.example.org:8443' };

{
  const good = withCrc(compactBody(base));
  const flipped = Buffer.from(good);
  flipped[1] ^= 0x01; // the flag byte: the CRC is tested first
  refuse('flagByteChanged', flipped, '邀请码校验失败，请重新复制');
  const tail = Buffer.from(good);
  tail[tail.length - 1] ^= 0x80;
  refuse('crcChanged', tail, '邀请码校验失败，请重新复制');
  refuse('truncated', withCrc(compactBody(base).subarray(0, 102)), '邀请码不完整');
}
refuse('extraByteBeforeCrc', withCrc(compactBody(base, { extra: Buffer.from([0x00]) })), '邀请码包含多余内容');
refuse('flagTwo', withCrc(compactBody(base, { flag: 2 })), '邀请码版本无效');
{
  // protocolVersion written as 0x80 0x00: zero in two bytes.
  const body = compactBody(base);
  const redundant = Buffer.concat([body.subarray(0, 2), Buffer.from([0x80, 0x00]), body.subarray(3)]);
  refuse('redundantVarintZero', withCrc(redundant), '邀请码数值无效');
  // expiresAt of nine varint bytes.
  const nine = Buffer.concat([
    body.subarray(0, 6),
    Buffer.from([0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01]),
    body.subarray(6 + varint(base.expiresAt).length),
  ]);
  refuse('nineByteVarint', withCrc(nine), '邀请码数值无效');
  // expiresAt of 2^53.
  const big = Buffer.concat([body.subarray(0, 6), varint(2n ** 53n), body.subarray(6 + varint(base.expiresAt).length)]);
  refuse('varintAboveSafeInteger', withCrc(big), '邀请码数值无效');
}
{
  const body = compactBody(explicitInv);
  const addressLength = Buffer.byteLength(explicitInv.server);
  const fields = body.subarray(0, body.length - addressLength - 1);
  refuse('addressLengthZero', withCrc(Buffer.concat([fields, varint(0)])), '服务地址无效');
  const long = Buffer.alloc(2049, 0x61);
  refuse('addressTooLong', withCrc(Buffer.concat([fields, varint(long.length), long])), '服务地址无效');
  refuse('addressCut', withCrc(Buffer.concat([fields, varint(addressLength + 5), Buffer.from(explicitInv.server)])),
         '邀请码不完整');
}
refuse('protocolVersionThree', withCrc(compactBody({ ...base, protocolVersion: 3 })), '邀请码安全版本无效');
refuse('keyEpochZero', withCrc(compactBody({ ...base, keyEpoch: 0 })), '邀请码安全版本无效');
refuse('expired', withCrc(compactBody({ ...base, expiresAt: NOW_MS })), '邀请码已过期');
{
  // Not a version-4 UUID once written as text.
  const inv = { ...base, groupId: '0d9f3c1e-7a2b-1c5d-8e6f-9a0b1c2d3e4f' };
  refuse('groupIdNotVersion4', withCrc(compactBody(inv)), '邀请码标识无效');
}
refuse('jsonVersion2LowPrivacyEpoch', Buffer.from(jsonText({ ...base, privacyEpoch: 1 })), '邀请码安全版本无效');
refuse('jsonWithoutExpiry', Buffer.from(jsonText(base).replace(/,"expiresAt":\d+/, '')), '邀请码密钥无效');

console.log(JSON.stringify({ defaultServer: DEFAULT_SERVER, nowMs: NOW_MS, valid, invalid }, null, 2));
