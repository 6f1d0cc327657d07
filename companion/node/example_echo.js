#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// Echo companion for Node.js, like `zusocket companion`: listening, it answers
// the request IIII#TEXT with IIII#{"echo":TEXT}, or with IIII#TEXT when TEXT
// starts with "raw:"; connected to a ZuSocketServer, it answers every line
// with a frame of the same text.
//
//     node example_echo.js --port 4711              listen for request clients (0: any port)
//     node example_echo.js --port 4712 --connect    connect to a ZuSocketServer
//     node example_echo.js --socket NAME [--connect]  the same over a local socket
//     node example_echo.js                          from ZUSOCKET_PORT / ZUSOCKET_SOCKET / ZUSOCKET_ROLE
//
// Listening, it prints {"listening":PORT} (or the socket's path) first and runs
// until stopped, or, started by a host with ZUSOCKET_ROLE=listen, until the
// host's connection has closed; connected, it ends when the server closes the
// connection.
// Only peers of its own user are served unless --any-local-user is given;
// listening, a connection that sends no line within --handshake-timeout MS
// (default 30000, 0: never) is dropped, and with --idle-timeout MS one that
// sends none for that long after its first.

import { parseArgs } from 'node:util';
import { Companion, endpointFromEnv, localSocketPath } from './zucompanion.js';

function echo(text, request) {
  if (request.role === 'connect' || text.startsWith('raw:')) return text;
  return JSON.stringify({ echo: text });
}

function usage(message) {
  process.stderr.write(
    `example_echo: ${message}\nusage: example_echo.js [--port P | --socket NAME] [--connect] [--verbose] [--timeout MS]\n` +
      `         [--handshake-timeout MS] [--idle-timeout MS] [--any-local-user]\n`,
  );
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      port: { type: 'string' },
      socket: { type: 'string' },
      connect: { type: 'boolean', default: false },
      verbose: { type: 'boolean', default: false },
      timeout: { type: 'string', default: '10000' },
      'handshake-timeout': { type: 'string', default: '30000' },
      'idle-timeout': { type: 'string', default: '0' },
      'any-local-user': { type: 'boolean', default: false },
    },
  }));
} catch (error) {
  usage(error.message);
}

let endpoint;
const role = values.connect ? 'connect' : 'listen';
try {
  if (values.port !== undefined && values.socket !== undefined) usage('--port and --socket exclude each other');
  if (values.socket !== undefined) {
    endpoint = { role, path: localSocketPath(values.socket) };
  } else if (values.port !== undefined) {
    if (!/^[0-9]+$/.test(values.port) || Number(values.port) > 65535) usage(`not a port: ${values.port}`);
    endpoint = { role, port: Number(values.port) };
  } else {
    endpoint = endpointFromEnv();
    if (endpoint === null) usage('no --port or --socket, and neither ZUSOCKET_PORT nor ZUSOCKET_SOCKET is set');
  }
} catch (error) {
  usage(error.message);
}

const companion = new Companion(echo, {
  verbose: values.verbose,
  connectTimeoutMs: Number(values.timeout),
  handshakeTimeoutMs: Number(values['handshake-timeout']),
  idleTimeoutMs: Number(values['idle-timeout']),
  anyLocalUser: values['any-local-user'],
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    companion.close();
    process.exit(0);
  });
}
try {
  await companion.run(endpoint);
} catch (error) {
  process.stderr.write(`example_echo: ${error.message}\n`);
  process.exit(1);
}
