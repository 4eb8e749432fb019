// SPDX-License-Identifier: MIT
// zorv - devices on a multicast message bus, for Node.js.
//
// The addon runs the library itself (libzorv.so.0): every message is read,
// checked and verified, built and signed by it; this file only gives it the
// shape of a Node.js module (an EventEmitter for the bus, a Promise for a
// discovery, errors with the library's codes).
'use strict';
const { EventEmitter } = require('node:events');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// ZORV_ADDON names an addon built elsewhere (the project's build tree).
const native = require(process.env.ZORV_ADDON ? path.resolve(process.env.ZORV_ADDON) :
  path.join(__dirname, '..', 'build', 'Release', 'zorv.node'));

// What the addon receives becomes these objects: literals of one shape
// each, made here because JavaScript makes them faster than Node-API can.
// The bodies and targets come as the verified JSON text, for JSON.parse.
const REWRITTEN = 1;
const INCOMPLETE = 2;
native.setFactories(
  (version, source, devType, msgType, action, cipher, signature, targetsText, bodyText,
    timestamp, address, port, family, length, flags, concerns, answered, answerError) => ({
    accepted: true,
    version,
    source,
    devType,
    msgType,
    action,
    cipher,
    signature,
    // A rewrite that did not fit lost the targets and body: never the case
    // with the room that the bus reads into, but said rather than guessed.
    targets: flags & INCOMPLETE ? null : targetsText === null ? [] : JSON.parse(targetsText),
    body: bodyText === undefined ? undefined : JSON.parse(bodyText),
    timestamp,
    sender: address === undefined ? undefined : { address, port, family },
    length,
    rewritten: (flags & REWRITTEN) !== 0,
    incomplete: (flags & INCOMPLETE) !== 0,
    concerns: concerns === undefined ? [] : concerns,
    answered,
    answerError,
  }),
  (code, name, reason, errno, address, port, family, length, claimedSource) => ({
    accepted: false,
    code,
    name,
    reason,
    errno,
    sender: address === undefined ? undefined : { address, port, family },
    length,
    claimedSource,
  })
);

const DEFAULT_GROUP = '239.255.77.77';
const DEFAULT_PORT = 7477;
const KEY_LEN = 32;
const ADDR_LEN = native.ADDR_LEN;
// The alive notifications of a device announce twice this many seconds.
const DEFAULT_ALIVEMAX = 30;
// A key file holds at most this many bytes (64 hex digits and a newline).
const KEY_FILE_MAX = 4096;

const Cipher = Object.freeze({ NONE: native.CIPHER_NONE, HMAC_SHA256: native.CIPHER_HMAC_SHA256 });
const CIPHER_CODES = { none: Cipher.NONE, 'hmac-sha256': Cipher.HMAC_SHA256 };

// The refusal codes of the library (enum Zorv_refusal), by name.
const Refusal = Object.freeze({
  RECEIVE: 1,
  JSON: 2,
  STRUCTURE: 3,
  VERSION: 4,
  SOURCE: 5,
  CIPHER: 6,
  NO_KEY: 7,
  SIGNATURE: 8,
  REPLAY: 9,
});

/** A failure of the library, with its code (enum Zorv_err), the code's
 * name, the system's errno and the library's log lines of the call. */
class ZorvError extends Error {
  constructor(message, code, codeName, errno, log) {
    super(message);
    this.name = 'ZorvError';
    this.code = code;
    this.codeName = codeName;
    this.errno = errno;
    this.log = log;
  }
}

// The addon's errors of the library become ZorvErrors; TypeErrors stay.
function rethrow(e) {
  if (e && typeof e.codeName === 'string' && !(e instanceof ZorvError))
    throw new ZorvError(e.message, e.code, e.codeName, e.errno, e.log);
  throw e;
}

function checkInteger(value, what, min, max) {
  if (!Number.isInteger(value) || value < min || value > max)
    throw new RangeError(`${what} must be an integer from ${min} to ${max}`);
  return value;
}

/** A 32-byte key from a Buffer or 64 hex digits. */
function toKey(key) {
  if (typeof key === 'string') {
    if (!/^[0-9a-fA-F]{64}$/.test(key)) throw new TypeError('a key in text is 64 hex digits');
    return Buffer.from(key, 'hex');
  }
  if (key instanceof Uint8Array && key.length === KEY_LEN) return Buffer.from(key);
  throw new TypeError(`a key is ${KEY_LEN} bytes or 64 hex digits`);
}

