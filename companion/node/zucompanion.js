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
//
// Only peers of this process's user are served: on TCP the kernel's tables
// (/proc/net/tcp, /proc/net/tcp6) name the peer's user, and a connection of
// another user, or of one that cannot be learned, is closed before a byte is
// read or written; a local socket is made readable and writable by its owner
// only, which Node cannot check further (root can still connect). The option
// `anyLocalUser: true` serves every local user. Connecting, the listener
// reached is checked the same way (the socket file's owner on a local socket).
// Listening, a connection that completes no line within handshakeTimeoutMs
// (default 30000, 0: never) is dropped, and with idleTimeoutMs set one that
// completes none for that long after its first. Near the descriptor limit the
// oldest connection that has not completed a line is dropped to admit a new
// one. Refusals, drops and accept failures are reported on standard error, a
// few lines a second at most of each kind, then a count of those left out.
// Listening under the start convention (ZUSOCKET_ROLE=listen, as endpointFromEnv
// reads it), the companion closes itself once it has served a connection and
// none is open any more: the host that started it is done with it. The option
// `endWithHost` chooses this for any endpoint; `companion.closed` resolves then.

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
/** A connection that completes no line this long after it came is dropped by default. */
export const DEFAULT_HANDSHAKE_TIMEOUT_MS = 30000;
// Descriptors left to the rest of the process when connections are shed.
const DESCRIPTOR_RESERVE = 16;
const LOG_LINES_PER_SECOND = 3;

/** One kind of report on standard error: a few lines a second, then the count of those left out. */
class LogLimit {
  constructor() {
    this.window = -Infinity;
    this.printed = 0;
    this.skipped = 0;
  }

  flush() {
    if (this.skipped > 0) process.stderr.write(`companion: ${this.skipped} more like the last one\n`);
    this.skipped = 0;
  }

  log(text) {
    const now = Date.now();
    if (now - this.window >= 1000) {
      this.flush();
      this.window = now;
      this.printed = 0;
    }
    if (this.printed >= LOG_LINES_PER_SECOND) {
      this.skipped += 1;
      return;
    }
    this.printed += 1;
    process.stderr.write(`companion: ${text}\n`);
  }
}

// TCP states of a connection that has no file yet but waits for its listener
// to accept it (established, SYN_RECV, the kernel's NEW_SYN_RECV, CLOSE_WAIT),
// and of a listener.
const AWAITING_ACCEPT = new Set([1, 3, 12, 8]);
const TCP_LISTEN = 10;

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6), each word in the
// kernel's byte order, as an address Node would print and a port; an IPv4
// address on a dual-stack socket shows mapped and is given as IPv4.
function tableAddress(text) {
  const [digits, portText] = text.split(':');
  const bytes = Buffer.alloc(digits.length / 2);
  for (let i = 0; i < digits.length / 8; i += 1) {
    const word = parseInt(digits.slice(i * 8, i * 8 + 8), 16);
    if (os.endianness() === 'LE') bytes.writeUInt32LE(word, i * 4);
    else bytes.writeUInt32BE(word, i * 4);
  }
  const port = parseInt(portText, 16);
  if (bytes.length === 4) return { address: [...bytes].join('.'), port };
  if (bytes.subarray(0, 12).equals(Buffer.from([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff]))) {
    return { address: [...bytes.subarray(12)].join('.'), port };
  }
  return { address: bytes.toString('hex'), port };
}

// The kernel's TCP sockets, indexed by their two ends and, for listeners, their own.
async function readTcpTables() {
  const connections = new Map();
  const listeners = new Map();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = await fs.promises.readFile(file, 'latin1');
    } catch {
      continue;
    }
    for (const row of text.split('\n').slice(1)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      const fields = row.trim().split(/\s+/);
      if (fields.length < 10) continue;
      const own = tableAddress(fields[1]);
      const other = tableAddress(fields[2]);
      const entry = { state: parseInt(fields[3], 16), uid: Number(fields[7]), inode: Number(fields[9]) };
      connections.set(`${own.address}:${own.port}>${other.address}:${other.port}`, entry);
      if (entry.state === TCP_LISTEN) listeners.set(`${own.address}:${own.port}`, entry);
    }
  }
  return { connections, listeners };
}

