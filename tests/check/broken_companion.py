# SPDX-License-Identifier: MIT
"""A companion with one deliberate mistake, for testing the checker.

    python3 broken_companion.py --mistake none --port 5000             # listens, correct
    python3 broken_companion.py --mistake chars --port 5000            # length counts characters
    python3 broken_companion.py --mistake none --connect --port 5000   # connects instead

Listening (the request role) it answers each request line "IIII#TEXT" with a
frame whose payload is 'IIII#{"echo": TEXT}', or "IIII#TEXT" when TEXT begins
with "raw:"; connected (the server role) it answers each line with a frame of
the same text. Each mistake below overrides one small piece of that behaviour.
"""

import argparse
import asyncio
import json
import os
import sys
from typing import Callable, Dict, Optional

# The correct frames come from the reference companion's encoder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "companion", "python"))
from zucompanion import frame, frame_length  # noqa: E402


def answer(line: str) -> str:
    request_id, _, text = line.partition("#")
    if text.startswith("raw:"):
        return request_id + "#" + text
    return request_id + "#" + json.dumps({"echo": text}, ensure_ascii=False)


def same_text(line: str) -> str:
    return line


class Companion:
    """The correct behaviour; a mistake replaces one attribute."""

    handshake = b"FCS13#SYN-ACK"
    frame: Callable[[bytes], bytes] = staticmethod(frame)
    answer: Callable[[str], str] = staticmethod(answer)
    server_answer: Callable[[str], str] = staticmethod(same_text)
    answers_syn = True
    answers_every_syn = True
    keeps_partial_lines = True
    closes_after_answer = False
    writes_bytewise = False
    answers_at_separator = False
    # What goes out for one answer frame; a mistake may add frames around it.
    reply: Callable[[bytes], bytes] = staticmethod(lambda data: data)
    # Written after each answer without end, until the peer goes: None, or what to repeat.
    flood: Optional[Callable[[bytes], bytes]] = None


def chars_frame(payload: bytes) -> bytes:
    return b"FCS%d#%s" % (frame_length(3 + 1 + len(payload.decode())), payload)


def payload_only_frame(payload: bytes) -> bytes:
    return b"FCS%d#%s" % (len(payload), payload)


def zeros_frame(payload: bytes) -> bytes:
    return b"FCS00%d#%s" % (frame_length(3 + 2 + 1 + len(payload)), payload)


def plus_frame(payload: bytes) -> bytes:
    return b"FCS+%d#%s" % (frame_length(3 + 1 + 1 + len(payload)), payload)


def newline_frame(payload: bytes) -> bytes:
    return frame(payload) + b"\n"


def one_digit_frame(payload: bytes) -> bytes:
    return b"FCS%d#%s" % (3 + 1 + 1 + len(payload), payload)


def naive_digits_frame(payload: bytes) -> bytes:
    base = 3 + 1 + len(payload)
    return b"FCS%d#%s" % (base + len(str(base)), payload)


def latin1_frame(payload: bytes) -> bytes:
    # A "raw:" answer re-encoded as Latin-1: correctly counted, not UTF-8.
    text = payload.decode()
    if "#raw:" in text[:10] and not text.isascii():
        return frame(text.encode("latin-1", errors="replace"))
    return frame(payload)


def too_large_frame(payload: bytes) -> bytes:
    # Declares more than the library's 64 MiB and sends only this much.
    return b"FCS%d#%s" % (64 * 1024 * 1024 + 1, payload)


def wrong_id_answer(line: str) -> str:
    # Counts ids from one more than the request's, as a companion with its own counter might.
    request_id, _, rest = answer(line).partition("#")
    return "%04x#%s" % ((int(request_id, 16) + 1) & 0xFFFF, rest)


def twice_reply(data: bytes) -> bytes:
    return data + data


def never_sent_reply(data: bytes) -> bytes:
    # A frame for an id no request carries (ids stay below 0x200), then the answer.
    request_id = data[data.index(b"#") + 1:][:4]
    stray = b"%04x" % ((int(request_id, 16) + 0x200) & 0xFFFF) + b"#raw:not asked"
    return frame(stray) + data


def flood_of_answers(data: bytes) -> bytes:
    # Answers of a mebibyte each to the same request, as a companion stuck in its write loop.
    request_id = data[data.index(b"#") + 1:][:4]
    return frame(request_id + b"#raw:" + b"x" * (1 << 20))


def flood_of_bytes(data: bytes) -> bytes:
    return b"x" * 65536


def plain_body_answer(line: str) -> str:
    request_id, _, text = line.partition("#")
    return request_id + "#" + (text if text.startswith("raw:") else "echo " + text)


def guessing_server_answer(line: str) -> str:
    # Takes a line that looks like a request for one, as a role guesser would.
    if len(line) > 4 and line[4] == "#":
        return answer(line)
    return line


