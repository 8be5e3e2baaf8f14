'use strict';
// A JSON reader stricter than JSON.parse in the two ways that matter for catching client faults:
// a key repeated in one object is refused (JSON.parse silently keeps the last one), and a number
// written with a fraction or an exponent ("1.0", "1e3") comes back as a JsonReal instead of a
// plain number, so every integer check refuses it while serialisation writes it back as a number.

class JsonReal {
  constructor(text) {
    this.text = text;
    this.value = Number(text);
  }

  toJSON() {
    return this.value;
  }
}

class JsonSyntaxError extends Error {}

const MAX_DEPTH = 64;
const NUMBER = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;

function parseStrictJson(text) {
  let pos = 0;

  const fail = (what) => {
    throw new JsonSyntaxError(`${what} at offset ${pos}`);
  };
  const skipSpace = () => {
    while (pos < text.length) {
      const c = text.charCodeAt(pos);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) pos += 1;
      else break;
    }
  };

  const readString = () => {
    const start = pos;
    let p = pos + 1;
    for (;;) {
      const q = text.indexOf('"', p);
      if (q < 0) fail('unterminated string');
      let slashes = 0;
      for (let i = q - 1; i > start && text.charCodeAt(i) === 0x5c; i -= 1) slashes += 1;
      if (slashes % 2 === 1) {
        p = q + 1;
        continue;
      }
      pos = q + 1;
      let value;
      try {
        // JSON.parse checks the escapes and refuses raw control characters.
        value = JSON.parse(text.slice(start, pos));
      } catch {
        return fail('invalid string');
      }
      // An escaped lone surrogate ("\ud800") parses, but is no Unicode text: served on, it would
      // make every strict reader refuse the whole reply that carries it.
      if (!value.isWellFormed()) fail('text that is not valid Unicode');
      return value;
    }
  };

  const readValue = (depth) => {
    if (depth > MAX_DEPTH) fail('nesting too deep');
    skipSpace();
    const c = text[pos];
    if (c === '{') {
      pos += 1;
      const obj = {};
      const seen = new Set();
      skipSpace();
      if (text[pos] === '}') {
        pos += 1;
        return obj;
      }
      for (;;) {
        skipSpace();
        if (text[pos] !== '"') fail('expected a key');
        const key = readString();
        if (seen.has(key)) fail(`repeated key "${key}"`);
        seen.add(key);
        skipSpace();
        if (text[pos] !== ':') fail('expected ":"');
        pos += 1;
        const value = readValue(depth + 1);
        // defineProperty keeps a key such as "__proto__" an ordinary own entry.
        Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
        skipSpace();
        if (text[pos] === ',') {
          pos += 1;
          continue;
        }
        if (text[pos] === '}') {
          pos += 1;
          return obj;
        }
        fail('expected "," or "}"');
      }
    }
    if (c === '[') {
      pos += 1;
      const list = [];
      skipSpace();
      if (text[pos] === ']') {
        pos += 1;
        return list;
      }
      for (;;) {
        list.push(readValue(depth + 1));
        skipSpace();
        if (text[pos] === ',') {
          pos += 1;
          continue;
        }
        if (text[pos] === ']') {
          pos += 1;
          return list;
        }
        fail('expected "," or "]"');
      }
    }
    if (c === '"') return readString();
    if (text.startsWith('true', pos)) {
      pos += 4;
      return true;
    }
    if (text.startsWith('false', pos)) {
      pos += 5;
      return false;
    }
    if (text.startsWith('null', pos)) {
      pos += 4;
      return null;
    }
    NUMBER.lastIndex = pos;
    const m = NUMBER.exec(text);
    if (!m) fail('unexpected character');
    pos = NUMBER.lastIndex;
    if (m[1] !== undefined || m[2] !== undefined) return new JsonReal(m[0]);
    return Number(m[0]);
  };

  const value = readValue(0);
  skipSpace();
  if (pos !== text.length) fail('trailing text');
  return value;
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof JsonReal);
}

// A JSON integer (no fraction, no exponent) within lo..hi.
function isJsonInt(v, lo = 0, hi = Number.MAX_SAFE_INTEGER) {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= lo && v <= hi;
}

module.exports = { parseStrictJson, JsonReal, JsonSyntaxError, isPlainObject, isJsonInt };
