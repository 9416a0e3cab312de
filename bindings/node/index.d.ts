/// <reference types="node" />
// Types of the purlane package: the module interface of libPurlane
// (purlane_modules.h) for Node.js.

/** Bytes a serial number has at most. */
export const SERIAL_MAX: 62;
/** Bytes of a listed device path, terminating NUL included. */
export const PATH_MAX: 512;
/** Longest wait for a module's reply, in ms (then Timeout). */
export const REPLY_TIMEOUT_MS: 1000;
/** Longest wait for a module's turn, in ms (then Busy). */
export const BUSY_TIMEOUT_MS: 2500;
/** The most relays a board of any kind has. */
export const RELAYS_MAX: 8;
/** The environment variable that names the library file to load. */
export const LIBRARY_VARIABLE: 'PURLANE_LIBRARY';

/** Result codes of the library. */
export const results: Readonly<{
  OK: 0;
  NOT_FOUND: 1;
  PERMISSION: 2;
  BUSY: 3;
  TIMEOUT: 4;
  UNPLUGGED: 5;
  UNEXPECTED_REPLY: 6;
  NOT_IDENTIFIED: 7;
  INVALID_ARGUMENT: 8;
  AMBIGUOUS: 9;
  IO: 10;
  NO_MEMORY: 11;
  NOT_SUPPORTED: 12;
}>;
export type ResultCode = (typeof results)[keyof typeof results];

/** Kinds of board, as the library numbers them. */
export const kinds: Readonly<{
  UNKNOWN: 0;
  PURLANE: 1;
  HID_RELAY: 2;
}>;
/** The kind of a board by name: the two-relay module (USB 04D8:003F), or a
 *  HID relay board (USB 16C0:05DF) with 1, 2, 4 or 8 relays. */
export type Kind = 'purlane' | 'hid-relay' | 'unknown';

/** One present module, as listModules found it. */
export interface ModuleInfo {
  /** The device path: give it to open({ path }). */
  readonly path: string;
  /** The serial number as text (UTF-8). */
  readonly serial: string;
  /** The serial number exactly as the module sent it (empty when unknown). */
  readonly serialBytes: Buffer;
  /** The firmware version; 0 when unknown. */
  readonly version: number;
  /** Whether the device identified itself as the relay module. */
  readonly identified: boolean;
  /** 0, or the result code of why it could not be opened or asked. */
  readonly status: number;
  /** The library's text for status. */
  readonly reason: string;
  /** status is 0. */
  readonly ok: boolean;
  /** The kind of board. */
  readonly kind: Kind;
  /** How many relays the board has; they are numbered 1 to this. */
  readonly relays: number;
}

export interface OpenOptions {
  /** The serial number: text (UTF-8) or its exact bytes. */
  serial?: string | Uint8Array | null;
  /** A device path as listModules gives it. */
  path?: string | null;
  /** With neither serial nor path: take the first module that identifies
   *  itself, even when several are present (else that is refused). */
  first?: boolean;
}

export interface PulseOptions {
  /** Aborting ends the wait early; the relay is still switched off. */
  signal?: AbortSignal;
}

/** Every present module, in the order the system lists them. */
export function listModules(): Promise<ModuleInfo[]>;

/**
 * Open the module with this serial number, or the one at this path. With
 * neither, the only module present: several present reject with
 * SeveralModules, unless `first: true` takes the first that identifies
 * itself. Rejects with NotFound (naming the modules present), Ambiguous,
 * SeveralModules, PermissionDenied, Busy, NotIdentified, ...
 */
export function open(options?: OpenOptions): Promise<Module>;

/** The library's text for a result code. */
export function strerror(code: number): string;

/** The library's stable name of a result code ('not-found', 'busy', ...,
 *  as the purlane tool's JSON gives it); 'unknown' for another number. */
export function resultName(code: number): string;

/** The file or name the library was loaded from (loads it if needed). */
export function libraryPath(): string;

export class Relay {
  private constructor();
  readonly module: Module;
  readonly number: number;
  /** Switch on; resolves once the module confirmed. */
  on(): Promise<void>;
  /** Switch off; resolves once the module confirmed. */
  off(): Promise<void>;
  set(on: boolean): Promise<void>;
  /** Read the relay from the module. */
  isOn(): Promise<boolean>;
}

export class Module {
  private constructor();
  /** The device path the module was opened at. */
  readonly path: string;
  /** close() has been called. */
  readonly closed: boolean;
  /** The kind of board. */
  readonly kind: Kind;
  /** How many relays the board has. */
  readonly relays: number;
  /** Relay 1 to `relays`; another number rejects with InvalidArgument when used. */
  relay(number: number): Relay;
  /** Read every relay: `relays` booleans, [n - 1] for relay n. */
  getRelays(): Promise<boolean[]>;
  /** Switch every relay on or off (at once where the board can, else from
   *  relay 1 up, stopping at the first failure). */
  setAll(on: boolean): Promise<void>;
  /** The firmware version (0 to 255), read from the module; a HID relay
   *  board has none and rejects with NotSupported. */
  version(): Promise<number>;
  /** The serial number as text, read from the module. */
  serial(): Promise<string>;
  /** The serial number's exact bytes, read from the module. */
  serialBytes(): Promise<Buffer>;
  /**
   * On, wait, off; off also when the wait is aborted or on failed. `seconds`
   * is a number of seconds or a duration as the purlane tool takes it:
   * "500ms", "2s", "5m", "1h", "1m30s" (up to a day).
   */
  pulse(relay: number, seconds: number | string, options?: PulseOptions): Promise<void>;
  /** Close once queued calls are done; later calls reject with InvalidArgument. */
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

/** A failed call; `code` is the library's result code. */
export class PurlaneError extends Error {
  constructor(code?: number, detail?: string);
  readonly code: number;
  readonly detail?: string;
  /** The library's stable name of code (see resultName). */
  readonly resultName: string;
}
export class NotFound extends PurlaneError {
  static readonly code: 1;
  readonly code: 1;
}
export class PermissionDenied extends PurlaneError {
  static readonly code: 2;
  readonly code: 2;
}
export class Busy extends PurlaneError {
  static readonly code: 3;
  readonly code: 3;
}
export class Timeout extends PurlaneError {
  static readonly code: 4;
  readonly code: 4;
}
export class Unplugged extends PurlaneError {
  static readonly code: 5;
  readonly code: 5;
}
export class UnexpectedReply extends PurlaneError {
  static readonly code: 6;
  readonly code: 6;
}
export class NotIdentified extends PurlaneError {
  static readonly code: 7;
  readonly code: 7;
}
export class InvalidArgument extends PurlaneError {
  static readonly code: 8;
  readonly code: 8;
}
export class Ambiguous extends PurlaneError {
  static readonly code: 9;
  readonly code: 9;
}
/** open() without a serial number or path found several modules and would
 *  not guess which one to switch. */
export class SeveralModules extends Ambiguous {
  /** The modules present, as listModules gives them. */
  readonly modules: ModuleInfo[];
}
export class IOFailure extends PurlaneError {
  static readonly code: 10;
  readonly code: 10;
}
export class OutOfMemory extends PurlaneError {
  static readonly code: 11;
  readonly code: 11;
}
/** This kind of board has no such command (a HID relay board has no
 *  firmware version). */
export class NotSupported extends PurlaneError {
  static readonly code: 12;
  readonly code: 12;
}

/** The library could not be loaded, or lacks purlane_modules.h's functions. */
export class LibraryNotFound extends Error {
  readonly candidates: string[];
}
