#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Echo companion, like ``zusocket companion``. Listening (the request role) it
answers request IIII#TEXT with IIII#{"echo":TEXT}, or with IIII#TEXT when TEXT
starts with "raw:"; connected to a ZuSocketServer (the server role) it answers
each line with a frame of the same text.

    python3 example_echo.py --port 4711             # listen for request clients
    python3 example_echo.py --port 4712 --connect   # connect to a ZuSocketServer
    python3 example_echo.py --socket /run/user/1000/echo            # the same on
    python3 example_echo.py --socket /run/user/1000/host --connect  # local sockets

Listening, it prints {"listening":PORT} (or {"listening":"PATH"}) first
(``--port 0`` picks a free port) and runs until stopped (SIGTERM or SIGINT,
removing its socket file); connected, it ends when the server closes the
connection.
Without --port or --socket it follows ZUSOCKET_PORT / ZUSOCKET_SOCKET and
ZUSOCKET_ROLE, as a host that starts it (ZuCompanionProcess) sets them;
started with ZUSOCKET_ROLE=listen it ends, status 0, once the host's
connection has closed.
Only peers of its own user are served unless --any-local-user is given.
"""

import argparse
import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zucompanion import (Companion, Request, announce, endpoint_from_environment,  # noqa: E402
                         started_to_listen)


def echo(text: str, request: Request) -> str:
    # The server role echoes each line as it came.
    if request.role == "connect" or text.startswith("raw:"):
        return text
    # Non-ASCII stays UTF-8 on the wire, the way the C++ companion writes it.
    return json.dumps({"echo": text}, ensure_ascii=False, separators=(",", ":"))


async def until_signalled(work) -> None:
    """Runs ``work`` until it ends or SIGTERM or SIGINT comes; a signal
    cancels it, so that it cleans up (its socket file) as on any other end."""
    task = asyncio.ensure_future(work)
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, task.cancel)
    await task


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--port", type=int,
                       help="port on 127.0.0.1 to listen on (0: a free one), or the server's;"
                            " without --port and --socket, the ZUSOCKET_ variables")
    where.add_argument("--socket", metavar="PATH",
                       help="local socket to listen on (made user-only), or the server's")
    parser.add_argument("--connect", action="store_true",
                        help="connect to a listening ZuSocketServer instead of listening")
    parser.add_argument("--verbose", action="store_true",
                        help="print every line received on standard error")
    parser.add_argument("--timeout", type=int, default=10000,
                        help="with --connect: how long to retry connecting, in ms")
    parser.add_argument("--handshake-timeout", type=int, default=30000, metavar="MS",
                        help="listening: drop a connection that sends no line within MS"
                             " (0: never)")
    parser.add_argument("--idle-timeout", type=int, default=0, metavar="MS",
                        help="listening: drop a connection that sends no line for MS after"
                             " its first (0: never)")
    parser.add_argument("--any-local-user", action="store_true",
                        help="serve, and connect to, peers of every local user")
    args = parser.parse_args()
    from_environment = args.port is None and args.socket is None
    if from_environment:
        try:
            endpoint = endpoint_from_environment()
        except ValueError as error:
            parser.error(str(error))
        if endpoint is None:
            parser.error("--port or --socket is required unless ZUSOCKET_PORT or"
                         " ZUSOCKET_SOCKET is set")
        args.connect = endpoint[0] == "connect"
        if isinstance(endpoint[1], str):
            args.socket = endpoint[1]
        else:
            args.port = endpoint[1]

    companion = Companion(echo, verbose=args.verbose, any_local_user=args.any_local_user,
                          handshake_timeout=args.handshake_timeout / 1000.0 or None,
                          idle_timeout=args.idle_timeout / 1000.0 or None,
                          end_with_host=from_environment and started_to_listen())
    if args.socket is not None and args.connect:
        work = companion.connect_unix(args.socket, timeout=args.timeout / 1000.0)
    elif args.socket is not None:
        work = companion.serve_unix(args.socket, ready=announce)
    elif args.connect:
        work = companion.connect(args.port, timeout=args.timeout / 1000.0)
    else:
        work = companion.serve(args.port, ready=announce)
    try:
        asyncio.run(until_signalled(work))
    except (KeyboardInterrupt, asyncio.CancelledError):
        pass
    except OSError as error:
        print("example_echo: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
