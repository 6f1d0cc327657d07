# SPDX-License-Identifier: MIT
"""The companion's side of a ZuSocket connection, on asyncio streams.

The host's library writes UTF-8 lines ending in "\\n"; the companion answers
with frames ``FCS<length>#<payload>`` whose length counts the bytes of the
whole frame. A connection opens with "SYN" / "SYN-ACK" / "ACK". Request
lines are ``IIII#TEXT`` (a four-digit hex id); the answer payload repeats
``IIII#`` and carries either a JSON object or array, or ``raw:`` and text.

Whole use, answering every request with a JSON object::

    import asyncio, json
    from zucompanion import Companion

    def answer(text: str) -> str:                 # called once per request
        return json.dumps({"echo": text})          # or "raw:" + some text

    companion = Companion(answer)
    asyncio.run(companion.serve(4711))             # request clients connect here
    # or: asyncio.run(companion.connect(4712))     # to a listening ZuSocketServer
    # or, on a local socket: companion.serve_unix(path) / companion.connect_unix(path)

The role follows from how the companion is started, never from the text:
``serve`` is the request role (lines carry the ``IIII#`` envelope, the answer
repeats it); ``connect`` is the server role (a ZuSocketServer's lines carry
no envelope, each one is passed to the handler whole and its answer goes back
as one frame). The handler may also be a coroutine function.
"""

from __future__ import annotations

import asyncio
import errno
import inspect
import os
import socket
import stat
import sys
from typing import Awaitable, Callable, Optional, Union

__all__ = ["Companion", "frame"]

Handler = Callable[[str], Union[str, Awaitable[str]]]

_SYN = b"SYN"
_ACK = b"ACK"
_SYN_ACK = b"SYN-ACK"
_ID_DIGITS = 4


def frame_length(other_bytes: int) -> int:
    """Returns the length field of a frame whose bytes other than the field's
    digits number ``other_bytes`` ("FCS", "#" and the payload).

    The field counts its own digits too, so their number is the one that fits
    the total it spells.
    """
    digits = 1
    while len(str(other_bytes + digits)) != digits:
        digits += 1
    return other_bytes + digits


def frame(payload: bytes) -> bytes:
    """Returns the whole frame for ``payload``."""
    return b"FCS%d#" % frame_length(3 + 1 + len(payload)) + payload


def _clear_socket_path(path: str) -> None:
    """Removes a stale socket file of this user at ``path``; raises OSError when
    the path is another user's, is not a socket, or something listens there.

    asyncio would remove any socket file there, a live one included.
    """
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if info.st_uid != os.geteuid():
        raise OSError(errno.EPERM, "%s belongs to user %d, not to user %d"
                      % (path, info.st_uid, os.geteuid()))
    if not stat.S_ISSOCK(info.st_mode):
        raise OSError(errno.EEXIST, "%s is there and is not a socket" % path)
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.setblocking(False)
    try:
        probe.connect(path)
        live = True
    except BlockingIOError:
        live = True
    except OSError:
        live = False
    finally:
        probe.close()
    if live:
        raise OSError(errno.EADDRINUSE, "another server listens on %s" % path)
    os.unlink(path)


# asyncio's default of 64 KiB would end the connection at the first longer line.
LINE_LIMIT = 64 * 1024 * 1024


class Companion:
    """Answers the library's handshake and requests on any number of connections."""

    def __init__(self, handler: Handler, verbose: bool = False) -> None:
        self._handler = handler
        self._verbose = verbose

    async def serve(self, port: int, host: str = "127.0.0.1",
                    ready: Optional[Callable[[int], None]] = None) -> None:
        """Listens for request clients until cancelled.

        ``ready`` is called with the port listened on (useful with port 0).
        """
        server = await asyncio.start_server(self.handle, host, port, limit=LINE_LIMIT)
        async with server:
            if ready is not None:
                ready(server.sockets[0].getsockname()[1])
            await server.serve_forever()

    async def serve_unix(self, path: str,
                         ready: Optional[Callable[[str], None]] = None) -> None:
        """Listens for request clients on the local socket ``path`` until
        cancelled; the bytes are the same as on TCP.

        The socket is made readable and writable by this user only. A stale
        socket file of this user is replaced; a file of another user, one
        that is not a socket, or a socket something listens on raises OSError.
        ``ready`` is called with the path once listening.
        """
        _clear_socket_path(path)
        # asyncio creates the file with the process's umask; none but the
        # user may connect, from the first moment on.
        saved = os.umask(0o077)
        try:
            server = await asyncio.start_unix_server(self.handle, path, limit=LINE_LIMIT)
        finally:
            os.umask(saved)
        async with server:
            if ready is not None:
                ready(path)
            await server.serve_forever()

    async def connect(self, port: int, host: str = "127.0.0.1",
                      timeout: float = 10.0) -> None:
        """Connects to a listening ZuSocketServer, retrying for up to ``timeout``
        seconds, and serves that connection until the server closes it."""
        await self._connect_retrying(
            lambda: asyncio.open_connection(host, port, limit=LINE_LIMIT), timeout)

    async def connect_unix(self, path: str, timeout: float = 10.0) -> None:
        """As connect, to a ZuSocketServer listening on the local socket ``path``."""
        await self._connect_retrying(
            lambda: asyncio.open_unix_connection(path, limit=LINE_LIMIT), timeout)

    async def _connect_retrying(self, open_streams, timeout: float) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            try:
                reader, writer = await open_streams()
                break
            except OSError:
                if loop.time() + 0.1 >= deadline:
                    raise
                await asyncio.sleep(0.1)
        await self.handle(reader, writer, enveloped=False)

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                     enveloped: bool = True) -> None:
        """Serves one connection until its peer closes it; ``enveloped`` is the
        request role, where every line is ``IIII#TEXT``."""
        try:
            while True:
                # readline() reassembles lines that arrive split and separates
                # lines that arrive together; a last line without "\n" is taken too.
                line = await reader.readline()
                if not line:
                    break
                if line.endswith(b"\n"):
                    line = line[:-1]
                if self._verbose:
                    print("companion received %r" % line.decode("utf-8", "replace"),
                          file=sys.stderr, flush=True)
                payload = await self._answer(line, enveloped)
                if payload is not None:
                    writer.write(frame(payload))
                    await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except ConnectionError:
                pass

    async def _answer(self, line: bytes, enveloped: bool) -> Optional[bytes]:
        # "SYN" may come again on the same connection; each one is answered.
        if line == _SYN:
            return _SYN_ACK
        if line == _ACK:
            return None
        text = line.decode("utf-8", "replace")
        if enveloped and len(text) > _ID_DIGITS and text[_ID_DIGITS] == "#":
            prefix, body = text[:_ID_DIGITS + 1], text[_ID_DIGITS + 1:]
        else:
            prefix, body = "", text
        result = self._handler(body)
        if inspect.isawaitable(result):
            result = await result
        return (prefix + result).encode("utf-8")
