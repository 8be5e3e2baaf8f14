'use strict';
// The group signalling sockets: at most one per (group, device), the peers list on every
// change, relaying of "signal" frames between connected members, and the server frames the
// relay or a test sends.

const { WebSocketServer } = require('ws');
const { parseStrictJson, isPlainObject, isJsonInt } = require('./strict_json');
const { keySetError } = require('./validate');

const MAX_FRAME_CHARS = 65536;

function signalError(signal) {
  if (!isPlainObject(signal)) return 'signal is not an object';
  if (signal.kind === 'offer' || signal.kind === 'answer') {
    const keys = keySetError(signal, ['kind', 'sdp']);
    if (keys) return `signal: ${keys}`;
    return typeof signal.sdp === 'string' ? null : 'signal sdp is not text';
  }
  if (signal.kind === 'candidate') {
    const keys = keySetError(signal, ['kind', 'candidate', 'sdpMid', 'sdpMLineIndex']);
    if (keys) return `signal: ${keys}`;
    if (typeof signal.candidate !== 'string') return 'candidate is not text';
    if (signal.sdpMid !== null && typeof signal.sdpMid !== 'string') return 'sdpMid is not text or null';
    if (signal.sdpMLineIndex !== null && !isJsonInt(signal.sdpMLineIndex)) return 'sdpMLineIndex is not an integer or null';
    return null;
  }
  return `unknown signal kind ${JSON.stringify(signal.kind)}`;
}

