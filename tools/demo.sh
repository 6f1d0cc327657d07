#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's main command: builds everything (release) and shows the
# protocol at work in a few seconds: the reference companion answering
# requests from `zusocket request`, a --stats line, and a `zusocket serve`
# session that the Python companion connects to. Every process it starts it
# stops again by pid; every port is a free one picked by the system.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=tools/ensure-deps.sh
source tools/ensure-deps.sh
zu_ensure_deps

BUILD_DIR=${ZUSOCKET_BUILD_DIR:-build-release}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DZUSOCKET_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" >/dev/null
ZUSOCKET=$(find "$BUILD_DIR/tools/zusocket" -maxdepth 1 -type f -name 'zusocket*' -perm -u+x | head -n 1)
PYTHON_COMPANION=companion/python/example_echo.py

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# Waits (at most 10 s) for FILE's first line {"listening":P} and prints P.
listening_port() {
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n '1s/^{"listening":\([0-9]*\)}$/\1/p' "$1" 2>/dev/null || true)
        if [ -n "$port" ]; then
            echo "$port"
            return 0
        fi
        sleep 0.1
    done
    echo "demo: no {\"listening\":P} line in $1" >&2
    return 1
}

# Prints the command the way a user would type it, then runs it.
show() {
    local arg line="\$ zusocket"
    for arg in "${@:2}"; do
        case $arg in
        *[!A-Za-z0-9_./:=-]*) line+=" '$arg'" ;;
        *) line+=" $arg" ;;
        esac
    done
    echo "$line"
    "$@"
}

echo "== The reference companion listens; zusocket request asks it"
"$ZUSOCKET" companion --port 0 >"$WORK/companion.out" &
PIDS+=($!)
PORT=$(listening_port "$WORK/companion.out")
echo "(zusocket companion listening on 127.0.0.1:$PORT)"
show "$ZUSOCKET" request --port "$PORT" "hello, companion" "raw:plain text back" "grüße ✓"
show "$ZUSOCKET" request --port "$PORT" --repeat 5000 --stats ping

echo
echo "== zusocket serve listens; the Python companion connects to it"
printf '0 0001#hello from the host\n0 raw:and back unchanged\n' \
    | "$ZUSOCKET" serve --port 0 --messages 2 >"$WORK/serve.out" &
SERVE=$!
PIDS+=("$SERVE")
PORT=$(listening_port "$WORK/serve.out")
echo "\$ printf '0 0001#hello from the host\n0 raw:and back unchanged\n' | zusocket serve --port 0 --messages 2"
echo "\$ python3 $PYTHON_COMPANION --port $PORT --connect"
python3 "$PYTHON_COMPANION" --port "$PORT" --connect &
PIDS+=($!)
wait "$SERVE"
cat "$WORK/serve.out"
echo
echo "Done. bash tools/test.sh runs every test; $BUILD_DIR/bench/bench_framereader the reader benchmark."