/** The key in a key file: 64 hex digits with an optional trailing newline. */
function readKeyFile(file) {
  const fd = fs.openSync(file, 'r');
  let text;
  try {
    const buf = Buffer.alloc(KEY_FILE_MAX + 1);
    const n = fs.readSync(fd, buf, 0, buf.length, 0);
    if (n > KEY_FILE_MAX) throw new TypeError(`${file}: not a key file (too long)`);
    text = buf.subarray(0, n).toString('latin1');
  } finally {
    fs.closeSync(fd);
  }
  const digits = text.replace(/\r?\n$/, '');
  if (!/^[0-9a-fA-F]{64}$/.test(digits))
    throw new TypeError(`${file}: a key file holds 64 hex digits and an optional newline`);
  return Buffer.from(digits, 'hex');
}

/** The 32-byte bus key of a pass phrase (PBKDF2-HMAC-SHA256), as every
 * node of the bus derives it. */
function deriveKey(passphrase) {
  if (typeof passphrase !== 'string' || passphrase === '')
    throw new TypeError('the pass phrase must be a non-empty string');
  return native.deriveKey(passphrase);
}

// The bus keys of the options: key, keys, keyFile, passphrase (the first
// signs; each verifies, so that [new, old] takes both during a change).
function busKeys(options) {
  const keys = [];
  if (options.key !== undefined && options.key !== null) keys.push(toKey(options.key));
  for (const k of options.keys || []) keys.push(toKey(k));
  if (options.keyFile) keys.push(readKeyFile(options.keyFile));
  if (options.passphrase) keys.push(deriveKey(options.passphrase));
  return keys;
}

/** The device that a program speaks for. It emits 'message' for every
 * message that concerns it while a bus serves it. */
class Device extends EventEmitter {
  constructor(options) {
    super();
    const o = typeof options === 'string' ? { devType: options } : { ...(options || {}) };
    if (typeof o.devType !== 'string' || o.devType === '')
      throw new TypeError('devType must be a non-empty string');
    const addr = o.addr === undefined || o.addr === null || o.addr === '' ? crypto.randomUUID() : o.addr;
    if (typeof addr !== 'string' || Buffer.byteLength(addr) !== ADDR_LEN)
      throw new TypeError(`addr must be a ${ADDR_LEN}-byte address`);
    let cipher = 0; // after the bus: signed on a bus with a key
    if (o.cipher !== undefined && o.cipher !== null && o.cipher !== 'auto') {
      cipher = typeof o.cipher === 'string' ? CIPHER_CODES[o.cipher] : o.cipher;
      if (cipher !== Cipher.NONE && cipher !== Cipher.HMAC_SHA256)
        throw new TypeError('cipher must be "none", "hmac-sha256" or "auto"');
    }
    const alivemax = o.alivemax === undefined ? DEFAULT_ALIVEMAX : o.alivemax;
    checkInteger(alivemax, 'alivemax', 0, 0xffffffff);
    const timestampAge = o.timestampAge === undefined ? -1 : o.timestampAge;
    if (timestampAge !== -1) checkInteger(timestampAge, 'timestampAge', 0, Number.MAX_SAFE_INTEGER);
    this.addr = addr;
    this.devType = o.devType;
    this.alivemax = alivemax;
    for (const k of ['vendorId', 'productId', 'version', 'parent', 'url']) this[k] = o[k];
    this.unsupportedMethods = o.unsupportedMethods;
    this.unsupportedNotifications = o.unsupportedNotifications;
    Object.defineProperty(this, '_native', {
      value: new native.NativeDevice({ ...o, addr, alivemax, cipher, timestampAge }),
    });
  }
}

function targetList(targets) {
  if (targets === undefined || targets === null) return null;
  return typeof targets === 'string' ? [targets] : targets;
}

/** One joined bus. Emits 'message' for every accepted message, 'refused'
 * for every refused datagram (with its code), and 'close'. */
class Bus extends EventEmitter {
  /** Joins a bus: the same as new Bus(options). */
  static join(options) {
    return new Bus(options);
  }