class SocketHub {
  constructor(relay) {
    this.relay = relay;
    // ws reads UTF-8 bytes; a frame of 65,536 characters can take up to three bytes each.
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_CHARS * 3 + 1024 });
    this.groups = new Map(); // groupId -> Map(deviceId -> connection)
    this.timer = setInterval(() => this.checkTickets(), 1000);
    this.timer.unref();
  }

  connections(groupId) {
    return [...(this.groups.get(groupId) || new Map()).values()];
  }

  all() {
    return [...this.groups.values()].flatMap((m) => [...m.values()]);
  }

  // Called after the upgrade request was verified.
  accept(req, socket, head, conn) {
    this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(ws, conn));
  }

  attach(ws, conn) {
    conn.ws = ws;
    conn.halfOpen = false;
    conn.toldExpired = false;
    let members = this.groups.get(conn.groupId);
    if (!members) {
      members = new Map();
      this.groups.set(conn.groupId, members);
    }
    const old = members.get(conn.deviceId);
    members.set(conn.deviceId, conn);
    if (old) {
      this.relay.log.add({ kind: 'socket', event: 'replaced', groupId: conn.groupId, deviceId: conn.deviceId });
      old.ws.close(4000, 'replaced');
    }
    this.relay.log.add({ kind: 'socket', event: 'open', groupId: conn.groupId, deviceId: conn.deviceId });
    ws.on('message', (data, isBinary) => this.onFrame(conn, data, isBinary));
    ws.on('error', () => {});
    ws.on('close', (code) => {
      this.relay.log.add({ kind: 'socket', event: 'close', groupId: conn.groupId, deviceId: conn.deviceId, code });
      const current = this.groups.get(conn.groupId);
      if (current && current.get(conn.deviceId) === conn) {
        current.delete(conn.deviceId);
        if (current.size === 0) this.groups.delete(conn.groupId);
        this.sendPeers(conn.groupId);
      }
    });
    this.sendPeers(conn.groupId);
  }

  sendPeers(groupId) {
    const peers = this.connections(groupId).map((c) => c.deviceId);
    for (const c of this.connections(groupId)) this.send(c, { type: 'peers', peers });
  }

  broadcast(groupId, frame) {
    for (const c of this.connections(groupId)) this.send(c, frame);
  }

  // Sends a frame object, or a raw text as it stands (control API).
  send(conn, frame) {
    const text = typeof frame === 'string' ? frame : JSON.stringify(frame);
    const type = typeof frame === 'string' ? 'raw' : frame.type;
    if (conn.halfOpen || conn.ws.readyState !== conn.ws.OPEN) {
      this.relay.log.add({ kind: 'frame-out', groupId: conn.groupId, deviceId: conn.deviceId, type, outcome: 'not_sent' });
      return false;
    }
    conn.ws.send(text);
    this.relay.log.add({ kind: 'frame-out', groupId: conn.groupId, deviceId: conn.deviceId, type, size: text.length, outcome: 'sent' });
    return true;
  }

  onFrame(conn, data, isBinary) {
    const entry = { kind: 'frame-in', groupId: conn.groupId, deviceId: conn.deviceId };
    const refuse = (note) => this.relay.log.add({ ...entry, outcome: 'refused', notes: [note] });
    if (isBinary) return refuse('binary_frame');
    const text = data.toString('utf8');
    entry.size = text.length;
    if (text.length > MAX_FRAME_CHARS) return refuse('frame_too_large');
    let frame;
    try {
      frame = parseStrictJson(text);
    } catch {
      return refuse('frame_not_json');
    }
    if (!isPlainObject(frame)) return refuse('frame_not_object');
    entry.type = frame.type;
    if (frame.type !== 'signal') return refuse('unknown_frame_type');
    const keys = keySetError(frame, ['type', 'to', 'signal']);
    if (keys) return refuse(`bad_signal_frame: ${keys}`);
    const bad = signalError(frame.signal);
    if (bad) return refuse(`bad_signal: ${bad}`);
    entry.to = frame.to;
    if (frame.to === conn.deviceId) return refuse('signal_to_self');
    const target = (this.groups.get(conn.groupId) || new Map()).get(frame.to);
    if (!target || typeof frame.to !== 'string') return refuse('signal_to_unconnected');
    // The sender is the socket's authenticated device, never a field of the frame.
    const out = JSON.stringify({ type: 'signal', from: conn.deviceId, signal: frame.signal });
    if (out.length > MAX_FRAME_CHARS) return refuse('forwarded_frame_too_large');
    const fault = this.relay.faults.take('signal', undefined, { deviceId: conn.deviceId, groupId: conn.groupId });
    if (fault && fault.drop) return this.relay.log.add({ ...entry, outcome: 'dropped', fault: fault.id });
    const deliver = () => {
      if (target.ws.readyState !== target.ws.OPEN || target.halfOpen) return;
      target.ws.send(out);
      this.relay.log.add({ kind: 'frame-out', groupId: conn.groupId, deviceId: frame.to, type: 'signal', from: conn.deviceId, size: out.length, outcome: 'sent' });
    };
    this.relay.log.add({ ...entry, outcome: 'relayed', ...(fault ? { fault: fault.id } : {}) });
    if (fault && fault.delayMs) setTimeout(deliver, fault.delayMs).unref();
    else deliver();
    return undefined;
  }

  // A socket whose ticket ran out without a renewal is told so once.
  checkTickets() {
    const now = this.relay.now();
    for (const c of this.all()) {
      if (c.toldExpired || c.halfOpen) continue;
      const t = this.relay.ticketFor(c.groupId, c.deviceId);
      if (!t || t.expiresAtReal <= now) {
        c.toldExpired = true;
        this.send(c, { type: 'participation_expired' });
      }
    }
  }

  // Sockets that match the selector (group and/or device; all when both are absent).
  select({ groupId, deviceId } = {}) {
    return this.all().filter((c) => (!groupId || c.groupId === groupId) && (!deviceId || c.deviceId === deviceId));
  }

  close(conn, code = 1000, reason = '') {
    if (conn.halfOpen) conn.ws.terminate();
    else conn.ws.close(code, reason);
  }

  // The relay stops reading and writing but keeps the TCP connection: pings go unanswered.
  halfOpen(conn) {
    conn.halfOpen = true;
    if (conn.ws._socket) conn.ws._socket.pause();
  }

  shutdown() {
    clearInterval(this.timer);
    for (const c of this.all()) c.ws.terminate();
    this.wss.close();
  }
}

module.exports = { SocketHub, MAX_FRAME_CHARS };
