// SPDX-License-Identifier: MIT
// Type declarations of the zorv package.
/// <reference types="node" />
import { EventEmitter } from 'node:events';

/** Any JSON value: what a body is. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export declare const KEY_LEN: 32;
export declare const ADDR_LEN: 36;
export declare const DEFAULT_GROUP: string;
export declare const DEFAULT_PORT: number;

/** Cipher codes (single bits). */
export declare const Cipher: { readonly NONE: 1; readonly HMAC_SHA256: 2 };
export type CipherName = 'none' | 'hmac-sha256' | 'auto';

/** The library's refusal codes (enum Zorv_refusal). */
export declare const Refusal: {
  readonly RECEIVE: 1;
  readonly JSON: 2;
  readonly STRUCTURE: 3;
  readonly VERSION: 4;
  readonly SOURCE: 5;
  readonly CIPHER: 6;
  readonly NO_KEY: 7;
  readonly SIGNATURE: 8;
  readonly REPLAY: 9;
};
export type RefusalName =
  | 'RECEIVE' | 'JSON' | 'STRUCTURE' | 'VERSION' | 'SOURCE' | 'CIPHER' | 'NO_KEY' | 'SIGNATURE' | 'REPLAY'
  | 'UNKNOWN';

/** A failure of the library: its code (enum Zorv_err), the code's name
 * ("NOT_MULTICAST"), the system's errno and the library's log lines. */
export declare class ZorvError extends Error {
  readonly name: 'ZorvError';
  readonly code: number;
  readonly codeName: string;
  readonly errno: number;
  readonly log: string[];
}

export interface Sender {
  address: string;
  port: number;
  family: 'IPv4' | 'IPv6';
}

/** An accepted message, read and verified by the library. */
export interface Message {
  readonly accepted: true;
  readonly version: string;
  readonly source: string;
  readonly devType: string;
  readonly msgType: string;
  readonly action: string;
  readonly cipher: 'none' | 'hmac-sha256';
  readonly signature: string;
  /** The addresses that it targets; empty: every device. */
  readonly targets: string[] | null;
  /** Its body (through JSON.parse of the verified text), or undefined. */
  readonly body?: Json;
  /** Seconds since the epoch as sent, 0 when it had none. */
  readonly timestamp: number;
  readonly sender: Sender;
  /** Bytes of the datagram. */
  readonly length: number;
  /** It held forms that the reader takes but JSON lacks, written anew. */
  readonly rewritten: boolean;
  /** That rewrite did not fit: targets null and body undefined. */
  readonly incomplete: boolean;
  /** The devices served by this bus that it concerns (and that the bus
   * did not answer for them already). */
  readonly concerns: string[];
  /** The bus answered it, or owes the answer, as a standard request. */
  readonly answered: boolean;
  /** The name of the error of that answer, when it could not be sent. */
  readonly answerError?: string;
}

/** A refused datagram: why, and from where. */
export interface Refused {
  readonly accepted: false;
  readonly code: number;
  readonly name: RefusalName;
  readonly reason: string;
  readonly errno: number;
  readonly sender?: Sender;
  readonly length: number;
  /** The source that the datagram claims: unverified, never to act on. */
  readonly claimedSource?: string;
}

export interface DeviceOptions {
  devType: string;
  /** 36 bytes; a random UUID when absent. */
  addr?: string;
  /** Its alive notifications announce twice this many seconds (30). */
  alivemax?: number;
  vendorId?: string;
  productId?: string;
  version?: string;
  parent?: string;
  url?: string;
  unsupportedMethods?: string[];
  unsupportedNotifications?: string[];
  /** 'auto' (the default): signed on a bus with a key, unsigned without. */
  cipher?: CipherName | 1 | 2;
  /** The largest age of a message it takes, in seconds; 0: no limit.
   * Default: 60 on a bus with a key, else 0. */
  timestampAge?: number;
}

/** The device that a program speaks for. While a bus serves it, it emits
 * 'message' for each message that concerns it. */