  constructor(options = {}) {
    super();
    const port = options.port === undefined ? DEFAULT_PORT : options.port;
    if (typeof port === 'number') checkInteger(port, 'port', 0, 65535);
    else if (typeof port !== 'string') throw new TypeError('port must be a number or a string');
    const hops = options.hops === undefined ? 1 : checkInteger(options.hops, 'hops', 0, 255);
    const keys = busKeys(options);
    const group = options.group || DEFAULT_GROUP;
    try {
      this._native = new native.NativeBus(
        {
          group,
          port: String(port),
          ifname: options.interface || undefined,
          hops,
          loop: options.loop === undefined ? true : Boolean(options.loop),
          keys,
        },
        (batch) => this._deliver(batch)
      );
    } catch (e) {
      rethrow(e);
    }
    this.signed = keys.length > 0;
    this._served = new Map();
    this._closed = false;
    this._native.start();
  }

  _deliver(batch) {
    for (const m of batch) {
      if (!m.accepted) {
        this.emit('refused', m);
        continue;
      }
      this.emit('message', m);
      for (const addr of m.concerns) {
        const device = this._served.get(addr);
        if (device) device.emit('message', m, this);
      }
    }
  }

  /** The group and port joined: {address, port, family}. */
  get group() {
    return this._native.group();
  }

  get closed() {
    return this._closed;
  }

  /** Sends one message from device: body (any JSON value; undefined for
   * none) goes through JSON.stringify, targets are addresses (none: every
   * device). Throws a ZorvError when the library or the system refuses. */
  send(device, msgType, action, body, targets) {
    const text = body === undefined ? null : JSON.stringify(body);
    this.sendText(device, msgType, action, text === undefined ? null : text, targets);
  }

  /** As send, with the body as JSON text (null: none), sent as it is; the
   * library refuses a text that is not one RFC 8259 value (code BODY). */
  sendText(device, msgType, action, text, targets) {
    try {
      this._native.send(device._native, msgType, action, text, targetList(targets));
    } catch (e) {
      rethrow(e);
    }
  }

  /** A reply from device to the source of request, with its action unless
   * one is given. */
  reply(device, request, body, action) {
    this.send(device, 'reply', action || request.action, body, [request.source]);
  }

  /** The alive notification of device. */
  announce(device) {
    this._call('announce', device._native);
  }

  /** The goodbye of device: every listener takes it off at once. */
  goodbye(device) {
    this._call('goodbye', device._native);
  }

  /** The library's standard reply for action ("getDescription", ...) to
   * target (every device when it is absent). */
  standardReply(device, action, target) {
    this._call('reply', device._native, action, target === undefined ? null : target);
  }

  _call(method, ...args) {
    try {
      return this._native[method](...args);
    } catch (e) {
      return rethrow(e);
    }
  }

  /** Makes the bus speak for device: it announces it (unless
   * {announce: false}), answers its standard requests as the library does
   * (an is-alive query within its window) and emits 'message' on the
   * device for every other message that concerns it. */
  serve(device, options = {}) {
    if (!(device instanceof Device)) throw new TypeError('not a zorv Device');
    if (this._served.has(device.addr)) return device;
    this._call('serve', device._native);
    this._served.set(device.addr, device);
    if (options.announce !== false) this.announce(device);
    return device;
  }

  /** Stops serving device, with its goodbye (unless {goodbye: false}). */
  unserve(device, options = {}) {
    if (this._served.get(device.addr) !== device) return;
    this._served.delete(device.addr);
    this._native.unserve(device._native);
    if (options.goodbye !== false) this.goodbye(device);
  }

  /** Leaves the bus, with the goodbye of every device it serves. */
  close() {
    if (this._closed) return;
    for (const device of this._served.values()) {
      try {
        this.goodbye(device);
      } catch {
        // Leaving goes on: a goodbye that cannot be sent changes nothing
        // for the other devices, and the alive timeout ends it anyway.
      }
    }
    this._served.clear();
    this._native.close();
    this._closed = true;
    this.emit('close');
  }

  /** Whether the bus keeps the process running (it does, as a server). */
  ref() {
    this._native.setRef(true);
    return this;
  }

