#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The other end of a connection, run as another local user.

    zu_other_user_peer.py UID listen HOST [--answer | --hold | --syn]
    zu_other_user_peer.py UID connect PORT|PATH [--answer | --syn]

Started as root, it takes on UID (and the same gid) before it opens any
socket, so that the socket belongs to that user. "listen" prints
{"listening": PORT} and accepts one connection; "connect" connects to
127.0.0.1:PORT (or the local socket PATH, a value with "/") and prints
{"connected": LOCAL_PORT} ({"connected": PATH}). With --answer a listener
answers "SYN" with the handshake frame, and a connecting peer sends that
frame and one frame "hello" at once; with --syn either writes "SYN\n" as soon
as it is connected, as a host does. Either way
it prints every piece it receives as {"chunk": TEXT}, and once the other
end closes, all of it as {"received": TEXT}, and ends. With --hold the listener never accepts: the
connection stays in its queue until standard input closes. Every wait is bounded, so it always ends.
"""

# Imported while still root: after the switch the other user may not be
# able to read this interpreter's library (socket names need the codec).
import encodings.idna  # noqa: F401
import json
import os
import socket
import sys

WAIT_S = 30.0


def frame(payload: bytes) -> bytes:
    other = 4 + len(payload)
    digits = 1
    while len(str(other + digits)) != digits:
        digits += 1
    return b"FCS" + str(other + digits).encode() + b"#" + payload


def say(value: dict) -> None:
    print(json.dumps(value), flush=True)


def serve(conn: socket.socket, answer: bytes) -> None:
    conn.settimeout(WAIT_S)
    received = b""
    answered = False
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
            say({"chunk": chunk.decode("latin-1")})
            if answer and not answered and b"SYN\n" in received:
                answered = True
                conn.sendall(answer)
    except OSError:
        pass
    say({"received": received.decode("latin-1")})


def main() -> int:
    uid = int(sys.argv[1])
    mode = sys.argv[2]
    answer = "--answer" in sys.argv[4:]
    if os.geteuid() != uid:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        except OSError as error:
            say({"error": "cannot become user %d: %s" % (uid, error)})
            return 77
    if mode == "listen":
        host = sys.argv[3]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as listener:
            listener.bind((host, 0))
            listener.listen(1)
            listener.settimeout(WAIT_S)
            say({"listening": listener.getsockname()[1]})
            if "--hold" in sys.argv[4:]:
                sys.stdin.read()
                return 0
            try:
                conn, _ = listener.accept()
            except OSError:
                say({"received": ""})
                return 0
            with conn:
                if "--syn" in sys.argv[4:]:
                    try:
                        conn.sendall(b"SYN\n")
                    except OSError:
                        pass
                serve(conn, frame(b"SYN-ACK") if answer else b"")
        return 0
    if "/" in sys.argv[3]:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(WAIT_S)
        conn.connect(sys.argv[3])
    else:
        conn = socket.create_connection(("127.0.0.1", int(sys.argv[3])), timeout=WAIT_S)
    with conn:
        say({"connected": sys.argv[3] if "/" in sys.argv[3] else conn.getsockname()[1]})
        # The other end may have closed already, which serve() reports.
        try:
            if answer:
                # A server writes "SYN" first, but accepts the answer before it.
                conn.sendall(frame(b"SYN-ACK") + frame(b"hello"))
            elif "--syn" in sys.argv[4:]:
                conn.sendall(b"SYN\n")
        except OSError:
            pass
        serve(conn, b"")
    return 0


if __name__ == "__main__":
    sys.exit(main())
