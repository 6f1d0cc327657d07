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

Started by a host (ZuCompanionProcess) with no option, a companion takes its
endpoint from the environment: ``await companion.run_from_environment()``
listens or connects as ``ZUSOCKET_PORT`` and ``ZUSOCKET_ROLE`` say.

A line without the ``IIII#`` envelope (what a ZuSocketServer sends) is passed
to the handler whole, and the answer goes back without an id. The handler may
also be a coroutine function.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import os
import sys
from typing import Awaitable, Callable, Optional, Union

__all__ = ["Companion", "frame", "endpoint_from_environment"]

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


def endpoint_from_environment() -> Optional[tuple]:
    """Returns ``("listen", port)`` or ``("connect", port)`` as a host that
    started this process asks through ``ZUSOCKET_PORT`` and ``ZUSOCKET_ROLE``,
    or None when ``ZUSOCKET_PORT`` is not set.

    Without ``ZUSOCKET_ROLE``, port 0 means listen and any other port connect.
    Raises ValueError on a value that is neither.
    """
    text = os.environ.get("ZUSOCKET_PORT")
    if text is None:
        return None
    port = int(text)
    if not 0 <= port <= 65535:
        raise ValueError("ZUSOCKET_PORT out of range: %d" % port)
    role = os.environ.get("ZUSOCKET_ROLE") or ("listen" if port == 0 else "connect")
    if role not in ("listen", "connect"):
        raise ValueError("ZUSOCKET_ROLE must be listen or connect, not %r" % role)
    if role == "connect" and port == 0:
        raise ValueError("ZUSOCKET_ROLE=connect needs a ZUSOCKET_PORT other than 0")
    return role, port


def announce(port: int) -> None:
    """Prints the line a host waits for, ``{"listening":PORT}``, flushed."""
    print(json.dumps({"listening": port}, separators=(",", ":")), flush=True)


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

    async def connect(self, port: int, host: str = "127.0.0.1",
                      timeout: float = 10.0) -> None:
        """Connects to a listening ZuSocketServer, retrying for up to ``timeout``
        seconds, and serves that connection until the server closes it."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            try:
                reader, writer = await asyncio.open_connection(host, port, limit=LINE_LIMIT)
                break
            except OSError:
                if loop.time() + 0.1 >= deadline:
                    raise
                await asyncio.sleep(0.1)
        await self.handle(reader, writer)

    async def run_from_environment(self, timeout: float = 10.0) -> None:
        """Listens (announcing the port) or connects as the environment says;
        see ``endpoint_from_environment``. Raises ValueError when it says neither."""
        endpoint = endpoint_from_environment()
        if endpoint is None:
            raise ValueError("ZUSOCKET_PORT is not set")
        role, port = endpoint
        if role == "listen":
            await self.serve(port, ready=announce)
        else:
            await self.connect(port, timeout=timeout)

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        """Serves one connection until its peer closes it."""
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
                payload = await self._answer(line)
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

    async def _answer(self, line: bytes) -> Optional[bytes]:
        # "SYN" may come again on the same connection; each one is answered.
        if line == _SYN:
            return _SYN_ACK
        if line == _ACK:
            return None
        text = line.decode("utf-8", "replace")
        if len(text) > _ID_DIGITS and text[_ID_DIGITS] == "#":
            prefix, body = text[:_ID_DIGITS + 1], text[_ID_DIGITS + 1:]
        else:
            prefix, body = "", text
        result = self._handler(body)
        if inspect.isawaitable(result):
            result = await result
        return (prefix + result).encode("utf-8")
