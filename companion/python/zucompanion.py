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
as one frame). The handler may also be a coroutine function, and one that
takes a second argument gets the line's ``Request`` (its ``role``, "listen"
or "connect", and its ``id``).

Started by a host (ZuCompanionProcess) with no option, a companion takes its
endpoint from the environment: ``await companion.run_from_environment()``
listens or connects as ``ZUSOCKET_PORT`` (or ``ZUSOCKET_SOCKET``) and
``ZUSOCKET_ROLE`` say. Told ``ZUSOCKET_ROLE=listen`` there, it ends once it
has served a connection and none is open any more: the host that started it
has closed its end, so it leaves at once instead of waiting to be killed
(``end_with_host`` chooses this for any use).

Who is served: only peers of this process's user (its effective uid), which
the kernel names (``SO_PEERCRED`` on a local socket; on TCP a
socket-diagnostics netlink query, else the ``/proc/net/tcp`` tables). A
connection of another user, or of one that cannot be learned, is closed
before a byte is read or written; ``Companion(handler, any_local_user=True)``
serves every local user. Connecting, the listener reached is checked the same
way (``PermissionError`` when refused).

Listening, a connection that completes no line within ``handshake_timeout``
seconds of being accepted (default 30; None: never) is dropped, and with
``idle_timeout`` set, one that completes none for that long after its first.
When descriptors run out, the oldest connection that has not completed a line
is dropped to admit a new one, and with none such accepting pauses for 0.1 s.
Refusals, drops and the want of descriptors are reported on standard error,
a few lines a second at most of each kind, then a count of those left out.
"""

from __future__ import annotations

import asyncio
import errno
import inspect
import json
import os
import socket
import stat
import struct
import sys
import time
from typing import Awaitable, Callable, Dict, Optional, Tuple, Union

__all__ = ["Companion", "Request", "frame", "endpoint_from_environment", "started_to_listen"]


class Request:
    """What a two-argument handler learns about the line it answers: ``role``
    is "listen" (the request role, ``id`` the four id characters) or
    "connect" (the server role, ``id`` None)."""

    __slots__ = ("text", "id", "role")

    def __init__(self, text: str, id: Optional[str], role: str) -> None:
        self.text = text
        self.id = id
        self.role = role

    def __repr__(self) -> str:
        return "Request(%r, id=%r, role=%r)" % (self.text, self.id, self.role)


Handler = Union[Callable[[str], Union[str, Awaitable[str]]],
                Callable[[str, Request], Union[str, Awaitable[str]]]]


def _takes_request(handler: Callable) -> bool:
    """Whether ``handler`` has a second positional parameter without a
    default (or takes ``*args``), so that handlers of one argument keep
    being called with the text alone."""
    try:
        parameters = list(inspect.signature(handler).parameters.values())
    except (TypeError, ValueError):
        return False
    positional = [p for p in parameters
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    if any(p.kind == p.VAR_POSITIONAL for p in parameters):
        return True
    return len(positional) >= 2 and positional[1].default is inspect.Parameter.empty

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


def started_to_listen() -> bool:
    """Whether a host started this process to listen for it
    (``ZUSOCKET_ROLE=listen``): such a host connects once and closes when it
    is done with the companion."""
    return os.environ.get("ZUSOCKET_ROLE") == "listen"


def endpoint_from_environment() -> Optional[tuple]:
    """Returns ``(role, where)`` as a host that started this process asks:
    ``role`` is "listen" or "connect", ``where`` a port (int) from
    ``ZUSOCKET_PORT`` or a local socket's path (str) from ``ZUSOCKET_SOCKET``;
    None when neither variable is set.

    ``ZUSOCKET_ROLE`` says the role; without it, port 0 and a path mean
    listen and any other port connect. Raises ValueError on a bad value.
    """
    path = os.environ.get("ZUSOCKET_SOCKET")
    text = os.environ.get("ZUSOCKET_PORT")
    if path is None and text is None:
        return None
    where: Union[int, str]
    if path is not None:
        where = path
    else:
        where = int(text)
        if not 0 <= where <= 65535:
            raise ValueError("ZUSOCKET_PORT out of range: %d" % where)
    role = os.environ.get("ZUSOCKET_ROLE") or ("connect" if where != 0 and isinstance(where, int)
                                               else "listen")
    if role not in ("listen", "connect"):
        raise ValueError("ZUSOCKET_ROLE must be listen or connect, not %r" % role)
    if role == "connect" and where == 0:
        raise ValueError("ZUSOCKET_ROLE=connect needs a ZUSOCKET_PORT other than 0")
    return role, where


def announce(where: Union[int, str]) -> None:
    """Prints the line a host waits for, ``{"listening":PORT}`` or
    ``{"listening":"PATH"}``, flushed."""
    print(json.dumps({"listening": where}, separators=(",", ":")), flush=True)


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


class _LogLimit:
    """One kind of report on standard error: a few lines a second, then the
    count of those left out."""

    LINES_PER_SECOND = 3

    def __init__(self) -> None:
        self._window = -1.0
        self._printed = 0
        self._skipped = 0

    def flush(self) -> None:
        if self._skipped:
            print("companion: %d more like the last one" % self._skipped,
                  file=sys.stderr, flush=True)
        self._skipped = 0

    def __call__(self, text: str) -> None:
        now = time.monotonic()
        if now - self._window >= 1.0:
            self.flush()
            self._window = now
            self._printed = 0
        if self._printed >= self.LINES_PER_SECOND:
            self._skipped += 1
            return
        self._printed += 1
        print("companion: " + text, file=sys.stderr, flush=True)


_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NLMSG_ERROR = 2
_NO_COOKIE = 0xFFFFFFFF
_TCP_LISTEN = 10
# Connections that have no file yet but wait for their listener to accept
# them (established, SYN_RECV, the kernel's NEW_SYN_RECV, CLOSE_WAIT).
_AWAITING_ACCEPT = (1, 3, 12, 8)
_NETLINK_UNAVAILABLE = (errno.EAFNOSUPPORT, errno.EPROTONOSUPPORT, errno.EACCES, errno.EPERM,
                        errno.EINVAL, errno.EOPNOTSUPP, errno.ENOSYS)
_MAPPED_PREFIX = b"\0" * 10 + b"\xff\xff"

_Address = Tuple[bytes, int]  # a packed IPv4 address and a port


class _PeerCheck:
    """Learns who owns the other end of a connection, on Linux. The netlink
    socket is kept open, so that a check still works when descriptors have
    run out."""

    def __init__(self) -> None:
        self._netlink: Optional[socket.socket] = None
        self._netlink_missing = not hasattr(socket, "AF_NETLINK")
        self._seq = 0

    def close(self) -> None:
        if self._netlink is not None:
            self._netlink.close()
            self._netlink = None

    def open(self) -> None:
        if self._netlink is not None or self._netlink_missing:
            return
        try:
            self._netlink = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM,
                                          _NETLINK_SOCK_DIAG)
        except OSError as error:
            self._netlink_missing = error.errno in _NETLINK_UNAVAILABLE
            return
        # The kernel answers while the request is sent; the bound only guards
        # against one that never does.
        self._netlink.settimeout(1.0)

    def uid(self, sock: socket.socket) -> Optional[int]:
        """The user owning the other end of a connected socket; None when it
        cannot be learned."""
        if sock.family == socket.AF_UNIX:
            if not hasattr(socket, "SO_PEERCRED"):
                return None
            try:
                _, uid, _ = struct.unpack("=iII", sock.getsockopt(
                    socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("=iII")))
            except OSError:
                return None
            return uid
        if sock.family != socket.AF_INET:
            return None
        try:
            own_host, own_port = sock.getsockname()[:2]
            peer_host, peer_port = sock.getpeername()[:2]
        except OSError:
            return None
        own = (socket.inet_aton(own_host), own_port)
        peer = (socket.inet_aton(peer_host), peer_port)
        entry = self._lookup(peer, own)
        if entry is None:
            return None
        uid, inode, state = entry
        # A connection still waiting in its listener's queue belongs to no
        # file yet: the listener's user is who will accept it.
        if inode == 0:
            if state not in _AWAITING_ACCEPT:
                return None
            entry = self._lookup(peer, (own[0], 0))
            if entry is None:
                return None
            uid = entry[0]
        return uid

    def _lookup(self, local: _Address, remote: _Address) -> Optional[Tuple[int, int, int]]:
        """(uid, inode, state) of the socket whose own end is ``local`` and
        other end ``remote``; remote's port 0 asks for the listener on local."""
        self.open()
        if self._netlink is not None:
            try:
                return self._diag_lookup(local, remote)
            except OSError as error:
                # A socket netlink does not know is unknown to the tables
                # too, and reading them costs time for every connection here.
                if error.errno not in _NETLINK_UNAVAILABLE:
                    return None
        elif not self._netlink_missing:
            return None
        return _proc_lookup(local, remote)

    def _diag_lookup(self, local: _Address, remote: _Address) -> Optional[Tuple[int, int, int]]:
        assert self._netlink is not None
        self._seq = (self._seq + 1) & 0xFFFFFFFF
        request = (struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
                   + struct.pack("!HH", local[1], remote[1])
                   + local[0].ljust(16, b"\0") + remote[0].ljust(16, b"\0")
                   + struct.pack("=III", 0, _NO_COOKIE, _NO_COOKIE))
        header = struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST,
                             self._seq, 0)
        self._netlink.sendto(header + request, (0, 0))
        while True:
            try:
                reply, sender = self._netlink.recvfrom(8192)
            except socket.timeout:
                raise OSError(errno.ETIMEDOUT, "no answer from the kernel") from None
            if len(reply) < 16:
                raise OSError(errno.EPROTO, "short answer")
            length, kind, _, seq, _ = struct.unpack_from("=IHHII", reply)
            # Only the kernel (port 0) speaks for the socket table; an answer
            # to an earlier question that timed out is skipped.
            if sender[0] != 0 or seq != self._seq or length > len(reply):
                continue
            if kind == _NLMSG_ERROR:
                code = -struct.unpack_from("=i", reply, 16)[0] if length >= 20 else errno.EPROTO
                if code == errno.ENOENT:
                    return None
                raise OSError(code, os.strerror(code))
            if kind != _SOCK_DIAG_BY_FAMILY or length < 16 + 72:
                raise OSError(errno.EPROTO, "unexpected answer")
            family, state = struct.unpack_from("=BB", reply, 16)
            sport, dport = struct.unpack_from("!HH", reply, 20)
            src, dst = reply[24:40], reply[40:56]
            uid, inode = struct.unpack_from("=II", reply, 16 + 64)
            if sport != local[1]:
                return None
            if remote[1] != 0 and (dport != remote[1] or not _same_address(family, src, local[0])
                                   or not _same_address(family, dst, remote[0])):
                return None
            if remote[1] == 0 and state != _TCP_LISTEN:
                return None
            return uid, inode, state


