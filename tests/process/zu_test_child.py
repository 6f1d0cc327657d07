#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A companion that misbehaves on purpose, for the tests of ZuCompanionProcess.

    zu_test_child.py MODE COMPANION_DIR

MODE is one of: exit (exits with code 3 at once), silent (neither announces
nor connects), crash (answers each request, then kills itself), late (meets
the host once the file named by ZU_TEST_GO exists), flood (writes 10 MB of
standard error, then meets).
"""

import asyncio
import json
import os
import signal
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


def main() -> int:
    mode = sys.argv[1]
    if mode == "exit":
        return 3
    if mode == "silent":
        time.sleep(120)
        return 0
    if mode == "late":
        deadline = time.monotonic() + 60
        while not os.path.exists(os.environ["ZU_TEST_GO"]) and time.monotonic() < deadline:
            time.sleep(0.02)
    if mode == "flood":
        line = b"x" * 99 + b"\n"
        for _ in range(FLOOD_LINES):
            sys.stderr.buffer.write(line)
        sys.stderr.flush()
    companion = Companion(crash_after if mode == "crash" else echo)
    asyncio.run(companion.run_from_environment())
    return 0


if __name__ == "__main__":
    sys.exit(main())
