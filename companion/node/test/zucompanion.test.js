// SPDX-License-Identifier: MIT
// The module's byte work and start convention, without a host: node --test test/
import assert from 'node:assert/strict';
import { Buffer } from 'node:buffer';
import net from 'node:net';
import { test } from 'node:test';

import {
  Companion,
  LineReader,
  LineTooLongError,
  endpointFromEnv,
  frame,
  frameLength,
  localSocketPath,
  splitEnvelope,
} from '../zucompanion.js';

test('frame lengths count the whole frame in bytes', () => {
  const rows = [
    ['', 'FCS5#'],
    ['SYN-ACK', 'FCS13#SYN-ACK'],
    ['0002#{"echo":"grüße"}', 'FCS29#'],
    ['x'.repeat(93), 'FCS99#'],
    ['x'.repeat(94), 'FCS101#'],
    ['x'.repeat(992), 'FCS999#'],
    ['x'.repeat(993), 'FCS1001#'],
  ];
  for (const [payload, start] of rows) {
    const bytes = frame(payload);
    assert.ok(bytes.toString('utf8').startsWith(start), `${payload.length}: ${bytes.subarray(0, 8)}`);
    assert.equal(bytes.length, Number(start.slice(3, start.indexOf('#'))), payload);
  }
  assert.equal(frameLength(95), 102);
});

test('lines are the same however the stream is split', () => {
  const stream = Buffer.from('SYN\n0001#grüße\n\n0002#raw:x\nrest', 'utf8');
  const whole = [];
  for (let size = 1; size <= stream.length; size += 1) {
    const reader = new LineReader(64);
    const lines = [];
    for (let start = 0; start < stream.length; start += size) {
      lines.push(...reader.push(stream.subarray(start, start + size)).map((line) => line.toString('utf8')));
    }
    if (size === 1) whole.push(...lines);
    assert.deepEqual(lines, whole, `reads of ${size} bytes`);
  }
  // Split inside the two-byte "ü" too; the unfinished "rest" is not a line.
  assert.deepEqual(whole, ['SYN', '0001#grüße', '', '0002#raw:x']);
});

test('a line over the maximum fails the reader for good', () => {
  const reader = new LineReader(4);
  assert.deepEqual(reader.push(Buffer.from('abcd\nab')).map(String), ['abcd']);
  assert.throws(() => reader.push(Buffer.from('cde')), LineTooLongError);
  assert.throws(() => reader.push(Buffer.from('\n')), LineTooLongError);
});

test('the envelope is four characters and a separator', () => {
  assert.deepEqual(splitEnvelope('0001#hi'), { id: '0001', text: 'hi' });
  assert.deepEqual(splitEnvelope('01ff#'), { id: '01ff', text: '' });
  assert.equal(splitEnvelope('001#hi'), null);
  assert.equal(splitEnvelope('hello'), null);
});

test('the start convention', () => {
  const rows = [
    [{ ZUSOCKET_PORT: '0' }, { role: 'listen', port: 0 }],
    [{ ZUSOCKET_PORT: '4711' }, { role: 'connect', port: 4711 }],
    // Told to listen by a host, the companion ends with the host's connection.
    [{ ZUSOCKET_PORT: '4711', ZUSOCKET_ROLE: 'listen' }, { role: 'listen', port: 4711, startedToListen: true }],
    [{ ZUSOCKET_SOCKET: 'x', ZUSOCKET_ROLE: 'listen', XDG_RUNTIME_DIR: '/run/u' }, { role: 'listen', path: '/run/u/x', startedToListen: true }],
    [{ ZUSOCKET_SOCKET: '/run/x.sock' }, { role: 'listen', path: '/run/x.sock' }],
    [{ ZUSOCKET_SOCKET: 'x', ZUSOCKET_ROLE: 'connect', XDG_RUNTIME_DIR: '/run/u' }, { role: 'connect', path: '/run/u/x' }],
    [{}, null],
  ];
  for (const [env, expected] of rows) assert.deepEqual(endpointFromEnv(env), expected, JSON.stringify(env));
  for (const env of [
    { ZUSOCKET_PORT: '0', ZUSOCKET_ROLE: 'connect' },
    { ZUSOCKET_PORT: '70000' },
    { ZUSOCKET_PORT: '-1' },
    { ZUSOCKET_PORT: '1', ZUSOCKET_SOCKET: 'x' },
    { ZUSOCKET_PORT: '1', ZUSOCKET_ROLE: 'serve' },
  ]) {
    assert.throws(() => endpointFromEnv(env), undefined, JSON.stringify(env));
  }
  assert.equal(localSocketPath('a/b', { XDG_RUNTIME_DIR: '/run/u' }), 'a/b');
});

// Connects to a listening companion, writes `bytes` and collects what comes
// back until `expected` bytes have come or the companion closes the connection.
function exchange(port, bytes, expected) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ host: '127.0.0.1', port });
    const chunks = [];
    let length = 0;
    let closed = false;
    const finish = () => resolve({ bytes: Buffer.concat(chunks).toString('utf8'), closed });
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      length += chunk.length;
      if (length >= expected) {
        socket.destroy();
        finish();
      }
    });
    socket.on('end', () => {
      closed = true;
      finish();
    });
    // A close with bytes unread on its side may reach us as a reset.
    socket.on('error', (error) => {
      if (error.code !== 'ECONNRESET') return reject(error);
      closed = true;
      return finish();
    });
    socket.write(bytes);
  });
}

test('a connection keeps its answers in order and its limits', async () => {
  const delays = { slow: 60, fast: 0 };
  const companion = new Companion(
    async (text) => {
      if (text === 'throw') throw new Error('handler failure');
      if (text === 'quiet') return null;
      await new Promise((resolve) => setTimeout(resolve, delays[text] ?? 0));
      return `raw:${text}`;
    },
    { maxLine: 16 },
  );
  const { port } = await companion.listen({ port: 0 });
  try {
    // The slow answer settles last but goes out first; nothing for "quiet"
    // or a line without an id.
    const ordered = `${frame('SYN-ACK')}${frame('0001#raw:slow')}${frame('0003#raw:fast')}`;
    const got = await exchange(port, 'SYN\n0001#slow\n0002#quiet\nno id\n0003#fast\n', Buffer.byteLength(ordered));
    assert.equal(got.bytes, ordered);

    // A line over the maximum (16) closes its connection without an answer.
    const tooLong = await exchange(port, `0004#${'x'.repeat(12)}\n`, 1);
    assert.deepEqual(tooLong, { bytes: '', closed: true });

    // A handler that throws closes its connection.
    const failed = await exchange(port, '0005#throw\n', 1);
    assert.deepEqual(failed, { bytes: '', closed: true });
  } finally {
    companion.close();
  }
});
