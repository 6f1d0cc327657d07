// SPDX-License-Identifier: MIT
// The companion's side of a ZuSocket connection, for Node.js, on its `net`
// module alone.
//
// The host's library writes UTF-8 lines ending in "\n"; the companion answers
// with frames `FCS<length>#<payload>` whose length counts the bytes of the
// whole frame. A connection opens with "SYN" / "SYN-ACK" / "ACK", answered
// here. How the companion was started chooses its role: listening, it serves
// request clients (every line is `IIII#TEXT`, every answer repeats `IIII#`);
// connecting to a ZuSocketServer, lines and answers carry no envelope.
//
//     import { Companion, endpointFromEnv } from 'zucompanion';
//     const companion = new Companion((text) => JSON.stringify({ echo: text }));
//     await companion.run(endpointFromEnv());   // or { role: 'listen', port: 4711 }

import { Buffer } from 'node:buffer';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

/** A line longer than this (without its "\n") ends its connection by default. */
export const DEFAULT_MAX_LINE = 64 * 1024 * 1024;

const ID_LENGTH = 4;
const SYN = 'SYN';
const ACK = 'ACK';
// Lines waiting for the handler before the connection stops reading.
const MAX_PENDING = 64;

/** Thrown by LineReader.push when a line exceeds the reader's maximum. */
export class LineTooLongError extends Error {
  constructor(maxLine) {
    super(`a line exceeded ${maxLine} bytes`);
    this.name = 'LineTooLongError';
  }
}

/** The whole frame's length for a payload of `payloadBytes` bytes. */
export function frameLength(payloadBytes) {
  // "FCS", "#" and the payload, then as many digits as the total needs:
  // adding a digit can itself add one (99 + 2 = 101).
  const other = 3 + 1 + payloadBytes;
  let digits = 1;
  while (String(other + digits).length !== digits) digits += 1;
  return other + digits;
}

/** The frame carrying `payload` (a string, encoded as UTF-8, or bytes). */
export function frame(payload) {
  const body = typeof payload === 'string' ? Buffer.from(payload, 'utf8') : Buffer.from(payload);
  return Buffer.concat([Buffer.from(`FCS${frameLength(body.length)}#`, 'latin1'), body]);
}

/** Splits `IIII#TEXT` into its id and text; null for a line without the envelope. */
export function splitEnvelope(line) {
  if (line.length < ID_LENGTH + 1 || line[ID_LENGTH] !== '#') return null;
  return { id: line.slice(0, ID_LENGTH), text: line.slice(ID_LENGTH + 1) };
}

/**
 * Cuts a byte stream into lines at "\n", whatever the reads' boundaries, and
 * holds no more than `maxLine` bytes of a line not yet complete.
 */
export class LineReader {
  constructor(maxLine = DEFAULT_MAX_LINE) {
    this.maxLine = maxLine;
    this.parts = [];
    this.length = 0;
    this.failed = false;
  }

  /** Returns the lines `chunk` completes, as Buffers without "\n"; throws LineTooLongError. */
  push(chunk) {
    if (this.failed) throw new LineTooLongError(this.maxLine);
    const lines = [];
    let start = 0;
    while (start <= chunk.length) {
      const newline = chunk.indexOf(10, start);
      const end = newline < 0 ? chunk.length : newline;
      if (end - start > this.maxLine - this.length) {
        this.failed = true;
        this.parts = [];
        this.length = 0;
        throw new LineTooLongError(this.maxLine);
      }
      if (end > start) {
        this.parts.push(chunk.subarray(start, end));
        this.length += end - start;
      }
      if (newline < 0) break;
      lines.push(this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.length));
      this.parts = [];
      this.length = 0;
      start = newline + 1;
    }
    // Kept parts are views into the caller's chunk; a copy frees the rest of it.
    if (this.parts.length > 0 && this.parts[this.parts.length - 1].buffer === chunk.buffer) {
      this.parts[this.parts.length - 1] = Buffer.from(this.parts[this.parts.length - 1]);
    }
    return lines;
  }
}

/**
 * The path of the local socket `name`: a name without "/" lives in
 * $XDG_RUNTIME_DIR when that is set, else in the temporary directory; a name
 * with "/" is used as given.
 */
