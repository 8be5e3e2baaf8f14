'use strict';
// The relay's state: devices, groups with their members, invitations, wrapped keys, messages
// and rotations, media objects and the published policy. Everything lives in memory; with a
// file it is loaded at start and written back (atomically, shortly after each change).

const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_POLICY = { minClientBuild: 7, protocolVersion: 2, privacyEpoch: 2, policyRevision: 1, validityMs: 600000 };

function emptyState() {
  return { devices: {}, groups: {}, media: {}, policy: { ...DEFAULT_POLICY } };
}

class Store {
  constructor(filePath) {
    this.filePath = filePath || null;
    this.state = emptyState();
    this.messageIndex = new Map(); // groupId -> Map(messageId -> message record)
    this.saveTimer = null;
    if (this.filePath && fs.existsSync(this.filePath)) {
      const loaded = JSON.parse(fs.readFileSync(this.filePath, 'utf8'));
      this.state = { ...emptyState(), ...loaded };
      this.state.policy = { ...DEFAULT_POLICY, ...(loaded.policy || {}) };
    }
    for (const g of Object.values(this.state.groups)) this.indexGroup(g);
  }

  indexGroup(group) {
    const index = new Map();
    for (const m of group.messages) index.set(m.envelope.messageId, m);
    this.messageIndex.set(group.groupId, index);
  }

  get policy() {
    return this.state.policy;
  }

  device(deviceId) {
    return this.state.devices[deviceId] || null;
  }

  group(groupId) {
    return Object.hasOwn(this.state.groups, groupId) ? this.state.groups[groupId] : null;
  }

  addGroup(group) {
    this.state.groups[group.groupId] = group;
    this.indexGroup(group);
  }

  member(group, deviceId) {
    return group.members.find((m) => m.deviceId === deviceId) || null;
  }

  groupsOf(deviceId) {
    return Object.values(this.state.groups).filter((g) => this.member(g, deviceId));
  }

  message(groupId, messageId) {
    const index = this.messageIndex.get(groupId);
    return (index && index.get(messageId)) || null;
  }

  addMessage(group, record) {
    group.messages.push(record);
    group.lastSeq = record.seq;
    this.messageIndex.get(group.groupId).set(record.envelope.messageId, record);
  }

  mediaOf(groupId) {
    if (!Object.hasOwn(this.state.media, groupId)) this.state.media[groupId] = {};
    return this.state.media[groupId];
  }

  changed() {
    if (!this.filePath || this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, 50);
  }

  saveNow() {
    if (!this.filePath) return;
    if (this.saveTimer) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
    }
    const tmp = `${this.filePath}.${process.pid}.tmp`;
    fs.mkdirSync(path.dirname(this.filePath), { recursive: true });
    fs.writeFileSync(tmp, JSON.stringify(this.state), { mode: 0o600 });
    fs.renameSync(tmp, this.filePath);
  }
}

module.exports = { Store, DEFAULT_POLICY };