def unpadded_answer(line: str) -> str:
    request_id, _, rest = answer(line).partition("#")
    return "%x#%s" % (int(request_id, 16), rest)


def upper_id_answer(line: str) -> str:
    reply = answer(line)
    return reply[:4].upper() + reply[4:]


def bare_string_answer(line: str) -> str:
    request_id, _, text = line.partition("#")
    if text.startswith("raw:"):
        return answer(line)
    return request_id + "#" + json.dumps(text)


MISTAKES: Dict[str, Dict[str, object]] = {
    "none": {},
    # Broken: each one fails the checker case named in the test.
    "chars": {"frame": staticmethod(chars_frame)},
    "payload-only": {"frame": staticmethod(payload_only_frame)},
    "no-second-syn": {"answers_every_syn": False},
    "lower-handshake": {"handshake": b"FCS13#syn-ack"},
    "unpadded-id": {"answer": staticmethod(unpadded_answer)},
    "one-read": {"keeps_partial_lines": False},
    "newline-after-frame": {"frame": staticmethod(newline_frame), "handshake": newline_frame(b"SYN-ACK")},
    "close-after-answer": {"closes_after_answer": True},
    "bare-string": {"answer": staticmethod(bare_string_answer)},
    "one-digit-length": {"frame": staticmethod(one_digit_frame)},
    "naive-digits": {"frame": staticmethod(naive_digits_frame)},
    "latin1": {"frame": staticmethod(latin1_frame)},
    "plain-body": {"answer": staticmethod(plain_body_answer)},
    "too-large": {"frame": staticmethod(too_large_frame)},
    "silent": {"answers_syn": False},
    "guessing-server": {"server_answer": staticmethod(guessing_server_answer)},
    "duplicate": {"reply": staticmethod(twice_reply)},
    "never-sent-id": {"reply": staticmethod(never_sent_reply)},
    "cut-line": {"answers_at_separator": True},
    "wrong-id": {"answer": staticmethod(wrong_id_answer)},
    "flood": {"flood": staticmethod(flood_of_answers)},
    "flood-bytes": {"flood": staticmethod(flood_of_bytes)},
    # Tolerated by the library: the checker may warn, never fail.
    "upper-id": {"answer": staticmethod(upper_id_answer)},
    "leading-zeros": {"frame": staticmethod(zeros_frame), "handshake": zeros_frame(b"SYN-ACK")},
    "plus-sign": {"frame": staticmethod(plus_frame), "handshake": plus_frame(b"SYN-ACK")},
    "single-bytes": {"writes_bytewise": True},
}


async def write(companion: Companion, writer: asyncio.StreamWriter, data: bytes) -> None:
    if companion.writes_bytewise:
        for i in range(len(data)):
            writer.write(data[i:i + 1])
            await writer.drain()
    else:
        writer.write(data)
        await writer.drain()


async def answer_with(companion: Companion, writer: asyncio.StreamWriter, data: bytes) -> None:
    await write(companion, writer, companion.reply(data))
    if companion.flood is not None:
        flood = companion.flood(data)
        while True:
            writer.write(flood)
            await writer.drain()


async def serve(companion: Companion, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                server_role: bool = False) -> None:
    buffer = b""
    syn_answered = False
    answered_early = False  # the line in the buffer was answered before its "\n"
    try:
        while True:
            chunk = await reader.read(1 << 20)
            if not chunk:
                break
            buffer = buffer + chunk if companion.keeps_partial_lines else chunk
            *lines, buffer = buffer.split(b"\n")
            if not companion.keeps_partial_lines:
                buffer = b""
            for raw in lines:
                if answered_early:
                    answered_early = False
                    continue
                line = raw.decode("utf-8", errors="replace")
                if line == "SYN":
                    if companion.answers_syn and (companion.answers_every_syn or not syn_answered):
                        await write(companion, writer, companion.handshake)
                    syn_answered = True
                elif line == "ACK":
                    pass
                elif server_role:
                    await answer_with(companion, writer,
                                      companion.frame(companion.server_answer(line).encode()))
                elif "#" in line:
                    await answer_with(companion, writer,
                                      companion.frame(companion.answer(line).encode()))
                    if companion.closes_after_answer:
                        writer.close()
                        return
            # Takes the id and separator for the whole request, as if the line had ended there.
            if (companion.answers_at_separator and not server_role and not answered_early
                    and buffer[4:5] == b"#"):
                line = buffer.decode("utf-8", errors="replace")
                await answer_with(companion, writer, companion.frame(companion.answer(line).encode()))
                answered_early = True
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mistake", choices=sorted(MISTAKES), default="none")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connect", action="store_true", help="connect to a listening server")
    args = parser.parse_args()
    companion = type("Broken", (Companion,), MISTAKES[args.mistake])()

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await serve(companion, reader, writer)

    if args.connect:
        # Connects again after each connection ends, until nobody listens.
        while True:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
            except OSError:
                return
            await serve(companion, reader, writer, server_role=True)
    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