def _same_address(family: int, kernel: bytes, address: bytes) -> bool:
    """Whether an address the kernel reports for a socket of ``family`` is the
    IPv4 ``address``: a dual-stack IPv6 socket reports it mapped."""
    if family == socket.AF_INET:
        return kernel[:4] == address
    return family == socket.AF_INET6 and kernel == _MAPPED_PREFIX + address


def _table_address(text: str, words: int) -> Tuple[bytes, int]:
    """"0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6), each word in
    the kernel's byte order, as packed bytes and a port."""
    digits, port = text.split(":")
    if len(digits) != 8 * words:
        raise ValueError(text)
    packed = b"".join(struct.pack("=I", int(digits[i:i + 8], 16)) for i in range(0, len(digits), 8))
    return packed, int(port, 16)


def _proc_lookup(local: _Address, remote: _Address) -> Optional[Tuple[int, int, int]]:
    """The slow path, for kernels without socket diagnostics: the same
    question put to /proc/net/tcp and /proc/net/tcp6."""
    for path, words, family in (("/proc/net/tcp", 1, socket.AF_INET),
                                ("/proc/net/tcp6", 4, socket.AF_INET6)):
        try:
            with open(path) as table:
                rows = table.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            # sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            fields = row.split()
            try:
                own, own_port = _table_address(fields[1], words)
                other, other_port = _table_address(fields[2], words)
                state, uid, inode = int(fields[3], 16), int(fields[7]), int(fields[9])
            except (IndexError, ValueError):
                continue
            if own_port != local[1] or not _same_address(family, own, local[0]):
                continue
            if remote[1] != 0:
                if other_port == remote[1] and _same_address(family, other, remote[0]):
                    return uid, inode, state
            elif state == _TCP_LISTEN:
                return uid, inode, state
    return None


