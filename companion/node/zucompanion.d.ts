// SPDX-License-Identifier: MIT
// Types of zucompanion.js, the companion's side of a ZuSocket connection.
/// <reference types="node" />

import type { Buffer } from 'node:buffer';
import type { Server, Socket } from 'node:net';

/** A line longer than this (without its "\n") ends its connection by default. */
export const DEFAULT_MAX_LINE: number;

/** A connection accepted that completes no line this long (ms) after it came is dropped by default. */
export const DEFAULT_HANDSHAKE_TIMEOUT_MS: number;

/**
 * The user owning the other end of a connected loopback TCP socket, from
 * /proc/net/tcp and /proc/net/tcp6; null when it cannot be learned. A peer not
 * yet accepted by its listener is owned by the listener's user.
 */
export function tcpPeerUid(socket: Socket): Promise<number | null>;

/** Thrown by LineReader.push when a line exceeds the reader's maximum. */
export class LineTooLongError extends Error {
  constructor(maxLine: number);
}

/** The whole frame's length for a payload of `payloadBytes` bytes. */
export function frameLength(payloadBytes: number): number;

/** The frame carrying `payload` (a string, encoded as UTF-8, or bytes). */
export function frame(payload: string | Uint8Array): Buffer;

/** Splits `IIII#TEXT` into its id and text; null for a line without the envelope. */
export function splitEnvelope(line: string): { id: string; text: string } | null;

/** Cuts a byte stream into lines at "\n", holding at most `maxLine` bytes of an unfinished one. */
export class LineReader {
  constructor(maxLine?: number);
  readonly maxLine: number;
  /** The lines `chunk` completes, without "\n"; throws LineTooLongError, and again on every later push. */
  push(chunk: Buffer): Buffer[];
}

/** How the companion was started: listen (request role) or connect (server role). */
export type Role = 'listen' | 'connect';

/** TCP on 127.0.0.1 when `path` is absent, else the local socket at `path`. */
export interface Endpoint {
  role: Role;
  port?: number;
  path?: string;
  /** Set by endpointFromEnv under ZUSOCKET_ROLE=listen: the host connects once, so the companion ends with it. */
  startedToListen?: boolean;
}

/** The local socket path for `name`: in $XDG_RUNTIME_DIR (else the temporary directory) unless it holds "/". */
export function localSocketPath(name: string, env?: NodeJS.ProcessEnv): string;

/** The endpoint ZUSOCKET_PORT / ZUSOCKET_SOCKET / ZUSOCKET_ROLE describe; null when neither is set; throws for a bad value. */
export function endpointFromEnv(env?: NodeJS.ProcessEnv): Endpoint | null;

/** What the handler learns about a line besides its text. */
export interface Request {
  /** Request role: the four id characters, copied back for you; server role: null. */
  id: string | null;
  role: Role;
  /** Sends one frame on this connection at any time. */
  send(payload: string | Uint8Array): void;
}

/** The answer's body, null or undefined for no answer, or a promise of one. */
export type Answer = string | Uint8Array | null | undefined;
export type Handler = (text: string, request: Request) => Answer | Promise<Answer>;

export interface CompanionOptions {
  /** Print every line received on standard error. */
  verbose?: boolean;
  /** Longest line accepted; a longer one closes its connection. */
  maxLine?: number;
  /** Connecting: how long to retry, in ms (default 10000). */
  connectTimeoutMs?: number;
  /**
   * Serve, and connect to, peers of every local user. By default only peers
   * of this process's user are: on TCP another user's connection, or one
   * whose user cannot be learned, is closed before a byte moves; a local
   * socket is its user's only by the file's mode (Node cannot ask it for
   * its peer); connecting, another user's listener ends connect() with an
   * error whose code is 'EPERM'.
   */
  anyLocalUser?: boolean;
  /** Listening: drop a connection that completes no line within this many ms of being accepted (default 30000, 0: never). */
  handshakeTimeoutMs?: number;
  /** Listening: after its first line, drop a connection that completes none for this many ms (default 0: never). */
  idleTimeoutMs?: number;
  /**
   * Listening: close the companion (see `closed`) once a connection has been
   * served and none is open any more. Default: only when the endpoint came
   * from endpointFromEnv with ZUSOCKET_ROLE=listen (its `startedToListen`).
   */
  endWithHost?: boolean | null;
}

/**
 * Answers the library's handshake and requests on any number of connections.
 * Near the descriptor limit the oldest connection that has not completed a
 * line is dropped to admit a new one; refusals and drops are reported on
 * standard error, at most a few lines a second of each kind.
 */
export class Companion {
  constructor(handler: Handler, options?: CompanionOptions);
  /** Listens on 127.0.0.1:port (0: a free one) or the local socket path; resolves once listening. */
  listen(endpoint: Omit<Endpoint, 'role'> & { role?: Role }): Promise<{ port: number } | { path: string }>;
  /** Connects to a ZuSocketServer, retrying; resolves when the server closes the connection, rejects at another user's listener. */
  connect(endpoint: Omit<Endpoint, 'role'> & { role?: Role }): Promise<void>;
  /** Listens (printing {"listening":…} on standard output) or connects, as endpoint.role says. */
  run(endpoint: Endpoint): Promise<{ port: number } | { path: string } | void>;
  /** Stops listening, removes its local socket file and closes every connection. */
  close(): void;
  /** Resolves once close() has run: called, or because the host's last connection ended. */
  readonly closed: Promise<void>;
  /** Serves one connected socket in the given role. */
  serveSocket(socket: Socket, role: Role): void;
  readonly server: Server | null;
}