export function localSocketPath(name, env = process.env) {
  if (!name) throw new Error('empty local socket name');
  if (name.includes('/')) return name;
  return path.join(env.XDG_RUNTIME_DIR || os.tmpdir(), name);
}

/**
 * Reads the start convention: ZUSOCKET_PORT or ZUSOCKET_SOCKET, and
 * ZUSOCKET_ROLE ("listen", "connect" or unset). Unset, port 0 and a socket
 * mean listen, a nonzero port means connect. Returns null when neither
 * variable is set; throws for a value that cannot be used.
 */
export function endpointFromEnv(env = process.env) {
  const portText = env.ZUSOCKET_PORT || '';
  const socketName = env.ZUSOCKET_SOCKET || '';
  const roleText = env.ZUSOCKET_ROLE || '';
  if (roleText !== '' && roleText !== 'listen' && roleText !== 'connect') {
    throw new Error(`ZUSOCKET_ROLE must be "listen" or "connect", not "${roleText}"`);
  }
  if (portText !== '' && socketName !== '') {
    throw new Error('ZUSOCKET_PORT and ZUSOCKET_SOCKET are both set');
  }
  if (socketName !== '') {
    return { role: roleText || 'listen', path: localSocketPath(socketName, env) };
  }
  if (portText === '') return null;
  if (!/^[0-9]+$/.test(portText) || Number(portText) > 65535) {
    throw new Error(`ZUSOCKET_PORT is not a port: "${portText}"`);
  }
  const port = Number(portText);
  const role = roleText || (port === 0 ? 'listen' : 'connect');
  if (role === 'connect' && port === 0) throw new Error('cannot connect to port 0');
  return { role, port };
}

function connectOnce(endpoint) {
  return new Promise((resolve, reject) => {
    const options = endpoint.path ? { path: endpoint.path } : { host: '127.0.0.1', port: endpoint.port };
    const socket = net.createConnection(options);
    socket.once('connect', () => {
      socket.removeListener('error', reject);
      resolve(socket);
    });
    socket.once('error', reject);
  });
}

// A socket file of this user that nobody answers on is left over from an
// ended process and is removed; one that answers, another user's, or any
// other file, is not touched.
async function removeStaleSocket(socketPath) {
  let info;
  try {
    info = fs.lstatSync(socketPath);
  } catch {
    return;
  }
  if (!info.isSocket()) return;
  if (typeof process.geteuid === 'function' && info.uid !== process.geteuid()) {
    const error = new Error(`${socketPath} belongs to user ${info.uid}`);
    error.code = 'EPERM';
    throw error;
  }
  try {
    const probe = await connectOnce({ path: socketPath });
    probe.destroy();
    const error = new Error(`${socketPath} is served by another process`);
    error.code = 'EADDRINUSE';
    throw error;
  } catch (error) {
    if (error.code === 'ECONNREFUSED') fs.unlinkSync(socketPath);
    else throw error;
  }
}

/** Answers the library's handshake and requests on any number of connections. */
export class Companion {
  /**
   * `handler(text, request)` is called once per line that is neither "SYN" nor
   * "ACK" and returns the answer's body (a string or bytes), null for no
   * answer, or a promise of either. A handler that throws closes its connection.
   */
  constructor(handler, { verbose = false, maxLine = DEFAULT_MAX_LINE, connectTimeoutMs = 10000 } = {}) {
    this.handler = handler;
    this.verbose = verbose;
    this.maxLine = maxLine;
    this.connectTimeoutMs = connectTimeoutMs;
    this.server = null;
    this.socketFile = null;
    this.sockets = new Set();
  }

