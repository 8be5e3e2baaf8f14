'use strict';
// The request and frame log that tests read through the control API: one entry per HTTP
// request, socket upgrade and socket frame, with the verification outcome and any client-fault
// notes, so a test can assert behaviour (nonce reuse, ack order, registration first, …).

const fs = require('node:fs');

class RequestLog {
  constructor({ limit = 20000, filePath = null } = {}) {
    this.limit = limit;
    this.entries = [];
    this.nextId = 1;
    this.stream = filePath ? fs.createWriteStream(filePath, { flags: 'a' }) : null;
  }

  add(entry) {
    const full = { id: this.nextId++, at: Date.now(), ...entry };
    this.entries.push(full);
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    if (this.stream) this.stream.write(`${JSON.stringify(full)}\n`);
    return full;
  }

  since(id = 0) {
    return this.entries.filter((e) => e.id > id);
  }

  clear() {
    this.entries = [];
  }

  close() {
    if (this.stream) this.stream.end();
  }
}

module.exports = { RequestLog };