// Reads the tables once for every question asked while no read was under
// way, so that a flood of connections costs one read per batch, not each.
class TcpTables {
  constructor() {
    this.waiting = [];
    this.reading = false;
  }

  read() {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      if (!this.reading) this.drain();
    });
  }

  async drain() {
    this.reading = true;
    while (this.waiting.length > 0) {
      const batch = this.waiting;
      this.waiting = [];
      const tables = await readTcpTables();
      for (const resolve of batch) resolve(tables);
    }
    this.reading = false;
  }
}

const tcpTables = new TcpTables();

/**
 * The user owning the other end of a connected loopback TCP socket, from the
 * kernel's tables; null when it cannot be learned. A peer not yet accepted by
 * its listener is owned by the listener's user.
 */
export async function tcpPeerUid(socket) {
  if (!socket.remoteAddress || !socket.localAddress) return null;
  const plain = (address) => address.replace(/^::ffff:/, '');
  const own = `${plain(socket.localAddress)}:${socket.localPort}`;
  const peer = `${plain(socket.remoteAddress)}:${socket.remotePort}`;
  const { connections, listeners } = await tcpTables.read();
  const entry = connections.get(`${peer}>${own}`);
  if (entry === undefined) return null;
  if (entry.inode !== 0) return entry.uid;
  if (!AWAITING_ACCEPT.has(entry.state)) return null;
  const listener = listeners.get(peer);
  return listener === undefined ? null : listener.uid;
}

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
  // A host that asks for a listener connects once and closes when it is done.
  const fromHost = roleText === 'listen' ? { startedToListen: true } : {};
  if (socketName !== '') {
    return { role: roleText || 'listen', path: localSocketPath(socketName, env), ...fromHost };
  }
  if (portText === '') return null;
  if (!/^[0-9]+$/.test(portText) || Number(portText) > 65535) {
    throw new Error(`ZUSOCKET_PORT is not a port: "${portText}"`);
  }
  const port = Number(portText);
  const role = roleText || (port === 0 ? 'listen' : 'connect');
  if (role === 'connect' && port === 0) throw new Error('cannot connect to port 0');
  return { role, port, ...fromHost };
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

// How many connections fit under the descriptor limit with a reserve left
// for the rest of the process; Infinity where Linux's /proc does not tell.
function descriptorRoom() {
  try {
    const limits = fs.readFileSync('/proc/self/limits', 'latin1');
    const match = /^Max open files\s+(\d+)/m.exec(limits);
    if (!match) return Infinity;
    return Number(match[1]) - fs.readdirSync('/proc/self/fd').length - DESCRIPTOR_RESERVE;
  } catch {
    return Infinity;
  }
}

/** Answers the library's handshake and requests on any number of connections. */
export class Companion {
  /**
   * `handler(text, request)` is called once per line that is neither "SYN" nor
   * "ACK" and returns the answer's body (a string or bytes), null for no
   * answer, or a promise of either. A handler that throws closes its connection.
   */
  constructor(
    handler,
    {
      verbose = false,
      maxLine = DEFAULT_MAX_LINE,
      connectTimeoutMs = 10000,
      anyLocalUser = false,
      handshakeTimeoutMs = DEFAULT_HANDSHAKE_TIMEOUT_MS,
      idleTimeoutMs = 0,
      endWithHost = null,
    } = {},
  ) {
    this.handler = handler;
    this.verbose = verbose;
    this.maxLine = maxLine;
    this.connectTimeoutMs = connectTimeoutMs;
    this.anyLocalUser = anyLocalUser;
    this.handshakeTimeoutMs = handshakeTimeoutMs;
    this.idleTimeoutMs = idleTimeoutMs;
    // null: as the endpoint listened on says (endpointFromEnv's startedToListen).
    this.endWithHost = endWithHost;
    /** Resolves when close() has run, by a call or because the host's connection ended. */
    this.closed = new Promise((resolve) => {
      this.resolveClosed = resolve;
    });
    this.server = null;
    this.socketFile = null;
    this.sockets = new Set();
    // Accepted sockets that have not completed a line yet, oldest first.
    this.unproven = new Set();
    this.descriptorRoom = Infinity;
    this.logs = { refused: new LogLimit(), silent: new LogLimit(), shed: new LogLimit(), accept: new LogLimit() };
  }

