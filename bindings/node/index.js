'use strict';
// Drive USB relay boards from Node.js through libPurlane (Purlane.dll on
// Windows): the two-relay HID module and the HID relay boards with 1, 2, 4
// or 8 relays. The functions of purlane_modules.h are declared with koffi,
// so nothing is compiled at install time.
//
// Every call that waits on a module (listing, opening, switching, reading)
// runs on one of koffi's worker threads and returns a promise. The calls of
// one Module take turns, as the library wants one thread at a time per
// handle; two modules are driven in parallel.

const koffi = require('koffi');
const { setTimeout: sleep } = require('node:timers/promises');

const SERIAL_MAX = 62;
const PATH_MAX = 512;
const REPLY_TIMEOUT_MS = 1000;
const BUSY_TIMEOUT_MS = 2500;
const LIBRARY_VARIABLE = 'PURLANE_LIBRARY';
const RELAYS_MAX = 8;
const UINT_MAX = 0xffffffff;

// A duration as the purlane tool takes it: whole hours, minutes, seconds or
// milliseconds, or several of them from the largest unit down, each once.
const DURATION = /^(?:(\d+)h)?(?:(\d+)m(?!s))?(?:(\d+)s)?(?:(\d+)ms)?$/;
const DURATION_MAX_MS = 24 * 60 * 60 * 1000;
const DURATION_FORMS = "a number of seconds, or a duration such as '500ms', '2s', '5m', '1h' or '1m30s'";

/** Result codes of purlane_modules.h. */
const results = Object.freeze({
  OK: 0,
  NOT_FOUND: 1,
  PERMISSION: 2,
  BUSY: 3,
  TIMEOUT: 4,
  UNPLUGGED: 5,
  UNEXPECTED_REPLY: 6,
  NOT_IDENTIFIED: 7,
  INVALID_ARGUMENT: 8,
  AMBIGUOUS: 9,
  IO: 10,
  NO_MEMORY: 11,
  NOT_SUPPORTED: 12,
});

/** Kinds of board of purlane_modules.h (enum prl_kind). */
const kinds = Object.freeze({
  UNKNOWN: 0,
  PURLANE: 1,
  HID_RELAY: 2,
});

// ---------------------------------------------------------------- library

const ModuleInfoType = koffi.struct({
  path: koffi.array('char', PATH_MAX),
  serial: koffi.array('uint8_t', SERIAL_MAX),
  serial_length: 'uint8_t',
  version: 'uint8_t',
  identified: 'uint8_t',
  status: 'int',
});
const BoardInfoType = koffi.struct({
  module: ModuleInfoType,
  kind: 'int',
  relays: 'unsigned int',
});
// prl_module * as an opaque pointer (a BigInt in JavaScript).
const HandleType = koffi.pointer(koffi.opaque());

class LibraryNotFound extends Error {
  constructor(message, candidates) {
    super(message);
    this.name = 'LibraryNotFound';
    this.candidates = candidates;
  }
}

/** The names or files to load: PURLANE_LIBRARY alone when set, else the
 *  platform's library name, found by its loader's usual search. */
function libraryCandidates() {
  const named = process.env[LIBRARY_VARIABLE];
  if (named) return [named];
  if (process.platform === 'win32') return ['Purlane.dll'];
  if (process.platform === 'darwin') return ['libPurlane.1.dylib'];
  return ['libPurlane.so.1'];
}

let native = null;

function declare(lib, file) {
  const out = (type) => koffi.out(koffi.pointer(type));
  const table = {
    prl_list_modules: ['int', ['void *', 'size_t', out('size_t')]],
    prl_open_path: ['int', ['const char *', out(HandleType)]],
    prl_open_serial: ['int', ['void *', 'size_t', out(HandleType)]],
    prl_open_first: ['int', [out(HandleType)]],
    prl_close: ['void', [HandleType]],
    prl_module_path: ['const char *', [HandleType]],
    prl_set_relay: ['int', [HandleType, 'unsigned int', 'int']],
    prl_get_relay: ['int', [HandleType, 'unsigned int', out('int')]],
    prl_get_version: ['int', [HandleType, out('uint8_t')]],
    prl_get_serial: ['int', [HandleType, 'void *', 'size_t', out('size_t')]],
    prl_strerror: ['const char *', ['int']],
    // since 1.1: kinds of board, relay counts, result names
    prl_list_boards: ['int', ['void *', 'size_t', out('size_t')]],
    prl_module_kind: ['int', [HandleType]],
    prl_module_relays: ['unsigned int', [HandleType]],
    prl_kind_name: ['const char *', ['int']],
    prl_get_relays: ['int', [HandleType, out('unsigned int')]],
    prl_set_all: ['int', [HandleType, 'int']],
    prl_result_name: ['const char *', ['int']],
  };
  const fns = { file };
  for (const [name, [ret, args]] of Object.entries(table)) {
    try {
      fns[name] = lib.func(name, ret, args);
    } catch (e) {
      throw new LibraryNotFound(
        `${file} does not export ${name}: it is older than the module interface (purlane_modules.h) of libPurlane 1.1`,
        [file]);
    }
  }
  return fns;
}

