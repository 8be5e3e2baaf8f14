'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const tls = require('node:tls');

const { startRelay, TestDevice, httpsRequest, groupWith } = require('./support/harness');

test('malformed input gets a JSON error with a code and a Chinese message', async (t) => {
  const env = await startRelay();
  t.after(() => env.close());
  const device = new TestDevice(env);
  const { groupId } = await groupWith(env, device);
  const msgs = `/v1/groups/${groupId}/messages`;

  const cases = [
    ['not JSON', () => device.request('POST', '/v1/groups', '{"groupId":'), 400],
    ['JSON array', () => device.request('POST', '/v1/groups', '[]'), 400],
    ['repeated key', () => device.request('POST', `/v1/groups/${groupId}/ack`, '{"seq":0,"seq":1}'), 400],
    ['invalid UTF-8', () => device.request('POST', '/v1/ice', Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d])), 400],
    ['empty body on POST', () => device.request('POST', '/v1/ice', ''), 400],
    ['GET with a body', () => device.request('GET', '/v1/groups', '{}'), 400],
    ['query on a path without one', () => device.request('GET', '/v1/groups?x=1'), 400],
    ['page query with extra parameter', () => device.request('GET', `${msgs}?after=0&limit=100&x=1`), 400],
    ['page query repeated', () => device.request('GET', `${msgs}?after=0&after=1&limit=100`), 400],
    ['page cursor negative', () => device.request('GET', `${msgs}?after=-1&limit=100`), 400],
    ['unknown /v1 path', () => device.request('GET', '/v1/nothing'), 404],
    ['unknown group', () => device.request('GET', '/v1/groups/00000000-0000-4000-8000-000000000000'), 404],
    ['wrong method', () => device.request('PATCH', '/v1/groups'), 405],
    ['plain GET of the socket path', () => device.request('GET', `/v1/groups/${groupId}/socket`), 400],
    ['unknown top-level path', () => httpsRequest(env, { method: 'GET', target: '/index.html' }), 404],
    ['POST to health', () => httpsRequest(env, { method: 'POST', target: '/health' }), 405],
    ['body over 2 MiB', () => device.request('POST', '/v1/ice', `{"x":"${'a'.repeat(2 * 1024 * 1024)}"}`), 413],
  ];
  for (const [name, send, status] of cases) {
    await t.test(name, async () => {
      const r = await send();
      assert.equal(r.status, status, r.text);
      assert.match(r.headers['content-type'], /^application\/json/);
      assert.equal(typeof r.json.error.code, 'string');
      assert.match(r.json.error.message, /[\u4e00-\u9fff]/);
    });
  }

  await t.test('text that is not valid Unicode is refused in every field, and no member is served it', async () => {
    const before = await device.request('GET', '/v1/groups');
    const bodies = [
      `{"groupId":"${crypto.randomUUID()}","name":"读书\\ud800会"}`,
      `{"groupId":"${crypto.randomUUID()}","name":"读书会","\\udc00":1}`,
      `{"groupId":"${crypto.randomUUID()}\\udbff","name":"读书会"}`,
    ];
    for (const body of bodies) {
      const r = await device.request('POST', '/v1/groups', body);
      assert.equal(r.status, 400, body);
      assert.equal(r.json.error.code, 'bad_json', body);
    }
    // The same group with a well-formed name is accepted: only the surrogate was at fault.
    const fine = await device.request('POST', '/v1/groups', `{"groupId":"${crypto.randomUUID()}","name":"读书\\ud83d\\ude00会"}`);
    assert.equal(fine.status, 200, fine.text);
    const after = await device.request('GET', '/v1/groups');
    assert.equal(after.json.groups.length, before.json.groups.length + 1);
    assert.ok(after.json.groups.every((g) => g.name.isWellFormed()));
  });

  await t.test('a malformed HTTP request gets a JSON 400 and the relay keeps serving', async () => {
    const reply = await new Promise((resolve, reject) => {
      const s = tls.connect({ host: '127.0.0.1', port: env.port, ca: env.ca, servername: 'localhost' }, () => s.write('NONSENSE\r\n\r\n'));
      const chunks = [];
      s.on('data', (c) => chunks.push(c));
      s.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      s.on('error', reject);
    });
    assert.match(reply, /^HTTP\/1\.1 400/);
    assert.match(reply, /"code":"bad_request"/);
    const health = await httpsRequest(env, { method: 'GET', target: '/health' });
    assert.equal(health.status, 200);
  });
});