  /**
   * Listens (request role) on 127.0.0.1:`port` (0: a free one) or the local
   * socket `path`; resolves with `{ port }` or `{ path }` once listening.
   */
  async listen(endpoint) {
    if (endpoint.path) await removeStaleSocket(endpoint.path);
    const server = net.createServer((socket) => this.serveSocket(socket, 'listen'));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      if (endpoint.path) {
        // Private from the start: the socket file is made under this mask.
        const previous = process.umask(0o077);
        try {
          server.listen(endpoint.path, resolve);
        } finally {
          process.umask(previous);
        }
      } else {
        server.listen(endpoint.port ?? 0, '127.0.0.1', resolve);
      }
    });
    this.server = server;
    if (endpoint.path) {
      const info = fs.lstatSync(endpoint.path);
      this.socketFile = { path: endpoint.path, dev: info.dev, ino: info.ino };
    }
    return endpoint.path ? { path: endpoint.path } : { port: server.address().port };
  }

  /**
   * Connects (server role) to a ZuSocketServer at `port` or `path`, retrying
   * for connectTimeoutMs, and resolves when the server closes the connection.
   */
  async connect(endpoint) {
    const deadline = Date.now() + this.connectTimeoutMs;
    let socket;
    for (;;) {
      try {
        socket = await connectOnce(endpoint);
        break;
      } catch (error) {
        if (Date.now() + 100 >= deadline) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    await new Promise((resolve) => {
      socket.once('close', resolve);
      this.serveSocket(socket, 'connect');
    });
  }

  /**
   * Listens or connects as `endpoint.role` says. Listening, it prints
   * {"listening":PORT} or {"listening":"PATH"} on standard output and resolves
   * once listening; connecting, it resolves when the connection ends.
   */
  async run(endpoint) {
    if (endpoint.role === 'connect') return this.connect(endpoint);
    const bound = await this.listen(endpoint);
    process.stdout.write(`${JSON.stringify({ listening: bound.path ?? bound.port })}\n`);
    return bound;
  }

  /** Stops listening, removes its local socket file and closes every connection. */
  close() {
    if (this.server) this.server.close();
    this.server = null;
    // Removed now, not when the server's handle goes, so that an exit right
    // after close() leaves nothing behind; only the file this companion made.
    if (this.socketFile) {
      try {
        const info = fs.lstatSync(this.socketFile.path);
        if (info.dev === this.socketFile.dev && info.ino === this.socketFile.ino) fs.unlinkSync(this.socketFile.path);
      } catch {
        // already gone
      }
      this.socketFile = null;
    }
    for (const socket of this.sockets) socket.destroy();
    this.sockets.clear();
  }

  /** Serves one connected socket in the given role ('listen' or 'connect'). */
  serveSocket(socket, role) {
    const reader = new LineReader(this.maxLine);
    const send = (payload) => {
      if (!socket.write(frame(payload))) socket.pause();
    };
    let queue = Promise.resolve();
    let pending = 0;
    this.sockets.add(socket);
    if (socket.setNoDelay) socket.setNoDelay(true);
    socket.on('drain', () => {
      if (pending < MAX_PENDING) socket.resume();
    });
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      let lines;
      try {
        lines = reader.push(chunk);
      } catch (error) {
        if (this.verbose) process.stderr.write(`companion: ${error.message}, connection closed\n`);
        socket.destroy();
        return;
      }
      for (const bytes of lines) {
        pending += 1;
        if (pending >= MAX_PENDING) socket.pause();
        // One line after the other, so that answers keep the lines' order.
        queue = queue
          .then(() => this.answer(bytes.toString('utf8'), role, send))
          .catch((error) => {
            process.stderr.write(`companion: handler failed: ${error && error.stack ? error.stack : error}\n`);
            socket.destroy();
          })
          .finally(() => {
            pending -= 1;
            if (pending < MAX_PENDING && socket.writableNeedDrain === false) socket.resume();
          });
      }
    });
  }

  async answer(line, role, send) {
    if (this.verbose) process.stderr.write(`companion received ${JSON.stringify(line)}\n`);
    // "SYN" may come again on the same connection; each one is answered.
    if (line === SYN) return send('SYN-ACK');
    if (line === ACK) return undefined;
    let id = null;
    let text = line;
    if (role === 'listen') {
      // A request client only sends enveloped lines; anything else has no id to answer with.
      const envelope = splitEnvelope(line);
      if (envelope === null) {
        if (this.verbose) process.stderr.write('companion: line without an id ignored\n');
        return undefined;
      }
      ({ id, text } = envelope);
    }
    const result = await this.handler(text, { id, role, send });
    if (result === null || result === undefined) return undefined;
    const body = typeof result === 'string' ? Buffer.from(result, 'utf8') : Buffer.from(result);
    return send(id === null ? body : Buffer.concat([Buffer.from(`${id}#`, 'utf8'), body]));
  }
}
