#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The companion the QML tests start: it answers by the request's text.

    zu_qml_companion.py COMPANION_DIR

"sleep:N" answers {"echo":"sleep:N"} after N ms, "crash" kills the companion
before it answers, "json:J" answers with the JSON J as it is, "raw:T" answers
raw with T; any other text is echoed as {"echo":TEXT}. It meets the host as
ZUSOCKET_ROLE and ZUSOCKET_PORT or ZUSOCKET_SOCKET say.
"""

import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, sys.argv[1])

from zucompanion import Companion  # noqa: E402


async def answer(text: str) -> str:
    if text.startswith("sleep:"):
        await asyncio.sleep(int(text[len("sleep:"):]) / 1000)
    elif text == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    elif text.startswith("json:"):
        return text[len("json:"):]
    elif text.startswith("raw:"):
        return text
    return json.dumps({"echo": text}, separators=(",", ":"))


def main() -> int:
    asyncio.run(Companion(answer).run_from_environment())
    return 0


if __name__ == "__main__":
    sys.exit(main())