/** The loaded library, loading it on first use. */
function library() {
  if (native) return native;
  const candidates = libraryCandidates();
  const failures = [];
  for (const candidate of candidates) {
    let lib;
    try {
      lib = koffi.load(candidate);
    } catch (e) {
      failures.push(`${candidate}: ${e.message}`);
      continue;
    }
    native = declare(lib, candidate);
    return native;
  }
  throw new LibraryNotFound(
    `cannot load the Purlane library (set ${LIBRARY_VARIABLE} to its file): ${failures.join('; ')}`,
    candidates);
}

/** Run a declared function on a worker thread. */
function callAsync(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

/** The library's text for a result code. */
function strerror(code) {
  const text = library().prl_strerror(code);
  return text == null ? `result ${code}` : text;
}

/** The library's stable name of a result code ('not-found', 'busy', ...,
 *  as the purlane tool's JSON gives it); 'unknown' for a code it does not
 *  know. */
function resultName(code) {
  return library().prl_result_name(code) ?? 'unknown';
}

/** The file or name the library was loaded from (loading it if needed). */
function libraryPath() {
  return library().file;
}

// ----------------------------------------------------------------- errors

/** A failed call: `code` is the library's result code, the message its
 *  text for it (prl_strerror), `name` the class of the reason. */
class PurlaneError extends Error {
  constructor(code, detail) {
    const c = code ?? new.target.code ?? 0;
    const text = strerror(c);
    super(detail ? `${text}: ${detail}` : text);
    this.name = new.target.name;
    this.code = c;
    if (detail) this.detail = detail;
  }

  /** The library's stable name of `code` (see resultName). */
  get resultName() {
    return resultName(this.code);
  }
}

class NotFound extends PurlaneError {
  static code = results.NOT_FOUND;
}
class PermissionDenied extends PurlaneError {
  static code = results.PERMISSION;
}
class Busy extends PurlaneError {
  static code = results.BUSY;
}
class Timeout extends PurlaneError {
  static code = results.TIMEOUT;
}
class Unplugged extends PurlaneError {
  static code = results.UNPLUGGED;
}
class UnexpectedReply extends PurlaneError {
  static code = results.UNEXPECTED_REPLY;
}
class NotIdentified extends PurlaneError {
  static code = results.NOT_IDENTIFIED;
}
class InvalidArgument extends PurlaneError {
  static code = results.INVALID_ARGUMENT;
}
class Ambiguous extends PurlaneError {
  static code = results.AMBIGUOUS;
}
/** open() without a serial number or path found several modules and would
 *  not guess which one to switch; `modules` lists them (as listModules). */
class SeveralModules extends Ambiguous {
  constructor(modules, detail) {
    super(results.AMBIGUOUS, detail);
    // the library's text is about a shared serial number: this says more
    this.message = detail;
    this.modules = modules;
  }
}
class IOFailure extends PurlaneError {
  static code = results.IO;
}
class OutOfMemory extends PurlaneError {
  static code = results.NO_MEMORY;
}
/** This kind of board has no such command (a HID relay board has no
 *  firmware version). */
class NotSupported extends PurlaneError {
  static code = results.NOT_SUPPORTED;
}

// One class per failure code of the library, in the order of the codes.
const errorClasses = Object.fromEntries(
  [NotFound, PermissionDenied, Busy, Timeout, Unplugged, UnexpectedReply, NotIdentified,
    InvalidArgument, Ambiguous, IOFailure, OutOfMemory, NotSupported].map((cls) => [cls.code, cls]));

/** The error for a result code; an unknown code (from a newer library)
 *  gives PurlaneError itself with that code. */
function errorFor(code, detail) {
  const cls = errorClasses[code];
  return cls ? new cls(code, detail) : new PurlaneError(code, detail);
}

function check(code) {
  if (code !== results.OK) throw errorFor(code);
}

// ---------------------------------------------------------------- modules

function serialText(bytes) {
  return Buffer.from(bytes).toString('utf8');
}

/** The relay numbers of a board with `count` relays, for messages. */
function relaysText(count) {
  if (count <= 1) return 'relay 1';
  return count === 2 ? 'relays 1 and 2' : `relays 1 to ${count}`;
}

/** The library's name of a kind of board ('purlane', 'hid-relay'). */
function kindName(kind) {
  return library().prl_kind_name(kind) ?? 'unknown';
}

/** Every present module, in the order the system lists them; one that
 *  could not be opened or asked is listed with the reason in status. */
async function listModules() {
  const lib = library();
  const count = [0];
  check(await callAsync(lib.prl_list_boards, null, 0, count));
  const size = koffi.sizeof(BoardInfoType);
  let capacity;
  let buffer;
  do {
    // modules plugged in between the two calls: ask again with room
    capacity = count[0] + 2;
    buffer = Buffer.alloc(capacity * size);
    check(await callAsync(lib.prl_list_boards, buffer, capacity, count));
  } while (count[0] > capacity);
  const modules = [];
  for (let i = 0; i < count[0]; i++) {
    const board = koffi.decode(buffer, i * size, BoardInfoType);
    const raw = board.module;
    const serialBytes = Buffer.from(raw.serial.subarray(0, Math.min(raw.serial_length, SERIAL_MAX)));
    modules.push(Object.freeze({
      path: raw.path,
      serial: serialText(serialBytes),
      serialBytes,
      version: raw.version,
      identified: raw.identified !== 0,
      status: raw.status,
      reason: strerror(raw.status),
      ok: raw.status === results.OK,
      kind: kindName(board.kind),
      relays: board.relays,
    }));
  }
  return modules;
}

// Handles of Module objects dropped without close() are closed when the
// objects are collected.
const leaked = new FinalizationRegistry((handle) => {
  if (native) native.prl_close(handle);
});

/** A present module in a message: its serial number and path, or its path
 *  and why it could not be asked. */
function describe(info) {
  return info.ok ? `'${info.serial}' (${info.path})` : `${info.path} (not asked: ${info.reason})`;
}

async function present() {
  let modules;
  try {
    modules = await listModules();
  } catch (e) {
    return `the modules could not be listed (${e.message})`;
  }
  return modules.length ? `present: ${modules.map(describe).join(', ')}` : 'no module is present';
}

/**
 * Open a module: the one with this serial number (text, or exact bytes as
 * a Buffer/Uint8Array), or the one at this device path (as listed).
 * Without either, the only module present; with several present this
 * refuses to guess (switching the wrong board can switch mains power) and
 * rejects with SeveralModules, unless `first: true` asks for the first
 * present one that identifies itself.
 */
async function open(options = {}) {
  const { serial = null, path = null, first = false } = options ?? {};
  const lib = library();
  if (serial != null && path != null) {
    throw new InvalidArgument(undefined, 'give a serial number or a path, not both');
  }
  if (first && (serial != null || path != null)) {
    throw new InvalidArgument(undefined, 'first: true takes the first module: give no serial number or path');
  }
  const handle = [null];
  if (path != null) {
    if (typeof path !== 'string') throw new TypeError('path must be a string');
    const code = await callAsync(lib.prl_open_path, path, handle);
    if (code === results.NOT_FOUND) throw new NotFound(undefined, `none is at '${path}'; ${await present()}`);
    check(code);
  } else if (serial != null) {
    let bytes;
    if (typeof serial === 'string') bytes = Buffer.from(serial, 'utf8');
    else if (serial instanceof Uint8Array) bytes = Buffer.from(serial);
    else throw new TypeError('serial must be a string, a Buffer or a Uint8Array');
    // a zero-length Buffer still needs a valid pointer
    const arg = bytes.length ? bytes : Buffer.alloc(1);
    const code = await callAsync(lib.prl_open_serial, arg, bytes.length, handle);
    const text = serialText(bytes);
    if (code === results.NOT_FOUND) {
      throw new NotFound(undefined, `none has the serial number '${text}'; ${await present()}`);
    }
    if (code === results.AMBIGUOUS) {
      const paths = (await listModules()).filter((m) => m.ok && m.serialBytes.equals(bytes)).map((m) => m.path);
      throw new Ambiguous(undefined, `'${text}' at ${paths.join(', ') || '?'}: choose one with open({ path })`);
    }
    check(code);
  } else if (first) {
    check(await callAsync(lib.prl_open_first, handle));
  } else {
    const modules = await listModules();
    if (modules.length > 1) {
      throw new SeveralModules(modules, `${modules.length} relay modules are present (${modules.map(describe).join(', ')}): `
        + 'choose one with open({ serial }) or open({ path }), or take the first with open({ first: true })');
    }
    if (modules.length === 0) throw new NotFound(undefined, 'no relay module is plugged in');
    // the one listed, also when another comes in meanwhile
    check(await callAsync(lib.prl_open_path, modules[0].path, handle));
  }
  return new Module(lib, handle[0]);
}

/** Milliseconds from a number of seconds or a duration text ("1m30s"). */
function durationMs(duration) {
  if (typeof duration === 'string') {
    const match = DURATION.exec(duration);
    let ms = 0;
    if (match && duration) {
      const units = [3600000, 60000, 1000, 1];
      // BigInt: a run of digits too long for a number is still refused
      const total = match.slice(1).reduce((sum, v, i) => sum + BigInt(v ?? 0) * BigInt(units[i]), 0n);
      ms = total > BigInt(DURATION_MAX_MS) ? Infinity : Number(total);
    }
    if (!(ms > 0 && ms <= DURATION_MAX_MS)) {
      throw new RangeError(`duration must be ${DURATION_FORMS}, from 1ms up to a day (24h), not '${duration}'`);
    }
    return ms;
  }
  if (typeof duration !== 'number') {
    throw new TypeError(`duration must be ${DURATION_FORMS}, not ${duration === null ? 'null' : typeof duration}`);
  }
  if (!Number.isFinite(duration) || duration < 0) {
    throw new RangeError(`seconds must be a finite number, not negative: ${duration}`);
  }
  return duration * 1000;
}

class Relay {
  constructor(module, number) {
    this.module = module;
    this.number = number;
  }

  _checkNumber() {
    const count = this.module.relays;
    if (!(this.number >= 1 && this.number <= count)) {
      throw new InvalidArgument(undefined, `no relay ${this.number}: the module has ${relaysText(count)}`);
    }
  }

  /** Switch the relay on or off; resolves once the module confirmed. */
  async set(on) {
    this._checkNumber();
    return this.module._run((lib, h) => callAsync(lib.prl_set_relay, h, this.number, on ? 1 : 0).then(check));
  }

  on() {
    return this.set(true);
  }

  off() {
    return this.set(false);
  }

  /** Read the relay from the module (one exchange). */
  async isOn() {
    this._checkNumber();
    return this.module._run(async (lib, h) => {
      const state = [0];
      check(await callAsync(lib.prl_get_relay, h, this.number, state));
      return state[0] !== 0;
    });
  }
}

class Module {
  constructor(lib, handle) {
    this._lib = lib;
    this._handle = handle;
    this._path = lib.prl_module_path(handle) ?? '';
    // fixed while the handle is open: asked once, without an exchange
    this._kind = kindName(lib.prl_module_kind(handle));
    this._relays = lib.prl_module_relays(handle);
    this._queue = Promise.resolve();
    this._closing = null;
    leaked.register(this, handle, this);
  }

  /** The device path the module was opened at. */
  get path() {
    return this._path;
  }

  get closed() {
    return this._closing !== null;
  }

  /** The kind of board: 'purlane' or 'hid-relay' (as listModules). */
  get kind() {
    return this._kind;
  }

  /** How many relays the board has; they are numbered 1 to this. */
  get relays() {
    return this._relays;
  }

  // Queue work on this module's handle behind its earlier calls.
  _run(work) {
    const run = this._queue.then(() => {
      if (this._handle === null) throw new InvalidArgument(undefined, 'the module is closed');
      return work(this._lib, this._handle);
    });
    this._queue = run.catch(() => {});
    return run;
  }

  /** Relay 1 to `relays` (another number fails with InvalidArgument at
   *  its first use, as the library answers). */
  relay(number) {
    if (typeof number !== 'number' || !Number.isInteger(number)) {
      throw new TypeError('relay number must be an integer');
    }
    if (number < 0 || number > UINT_MAX) {
      throw new InvalidArgument(undefined, `no relay ${number}: the module has ${relaysText(this._relays)}`);
    }
    return new Relay(this, number);
  }

  /** Read every relay: an array of `relays` booleans, [n - 1] for relay
   *  n. A HID relay board answers in one exchange, the two-relay module in
   *  one per relay. */
  getRelays() {
    return this._run(async (lib, h) => {
      const mask = [0];
      check(await callAsync(lib.prl_get_relays, h, mask));
      return Array.from({ length: this._relays }, (_, i) => ((mask[0] >>> i) & 1) === 1);
    });
  }

  /** Switch every relay of the board on or off: at once where the board
   *  can (a HID relay board), else relay by relay from 1 up, stopping at
   *  the first failure (the relays before it stay switched). */
  setAll(on) {
    return this._run((lib, h) => callAsync(lib.prl_set_all, h, on ? 1 : 0).then(check));
  }

  /** The firmware version (0 to 255), read from the module; a HID relay
   *  board has none (NotSupported). */
  version() {
    return this._run(async (lib, h) => {
      const version = [0];
      check(await callAsync(lib.prl_get_version, h, version));
      return version[0];
    });
  }

  /** The serial number exactly as the module sends it. */
  serialBytes() {
    return this._run(async (lib, h) => {
      const buffer = Buffer.alloc(SERIAL_MAX);
      const length = [0];
      check(await callAsync(lib.prl_get_serial, h, buffer, buffer.length, length));
      return buffer.subarray(0, length[0]);
    });
  }

  /** The serial number as text. */
  async serial() {
    return serialText(await this.serialBytes());
  }

  /**
   * Switch a relay on, wait, switch it off. `seconds` is a number of
   * seconds, or a duration as the purlane tool takes it ("500ms", "2s",
   * "5m", "1h", "1m30s"; up to a day). The relay is switched off also
   * when switching on failed or the wait was aborted through
   * options.signal; that error is the one the promise rejects with.
   */
  async pulse(relay, seconds, options = {}) {
    const ms = durationMs(seconds);
    const r = this.relay(relay);
    try {
      await r.on();
      await sleep(ms, undefined, { signal: options.signal });
    } catch (e) {
      try {
        await r.off();
      } catch {
        // the first failure is the one to report
      }
      throw e;
    }
    await r.off();
  }

  /** Close the module once its queued calls are done; later calls reject
   *  with InvalidArgument. Closing twice is allowed. */
  close() {
    if (!this._closing) {
      this._closing = this._queue.then(() => {
        const handle = this._handle;
        this._handle = null;
        leaked.unregister(this);
        this._lib.prl_close(handle);
      });
      this._queue = this._closing;
    }
    return this._closing;
  }
}

if (typeof Symbol.asyncDispose === 'symbol') {
  // `await using m = await purlane.open()` where the language has it
  Module.prototype[Symbol.asyncDispose] = function dispose() {
    return this.close();
  };
}

module.exports = {
  listModules,
  open,
  strerror,
  resultName,
  libraryPath,
  results,
  kinds,
  Module,
  Relay,
  PurlaneError,
  NotFound,
  PermissionDenied,
  Busy,
  Timeout,
  Unplugged,
  UnexpectedReply,
  NotIdentified,
  InvalidArgument,
  Ambiguous,
  SeveralModules,
  IOFailure,
  OutOfMemory,
  NotSupported,
  LibraryNotFound,
  SERIAL_MAX,
  PATH_MAX,
  RELAYS_MAX,
  REPLY_TIMEOUT_MS,
  BUSY_TIMEOUT_MS,
  LIBRARY_VARIABLE,
  // the struct's declaration, for tests that compare it with the C header
  _ModuleInfoType: ModuleInfoType,
  _BoardInfoType: BoardInfoType,
  // the duration reading of pulse(), for tests
  _durationMs: durationMs,
  // the error for a result code, for tests that check every code has one
  _errorFor: errorFor,
};
