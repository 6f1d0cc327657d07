#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: consumer-test.sh cmake|pkgconfig BUILD_DIR SOURCE_DIR PACKAGE_NAME TOOL_NAME BINDIR WORK_DIR
# Installs BUILD_DIR into WORK_DIR/prefix, builds the README's host example
# (examples/request-host) against it out of tree with nothing but the named
# mechanism, and runs it against the installed tool's companion, both with a
# clean environment.
set -euo pipefail
MODE=$1
BUILD_DIR=$2
SOURCE_DIR=$3
PACKAGE=$4
TOOL=$5
BINDIR=$6
WORK=$7

# shellcheck source=consumer-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/consumer-common.sh"
rm -rf "$WORK"
mkdir -p "$WORK/src"
zu_install "$BUILD_DIR"

# The stand-in's generic name must only appear in the package's own folder.
while read -r LIBRARY; do
    if [ "$(basename "$(dirname "$LIBRARY")")" != "$PACKAGE" ]; then
        echo "libUtility installed outside the package's private folder: $LIBRARY" >&2
        exit 1
    fi
done < <(find "$PREFIX" -name 'libUtility.so*')

# The host program is the README's example (the docs_readme_snippets test
# keeps the two the same), so the documentation cannot rot.
cp "$SOURCE_DIR/examples/request-host/main.cpp" "$WORK/src/host.cpp"

case $MODE in
cmake)
    cp "$SOURCE_DIR/tests/package/consumer/CMakeLists.txt" "$WORK/src/"
    clean cmake -S "$WORK/src" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$PREFIX" \
        -DZUSOCKET_PACKAGE="$PACKAGE" >"$WORK/configure.log"
    clean cmake --build "$WORK/build" >"$WORK/build.log"
    ;;
pkgconfig)
    PC_DIR=$(dirname "$(find "$PREFIX" -name "$PACKAGE.pc" | head -n 1)")
    FLAGS=$(clean PKG_CONFIG_PATH="$PC_DIR" pkg-config --cflags --libs "$PACKAGE")
    mkdir -p "$WORK/build"
    # shellcheck disable=SC2086 # the flags are meant to split into words
    clean c++ -std=c++17 -o "$WORK/build/host" "$WORK/src/host.cpp" $FLAGS
    ;;
*)
    echo "unknown mode $MODE" >&2
    exit 2
    ;;
esac

# The installed tool plays the companion, on a free port that its first line
# names; it must start from the prefix alone as well.
zu_start_companion "$PREFIX/$BINDIR/$TOOL" companion --port 0

OUTPUT=$(clean "$WORK/build/host" "$PORT")
EXPECTED='1 {"echo":"hello"}'
if [ "$OUTPUT" != "$EXPECTED" ]; then
    echo "host printed '$OUTPUT', expected '$EXPECTED'" >&2
    exit 1
fi

# Against a companion that accepts and never answers "SYN", the example's own
# timer says so (once: the wait is the example's fixed 10 s).
if [ "$MODE" = cmake ]; then
    SILENT_PORT_FILE="$WORK/silent.port"
    python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
c, _ = s.accept(); time.sleep(30)' "$SILENT_PORT_FILE" &
    SILENT=$!
    trap 'kill "$COMPANION" "$SILENT" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
    for _ in $(seq 100); do
        [ -s "$SILENT_PORT_FILE" ] && break
        sleep 0.1
    done
    STATUS=0
    SILENT_ERR=$(clean "$WORK/build/host" "$(cat "$SILENT_PORT_FILE")" 2>&1 >/dev/null) || STATUS=$?
    if [ "$STATUS" -ne 2 ] || [ "$SILENT_ERR" != "no handshake within 10 s" ]; then
        echo "against a silent companion the host said '$SILENT_ERR' (exit $STATUS)" >&2
        exit 1
    fi
    kill "$SILENT" 2>/dev/null || true
fi
echo "$MODE consumer: $OUTPUT"