export declare class Device extends EventEmitter {
  constructor(options: DeviceOptions | string);
  readonly addr: string;
  readonly devType: string;
  readonly alivemax: number;
  readonly vendorId?: string;
  readonly productId?: string;
  readonly version?: string;
  readonly parent?: string;
  readonly url?: string;
  on(event: 'message', listener: (message: Message, bus: Bus) => void): this;
  once(event: 'message', listener: (message: Message, bus: Bus) => void): this;
  off(event: 'message', listener: (message: Message, bus: Bus) => void): this;
}

export type Key = Buffer | Uint8Array | string;

export interface BusOptions {
  /** Multicast group, IPv4 or IPv6 (239.255.77.77). */
  group?: string;
  /** UDP port (7477). */
  port?: number | string;
  /** Network interface by name; the system's choice when absent. */
  interface?: string;
  /** Multicast hop limit (1). */
  hops?: number;
  /** Whether this host hears its own datagrams (true). */
  loop?: boolean;
  /** The bus key: 32 bytes, or 64 hex digits. */
  key?: Key;
  /** More keys: the first of all signs, each verifies. */
  keys?: Key[];
  /** A file of 64 hex digits and an optional newline. */
  keyFile?: string;
  /** A pass phrase that the key derives from. */
  passphrase?: string;
}

export interface DiscoverOptions {
  /** Milliseconds to wait (2000). */
  timeout?: number;
  /** Only devices of these types ("sensor.temp", "sensor.any", "any.any"). */
  devTypes?: string[];
  /** Done as soon as this many devices are described. */
  expect?: number;
  /** Ask each for its description (true). */
  describe?: boolean;
  /** The device that asks; a fresh one when absent. */
  as?: Device;
}

export interface Found {
  addr: string;
  devType: string;
  /** Seconds its alive notification announced. */
  timeout?: number;
  sender: Sender;
  /** Its getDescription reply's body; undefined when none came. */
  description?: { [key: string]: Json };
}

/** One joined bus. */
export declare class Bus extends EventEmitter {
  static join(options?: BusOptions): Bus;
  constructor(options?: BusOptions);
  /** The bus holds a key: its devices sign by default. */
  readonly signed: boolean;
  readonly closed: boolean;
  readonly group: Sender;
  send(device: Device, msgType: string, action: string, body?: Json, targets?: string | string[] | null): void;
  sendText(device: Device, msgType: string, action: string, text: string | null, targets?: string | string[] | null): void;
  reply(device: Device, request: Message, body?: Json, action?: string): void;
  announce(device: Device): void;
  goodbye(device: Device): void;
  standardReply(
    device: Device,
    action: 'getDescription' | 'getCiphers' | 'setCiphers' | 'getBusConfig' | 'setBusConfig',
    target?: string | null
  ): void;
  serve<D extends Device>(device: D, options?: { announce?: boolean }): D;
  unserve(device: Device, options?: { goodbye?: boolean }): void;
  close(): void;
  ref(): this;
  unref(): this;
  discover(options?: DiscoverOptions): Promise<Found[]>;

  on(event: 'message', listener: (message: Message) => void): this;
  on(event: 'refused', listener: (refused: Refused) => void): this;
  on(event: 'close', listener: () => void): this;
  once(event: 'message', listener: (message: Message) => void): this;
  once(event: 'refused', listener: (refused: Refused) => void): this;
  once(event: 'close', listener: () => void): this;
  off(event: 'message', listener: (message: Message) => void): this;
  off(event: 'refused', listener: (refused: Refused) => void): this;
  off(event: 'close', listener: () => void): this;
}

export declare function discover(options?: BusOptions & DiscoverOptions): Promise<Found[]>;
export declare function deriveKey(passphrase: string): Buffer;
export declare function readKeyFile(file: string): Buffer;
/** The version of the library that runs, "MAJOR.MINOR.PATCH". */
export declare function version(): string;
export declare function errorText(code: number): string;
export declare function refusalText(code: number): string;