  unref() {
    this._native.setRef(false);
    return this;
  }

  /**
   * Asks who is there: an is-alive query (for devTypes, or every type)
   * that asks for descriptions in the answers, then the description of
   * each device whose answer came without one (devices before 0.4). Resolves after timeout milliseconds,
   * or as soon as expect devices are described, with
   * [{addr, devType, timeout, sender, description}].
   */
  discover(options = {}) {
    const timeout = options.timeout === undefined ? 2000 : options.timeout;
    checkInteger(timeout, 'timeout', 0, 2 ** 31 - 1);
    const devTypes = options.devTypes;
    const describe = options.describe !== false;
    const expect = options.expect;
    const me = options.as || new Device({ devType: 'zorv.discover' });
    // The devices that the query concerns, by the library's own rule: an
    // alive notification that comes meanwhile from another type is not an
    // answer to it.
    const queryText = JSON.stringify(devTypes ? { devTypes } : {});
    const asked = (devType) => native.devTypeAsked(queryText, devType);
    const found = new Map();
    return new Promise((resolve, reject) => {
      const timers = [];
      const finish = (error) => {
        for (const t of timers) clearTimeout(t);
        this.off('message', onMessage);
        this.off('close', finish);
        if (error instanceof Error) reject(error);
        else resolve([...found.values()]);
      };
      const complete = () =>
        expect !== undefined &&
        [...found.values()].filter((d) => !describe || d.description !== undefined).length >= expect;
      const describeDevice = (addr) => this.send(me, 'request', 'getDescription', undefined, [addr]);
      const onMessage = (m) => {
        if (m.source === me.addr) return;
        if (m.msgType === 'notify' && m.action === 'alive') {
          const t = m.body && typeof m.body.timeout === 'number' ? m.body.timeout : undefined;
          if (t === 0) found.delete(m.source); // a goodbye
          else if (!found.has(m.source) && asked(m.devType)) {
            const carried = describedIn(m.body);
            found.set(m.source, {
              addr: m.source,
              devType: m.devType,
              timeout: t,
              sender: m.sender,
              description: describe ? carried : undefined,
            });
            if (describe && carried === undefined) describeDevice(m.source);
          } else if (describe && found.has(m.source) && found.get(m.source).description === undefined) {
            found.get(m.source).description = describedIn(m.body);
          }
        } else if (m.msgType === 'reply' && m.action === 'getDescription' && found.has(m.source)) {
          found.get(m.source).description = m.body || {};
        }
        if (complete()) finish();
      };
      const query = (known) => {
        const body = {};
        // Devices that know "describe" answer with their description;
        // older ones ignore it and are asked with getDescription.
        if (describe) body.describe = true;
        if (devTypes) body.devTypes = devTypes;
        if (known.length > 0) body.known = known;
        this.send(me, 'request', 'isAlive', body);
      };
      try {
        this.on('message', onMessage);
        this.once('close', finish);
        query([]);
        // One more round halfway, for what a lost datagram kept away: the
        // devices already heard stay quiet, those undescribed are asked again.
        timers.push(
          setTimeout(() => {
            try {
              query([...found.keys()].slice(0, 64));
              if (describe)
                for (const d of found.values()) if (d.description === undefined) describeDevice(d.addr);
            } catch (e) {
              finish(e);
            }
          }, timeout / 2)
        );
        timers.push(setTimeout(finish, timeout));
      } catch (e) {
        finish(e);
      }
    });
  }
}

/** The description that an alive answer's body carries, when it does. */
function describedIn(body) {
  const d = body && body.description;
  return d && typeof d === 'object' && !Array.isArray(d) ? d : undefined;
}

/** Joins the bus of options, discovers (as Bus#discover) and leaves. */
async function discover(options = {}) {
  const bus = new Bus(options);
  try {
    return await bus.discover(options);
  } finally {
    bus.close();
  }
}

module.exports = {
  Bus,
  Device,
  ZorvError,
  Cipher,
  Refusal,
  KEY_LEN,
  ADDR_LEN,
  DEFAULT_GROUP,
  DEFAULT_PORT,
  deriveKey,
  readKeyFile,
  discover,
  version: native.version,
  errorText: native.errorText,
  refusalText: native.refusalText,
};
