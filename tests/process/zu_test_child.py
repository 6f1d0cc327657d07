#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A companion that misbehaves on purpose, for the tests of ZuCompanionProcess.

    zu_test_child.py MODE COMPANION_DIR

MODE is one of: exit (exits with code 3 at once), silent (neither announces
nor connects), crash (answers each request, then kills itself), late (meets
the host once the file named by ZU_TEST_GO exists), flood (writes 10 MB of
standard error, then meets), foreign (once ZU_TEST_GO exists, announces the
port ZU_TEST_PORT or the socket it was given, without listening there),
grandchild (starts a sleep that holds none of its descriptors, prints
{"grandchild":PID}, then meets), garbage (writes controls, a 1 MiB line and
200 short lines to standard error, then meets), leave (meets, and exits with
code 0 as soon as a connection it served has closed), hijacked (listens on the
socket it was given at once, and announces it once ZU_TEST_GO exists, without
ever accepting), slowaccept (announces, then lets the host's connection
wait unaccepted for a second before it serves).
"""

import asyncio
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[2])

from zucompanion import Companion  # noqa: E402

FLOOD_LINES = 100 * 1024  # of 100 bytes each, newline included


def echo(text: str) -> str:
    return json.dumps({"echo": text}, separators=(",", ":"))


def crash_after(text: str) -> str:
    # The answer is written before the loop runs the timer.
    asyncio.get_running_loop().call_later(0.2, os.kill, os.getpid(), signal.SIGKILL)
    return echo(text)


class LeavingCompanion(Companion):
    """Ends the process once the first connection it served is over."""

    async def handle(self, reader, writer, enveloped=True, first_line=None) -> None:
        await super().handle(reader, writer, enveloped, first_line)
        sys.stdout.flush()
        os._exit(0)


def announce_and_wait(where) -> None:
    # Blocks the loop, so that a connection made meanwhile waits in the queue.
    print(json.dumps({"listening": where}), flush=True)
    time.sleep(1.0)


def wait_for_go() -> None:
    deadline = time.monotonic() + 60
    while not os.path.exists(os.environ["ZU_TEST_GO"]) and time.monotonic() < deadline:
        time.sleep(0.02)


def main() -> int:
    mode = sys.argv[1]
    if mode == "exit":
        return 3
    if mode == "silent":
        time.sleep(120)
        return 0
    if mode == "hijacked":
        import socket
        path = os.environ["ZUSOCKET_SOCKET"]
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(8)
        wait_for_go()
        print(json.dumps({"listening": path}), flush=True)
        time.sleep(120)
        return 0
    if mode in ("late", "foreign"):
        wait_for_go()
    if mode == "foreign":
        where = os.environ.get("ZU_TEST_PORT")
        announced = int(where) if where else os.environ["ZUSOCKET_SOCKET"]
        print(json.dumps({"listening": announced}), flush=True)
        time.sleep(120)
        return 0
    if mode == "grandchild":
        sleeper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(json.dumps({"grandchild": sleeper.pid}), flush=True)
    if mode == "garbage":
        err = sys.stderr.buffer
        err.write(b"esc \x1b[31mred\n")
        err.write(b"c1 \xc2\x9b\n")
        err.write(b"bidi \xe2\x80\xaeevil\n")
        err.write(b"y" * (1 << 20) + b"\n")
        for n in range(200):
            err.write(b"line %d\n" % n)
        err.flush()
    if mode == "flood":
        line = b"x" * 99 + b"\n"
        for _ in range(FLOOD_LINES):
            sys.stderr.buffer.write(line)
        sys.stderr.flush()
    if mode == "slowaccept":
        companion = Companion(echo)
        serve = (companion.serve_unix(os.environ["ZUSOCKET_SOCKET"], ready=announce_and_wait)
                 if "ZUSOCKET_SOCKET" in os.environ else
                 companion.serve(int(os.environ["ZUSOCKET_PORT"]), ready=announce_and_wait))
        asyncio.run(serve)
        return 0
    if mode == "leave":
        companion = LeavingCompanion(echo)
    else:
        companion = Companion(crash_after if mode == "crash" else echo)
    asyncio.run(companion.run_from_environment())
    return 0


if __name__ == "__main__":
    sys.exit(main())
