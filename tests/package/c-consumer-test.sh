#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: c-consumer-test.sh cmake|pkgconfig BUILD_DIR SOURCE_DIR PACKAGE_NAME TOOL_NAME BINDIR WORK_DIR
# Installs BUILD_DIR into WORK_DIR/prefix, builds the protocol document's C
# companion against the installed C library out of tree with nothing but the
# named mechanism (strict C99), starts it from the environment alone and has
# the installed tool send it a request.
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
mkdir -p "$WORK/src" "$WORK/build"
zu_install "$BUILD_DIR"

# The program is the document's example, so the documentation cannot rot.
zu_extract_block "$SOURCE_DIR/docs/protocol.md" '<!-- C companion example -->' c \
    >"$WORK/src/companion.c"
if [ ! -s "$WORK/src/companion.c" ]; then
    echo "no C companion example found in docs/protocol.md" >&2
    exit 1
fi

case $MODE in
cmake)
    cat >"$WORK/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(CCompanion LANGUAGES C CXX)
find_package($PACKAGE REQUIRED)
add_executable(companion companion.c)
set_target_properties(companion PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(companion PRIVATE -pedantic -Wall -Wextra -Werror)
target_link_libraries(companion PRIVATE ZuSocket::companion-c)
CMAKE
    clean cmake -S "$WORK/src" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$PREFIX" >"$WORK/configure.log"
    clean cmake --build "$WORK/build" >"$WORK/build.log"
    ;;
pkgconfig)
    PC_NAME=ZuCompanion${PACKAGE#ZuSocket}
    PC_DIR=$(dirname "$(find "$PREFIX" -name "$PC_NAME.pc" | head -n 1)")
    FLAGS=$(clean PKG_CONFIG_PATH="$PC_DIR" pkg-config --cflags --libs "$PC_NAME")
    # shellcheck disable=SC2086 # the flags are meant to split into words
    clean cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$WORK/build/companion" \
        "$WORK/src/companion.c" $FLAGS
    ;;
*)
    echo "unknown mode $MODE" >&2
    exit 2
    ;;
esac

# Started as a host starts it: port 0 from the environment means listen and
# print the port.
zu_start_companion ZUSOCKET_PORT=0 "$WORK/build/companion"

OUTPUT=$(clean "$PREFIX/$BINDIR/$TOOL" request --port "$PORT" hello)
EXPECTED='{"id":"0001","value":"ok"}'
if [ "$OUTPUT" != "$EXPECTED" ]; then
    echo "the tool printed '$OUTPUT', expected '$EXPECTED'" >&2
    exit 1
fi
echo "C $MODE consumer: $OUTPUT"
