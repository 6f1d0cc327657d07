# SPDX-License-Identifier: MIT
"""A companion started by the checker (ZUSOCKET_ROLE=listen with ZUSOCKET_PORT=0
or ZUSOCKET_SOCKET=PATH), for testing how it is judged:

    python3 started_companion.py leaves    # ends, status 0, once no connection is open
    python3 started_companion.py stays     # keeps listening after its connections close
    python3 started_companion.py silent    # never says where it listens
    python3 started_companion.py chatty    # a line before its announcement, and a second one

With ZU_TEST_PID_FILE set it writes its process id there first, so that a
test can see it gone. It answers "SYN" with the handshake frame and each request line "IIII#TEXT"
with 'IIII#{"echo": TEXT}' ("IIII#TEXT" when TEXT begins with "raw:").
"""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "companion", "python"))
from zucompanion import frame  # noqa: E402


def answer(line: str) -> bytes:
    if line == "SYN":
        return frame(b"SYN-ACK")
    request_id, _, text = line.partition("#")
    if not text.startswith("raw:"):
        text = json.dumps({"echo": text}, ensure_ascii=False)
    return frame((request_id + "#" + text).encode())


async def main(behaviour: str) -> None:
    done = asyncio.Event()
    state = {"open": 0, "accepted": 0}

    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        state["open"] += 1
        state["accepted"] += 1
        try:
            while True:
                raw = await reader.readline()
                if not raw.endswith(b"\n"):
                    break
                line = raw[:-1].decode("utf-8", "replace")
                if line != "ACK":
                    writer.write(answer(line))
                    await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()
            state["open"] -= 1
            if behaviour == "leaves" and state["open"] == 0:
                done.set()

    pid_file = os.environ.get("ZU_TEST_PID_FILE")
    if pid_file:
        with open(pid_file, "w") as out:
            out.write(str(os.getpid()))
    path = os.environ.get("ZUSOCKET_SOCKET")
    if path:
        server = await asyncio.start_unix_server(serve, path=path)
        where = path
    else:
        server = await asyncio.start_server(serve, "127.0.0.1", int(os.environ.get("ZUSOCKET_PORT", "0")))
        where = server.sockets[0].getsockname()[1]
    if behaviour == "silent":
        await asyncio.sleep(3600)
    if behaviour == "chatty":
        print("starting up", flush=True)
    print(json.dumps({"listening": where}), flush=True)
    if behaviour == "chatty":
        print(json.dumps({"listening": where}), flush=True)
    await done.wait()
    server.close()
    if path:
        os.unlink(path)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