  /** Why the peer of `socket` may not be served, or null when it may. */
  async refusal(socket, isLocal) {
    if (this.anyLocalUser || typeof process.geteuid !== 'function') return null;
    // Node cannot ask a local socket for its peer: the socket file's mode
    // (this user only) is the check there.
    if (isLocal) return null;
    const uid = await tcpPeerUid(socket);
    if (uid === null) return 'its user cannot be learned';
    if (uid !== process.geteuid()) return `it is user ${uid}, not this companion's user ${process.geteuid()}`;
    return null;
  }

  // Checks a socket just accepted (paused, nothing read) and serves it, or
  // closes it without a byte.
  async admit(socket, isLocal) {
    // Shed before anything else, while the runtime may still be accepting
    // a burst: at the limit itself it would drop every waiting connection.
    if (this.sockets.size >= this.descriptorRoom) {
      const oldest = this.unproven.values().next().value;
      if (oldest !== undefined) {
        this.logs.shed.log('near the descriptor limit: dropped a connection that sent no line');
        this.unproven.delete(oldest);
        this.sockets.delete(oldest);
        oldest.destroy();
      }
    }
    this.sockets.add(socket);
    this.unproven.add(socket);
    socket.on('error', () => {});
    let reason;
    try {
      reason = await this.refusal(socket, isLocal);
    } catch (error) {
      reason = `its user cannot be learned (${error.message})`;
    }
    if (socket.destroyed) {
      this.sockets.delete(socket);
      this.unproven.delete(socket);
      return;
    }
    if (reason !== null) {
      this.logs.refused.log(`connection refused: ${reason}`);
      this.sockets.delete(socket);
      this.unproven.delete(socket);
      socket.destroy();
      return;
    }
    this.serveSocket(socket, 'listen');
    // After serveSocket's own handler, which takes the socket out of the set.
    socket.on('close', () => {
      if (this.endWithHost && this.sockets.size === 0 && this.server !== null) this.close();
    });
    socket.resume();
  }

  /**
   * Listens (request role) on 127.0.0.1:`port` (0: a free one) or the local
   * socket `path`; resolves with `{ port }` or `{ path }` once listening.
   */
  async listen(endpoint) {
    if (this.endWithHost === null) this.endWithHost = Boolean(endpoint.startedToListen);
    if (endpoint.path) await removeStaleSocket(endpoint.path);
    const isLocal = Boolean(endpoint.path);
    const server = net.createServer({ pauseOnConnect: true }, (socket) => this.admit(socket, isLocal));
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
    // At the descriptor limit the runtime drops what waits to be accepted and
    // reports it here; the companion keeps serving.
    server.on('error', (error) => this.logs.accept.log(`accepting failed: ${error.message}`));
    this.descriptorRoom = descriptorRoom();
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
    // The listener must be the host's: its user, as the host checks ours.
    let reason = null;
    if (!this.anyLocalUser && typeof process.geteuid === 'function') {
      if (endpoint.path) {
        const owner = fs.statSync(endpoint.path).uid;
        if (owner !== process.geteuid()) reason = `its socket file is user ${owner}'s`;
      } else {
        reason = await this.refusal(socket, false);
      }
    }
    if (reason !== null) {
      socket.destroy();
      const error = new Error(`not serving the listener reached: ${reason}`);
      error.code = 'EPERM';
      throw error;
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
    this.resolveClosed();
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
    // Listening, silence is bounded: before the first line, then between lines.
    let silence = null;
    let proven = role !== 'listen';
    let bound = proven ? 0 : this.handshakeTimeoutMs;
    const arm = () => {
      if (bound > 0) {
        const ms = bound;
        silence = setTimeout(() => {
          this.logs.silent.log(`dropped a connection silent for ${ms} ms`);
          socket.destroy();
        }, ms);
      }
    };
    const lineCame = () => {
      if (!proven) {
        proven = true;
        this.unproven.delete(socket);
        clearTimeout(silence);
        silence = null;
        bound = this.idleTimeoutMs;
        arm();
      } else if (silence !== null) {
        silence.refresh();
      }
    };
    if (role === 'listen') arm();
    socket.on('close', () => {
      clearTimeout(silence);
      this.unproven.delete(socket);
    });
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
      if (lines.length > 0) lineCame();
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
