'use strict';
// Faults a test installs per route through the control API. A rule applies to the next
// `count` matching requests (every one when count is absent) and then removes itself. A rule
// may be narrowed to one requesting device and/or one group, so tests sharing one relay do not
// disturb each other.

const ROUTES = new Set([
  'health',
  'client-policy',
  'ice',
  'devices',
  'groups.list',
  'groups.create',
  'group.get',
  'join',
  'invites.create',
  'invites.delete',
  'keys.get',
  'keys.post',
  'rekey',
  'participation',
  'messages.get',
  'messages.post',
  'ack',
  'media.put',
  'media.get',
  'socket',
  'signal',
]);

const KINDS = {
  malformedPage: ['badEnvelope', 'unknownSender', 'cursorRegression', 'hasMoreNoProgress'],
  uploadEcho: ['v', 'mediaId', 'size', 'sha256'],
  signedForm: ['extraKey', 'paddedSignature', 'paddedPayload', 'payloadExtraKey', 'badSignature'],
};

const FIELDS = new Set([
  'route',
  'method',
  'deviceId',
  'groupId',
  'count',
  'status',
  'error',
  'body',
  'rawBody',
  'delayMs',
  'oversizeBytes',
  'dropReply',
  'malformedPage',
  'uploadEcho',
  'signedForm',
  'drop',
]);

class Faults {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  // Returns an English reason when the rule is not understood.
  add(rule) {
    if (rule === null || typeof rule !== 'object' || Array.isArray(rule)) return 'a fault must be an object';
    for (const k of Object.keys(rule)) if (!FIELDS.has(k)) return `unknown fault field ${k}`;
    if (!ROUTES.has(rule.route)) return `unknown route ${rule.route}; one of ${[...ROUTES].join(', ')}`;
    for (const [field, allowed] of Object.entries(KINDS)) {
      if (rule[field] !== undefined && !allowed.includes(rule[field])) return `${field} must be one of ${allowed.join(', ')}`;
    }
    if (rule.status !== undefined && !(Number.isInteger(rule.status) && rule.status >= 200 && rule.status <= 599)) {
      return 'status must be 200..599';
    }
    for (const k of ['deviceId', 'groupId', 'method']) {
      if (rule[k] !== undefined && typeof rule[k] !== 'string') return `${k} must be text`;
    }
    if (rule.count !== undefined && !(Number.isInteger(rule.count) && rule.count >= 1)) return 'count must be a positive integer';
    const stored = { id: this.nextId++, ...rule };
    this.rules.push(stored);
    return null;
  }

  // who: { deviceId, groupId } of the request, either may be absent.
  take(route, method, who = {}) {
    const i = this.rules.findIndex(
      (r) =>
        r.route === route &&
        (!r.method || r.method === method) &&
        (!r.deviceId || r.deviceId === who.deviceId) &&
        (!r.groupId || r.groupId === who.groupId),
    );
    if (i < 0) return null;
    const rule = this.rules[i];
    for (const k of ['deviceId', 'groupId', 'method']) {
      if (rule[k] !== undefined && typeof rule[k] !== 'string') return `${k} must be text`;
    }
    if (rule.count !== undefined) {
      rule.count -= 1;
      if (rule.count <= 0) this.rules.splice(i, 1);
    }
    return rule;
  }

  clear() {
    this.rules = [];
  }
}

module.exports = { Faults, ROUTES };
