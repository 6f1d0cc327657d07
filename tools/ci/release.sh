#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, the tool and the tests once in Release, where the
# optimiser finds warnings a Debug build does not show, and fails on any
# compiler warning; then runs the `unit` tests of that build (the whole suite
# runs in the Debug stages). The build's and ctest's output go to
# BUILD_DIR/logs/; the last line says "N passed, M failed".
# Usage: release.sh BUILD_DIR [extra cmake arguments...]
# ZUSOCKET_JOBS (default: the number of cores) bounds the build's and ctest's jobs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD_DIR=$1
shift
JOBS=${ZUSOCKET_JOBS:-$(nproc)}
rm -rf "$BUILD_DIR"
mkdir -p "$BUILD_DIR/logs"
BUILD_LOG=$BUILD_DIR/logs/build.log
TEST_LOG=$BUILD_DIR/logs/ctest.log

if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON "$@" \
        && cmake --build "$BUILD_DIR" -j"$JOBS"; } >"$BUILD_LOG" 2>&1; then
    cat "$BUILD_LOG" >&2
    echo "build failed (log: $BUILD_LOG)" >&2
    echo "0 passed, 1 failed"
    exit 1
fi
warnings=$(grep -E 'warning:' "$BUILD_LOG" || true)
warned=0
if [ -n "$warnings" ]; then
    echo "$warnings" >&2
    echo "the Release build warns (log: $BUILD_LOG)" >&2
    warned=1
fi

ctest_status=0
ctest --test-dir "$BUILD_DIR" -L unit --output-on-failure -j"$JOBS" >"$TEST_LOG" 2>&1 || ctest_status=$?
verdict=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$TEST_LOG" | tail -1 || true)
if [ -z "$verdict" ]; then
    cat "$TEST_LOG" >&2
    echo "ctest gave no verdict (log: $TEST_LOG)" >&2
    echo "0 passed, $((warned + 1)) failed"
    exit 1
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$verdict")
total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$verdict")
if [ "$ctest_status" -ne 0 ]; then
    cat "$TEST_LOG" >&2
    [ "$failed" -eq 0 ] && failed=1
fi
grep -E '^Total Test time' "$TEST_LOG" || true
# The build's lack of warnings counts as one check of its own.
echo "$((total - failed + 1 - warned)) passed, $((failed + warned)) failed"
[ "$warned" -eq 0 ] && [ "$ctest_status" -eq 0 ]