# asyncio's default of 64 KiB would end the connection at the first longer line.
LINE_LIMIT = 64 * 1024 * 1024


class Companion:
    """Answers the library's handshake and requests on any number of connections."""

    def __init__(self, handler: Handler, verbose: bool = False, *,
                 any_local_user: bool = False,
                 handshake_timeout: Optional[float] = 30.0,
                 idle_timeout: Optional[float] = None,
                 end_with_host: Optional[bool] = None) -> None:
        """``end_with_host``: listening, end ``serve``/``serve_unix`` once a
        connection has been served and none is open any more. None: only
        when ``run_from_environment`` listens with ``ZUSOCKET_ROLE=listen``."""
        self._handler = handler
        self._takes_request = _takes_request(handler)
        self._end_with_host = end_with_host
        self._verbose = verbose
        self._any_local_user = any_local_user
        self._handshake_timeout = handshake_timeout
        self._idle_timeout = idle_timeout
        self._peers = _PeerCheck()
        self._log_refused = _LogLimit()
        self._log_silent = _LogLimit()
        self._log_shed = _LogLimit()
        self._log_descriptors = _LogLimit()

    async def serve(self, port: int, host: str = "127.0.0.1",
                    ready: Optional[Callable[[int], None]] = None) -> None:
        """Listens for request clients until cancelled (or, ending with the
        host, until its last connection has gone), on the first address
        ``host`` names.

        ``ready`` is called with the port listened on (useful with port 0).
        The peer check knows IPv4 peers, where the library connects; on
        another family every peer's user is unknown, so only
        ``any_local_user`` serves there.
        """
        family, kind, proto, _, address = socket.getaddrinfo(
            host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
        listener = socket.socket(family, kind, proto)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(address)
            listener.listen(socket.SOMAXCONN)
        except OSError:
            listener.close()
            raise
        if ready is not None:
            ready(listener.getsockname()[1])
        await self._accept_loop(listener)

    async def serve_unix(self, path: str,
                         ready: Optional[Callable[[str], None]] = None) -> None:
        """Listens for request clients on the local socket ``path`` as
        ``serve`` does on a port; the bytes are the same as on TCP.

        The socket is made readable and writable by this user only. A stale
        socket file of this user is replaced; a file of another user, one
        that is not a socket, or a socket something listens on raises OSError.
        ``ready`` is called with the path once listening. The file is removed
        when this ends, cancelled included (a SIGTERM handler that cancels the
        task, as ``example_echo.py`` installs, cleans up the same way).
        """
        _clear_socket_path(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # The file is made with the process's umask; none but the user may
        # connect, from the first moment on.
        saved = os.umask(0o077)
        try:
            listener.bind(path)
            listener.listen(socket.SOMAXCONN)
        except OSError:
            listener.close()
            raise
        finally:
            os.umask(saved)
        bound = os.lstat(path)
        try:
            if ready is not None:
                ready(path)
            await self._accept_loop(listener)
        finally:
            try:
                now = os.lstat(path)
                if (now.st_dev, now.st_ino) == (bound.st_dev, bound.st_ino):
                    os.unlink(path)
            except OSError:
                pass

    async def _accept_loop(self, listener: socket.socket) -> None:
        """Accepts, checks and serves connections until cancelled or, ending
        with the host, until none is open after one was admitted; closes the
        listener and every connection when it ends."""
        loop = asyncio.get_running_loop()
        listener.setblocking(False)
        if not self._any_local_user:
            self._peers.open()
        # Connections that have not completed a line yet, oldest first.
        unproven: Dict[asyncio.Task, asyncio.StreamWriter] = {}
        tasks = set()
        # Set when the host's last connection has gone and the companion ends with it.
        ended = loop.create_future()

        def connection_ended(task: asyncio.Task) -> None:
            tasks.discard(task)
            unproven.pop(task, None)
            if self._end_with_host and not tasks and not ended.done():
                ended.set_result(None)
        accepting: Optional[asyncio.Future] = None
        try:
            while True:
                accepting = asyncio.ensure_future(loop.sock_accept(listener))
                await asyncio.wait((accepting, ended), return_when=asyncio.FIRST_COMPLETED)
                if ended.done():
                    break
                try:
                    conn, _ = accepting.result()
                except OSError as error:
                    if error.errno not in (errno.EMFILE, errno.ENFILE):
                        raise
                    if unproven:
                        task = next(iter(unproven))
                        self._log_shed("out of descriptors: dropped a connection that sent"
                                       " no line")
                        unproven.pop(task).transport.abort()
                        # The socket is closed on the loop's next turn.
                        await asyncio.sleep(0)
                        await asyncio.sleep(0)
                    else:
                        self._log_descriptors("out of descriptors (%s); accepting again in"
                                              " 0.1 s" % os.strerror(error.errno))
                        await asyncio.sleep(0.1)
                    continue
                reason = self._refusal(conn)
                if reason is not None:
                    conn.close()
                    self._log_refused("connection refused: " + reason)
                    continue
                if conn.family != socket.AF_UNIX:
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    reader, writer = await asyncio.open_connection(sock=conn, limit=LINE_LIMIT)
                except OSError:
                    conn.close()
                    continue
                task = asyncio.ensure_future(self._serve_accepted(reader, writer, unproven))
                unproven[task] = writer
                tasks.add(task)
                task.add_done_callback(connection_ended)
        finally:
            if accepting is not None:
                if not accepting.done():
                    accepting.cancel()
                elif not accepting.cancelled() and accepting.exception() is None:
                    # Accepted in the same turn as the last connection ended.
                    accepting.result()[0].close()
            listener.close()
            for task in list(tasks):
                task.cancel()
            for log in (self._log_refused, self._log_silent, self._log_shed,
                        self._log_descriptors):
                log.flush()

    def _refusal(self, conn: socket.socket) -> Optional[str]:
        """Why the peer of ``conn`` may not be served; None when it may."""
        if self._any_local_user:
            return None
        uid = self._peers.uid(conn)
        if uid is None:
            return "its user cannot be learned"
        if uid != os.geteuid():
            return "it is user %d, not this companion's user %d" % (uid, os.geteuid())
        return None

    async def _serve_accepted(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                              unproven: Dict[asyncio.Task, asyncio.StreamWriter]) -> None:
        task = asyncio.current_task()

        def proven() -> None:
            unproven.pop(task, None)
        await self.handle(reader, writer, first_line=proven)

    async def connect(self, port: int, host: str = "127.0.0.1",
                      timeout: float = 10.0) -> None:
        """Connects to a listening ZuSocketServer, retrying for up to ``timeout``
        seconds, and serves that connection until the server closes it.
        Raises PermissionError when the listener reached is another user's."""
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
        # The listener must be the host's: its user, as the host checks ours.
        reason = self._refusal(writer.get_extra_info("socket"))
        if reason is not None:
            writer.transport.abort()
            self._peers.close()
            raise PermissionError(errno.EPERM, "not serving the listener reached: " + reason)
        self._peers.close()
        await self.handle(reader, writer, enveloped=False)

    async def run_from_environment(self, timeout: float = 10.0) -> None:
        """Listens (announcing the port) or connects as the environment says;
        see ``endpoint_from_environment``. Raises ValueError when it says neither."""
        endpoint = endpoint_from_environment()
        if endpoint is None:
            raise ValueError("ZUSOCKET_PORT is not set")
        role, where = endpoint
        if self._end_with_host is None:
            self._end_with_host = role == "listen" and started_to_listen()
        if isinstance(where, str):
            if role == "listen":
                await self.serve_unix(where, ready=announce)
            else:
                await self.connect_unix(where, timeout=timeout)
        elif role == "listen":
            await self.serve(where, ready=announce)
        else:
            await self.connect(where, timeout=timeout)

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                     enveloped: bool = True,
                     first_line: Optional[Callable[[], None]] = None) -> None:
        """Serves one connection until its peer closes it; ``enveloped`` is the
        request role, where every line is ``IIII#TEXT``. There the silence
        bounds apply, and ``first_line`` is called once a line has come."""
        bound = self._handshake_timeout if enveloped else None
        try:
            while True:
                # readline() reassembles lines that arrive split and separates
                # lines that arrive together; a last line without "\n" is taken too.
                try:
                    line = await asyncio.wait_for(reader.readline(), bound)
                except asyncio.TimeoutError:
                    self._log_silent("dropped a connection silent for %d ms" % round(bound * 1000))
                    writer.transport.abort()
                    break
                if not line:
                    break
                if enveloped:
                    bound = self._idle_timeout
                if first_line is not None:
                    first_line()
                    first_line = None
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
        if not enveloped:
            prefix, body = "", text
        elif len(text) > _ID_DIGITS and text[_ID_DIGITS] == "#":
            prefix, body = text[:_ID_DIGITS + 1], text[_ID_DIGITS + 1:]
        else:
            # A request client only sends enveloped lines; anything else has
            # no id to answer with.
            if self._verbose:
                print("companion: line without an id ignored", file=sys.stderr, flush=True)
            return None
        if self._takes_request:
            result = self._handler(body, Request(body, prefix[:_ID_DIGITS] or None,
                                                 "listen" if enveloped else "connect"))
        else:
            result = self._handler(body)
        if inspect.isawaitable(result):
            result = await result
        return (prefix + result).encode("utf-8")
