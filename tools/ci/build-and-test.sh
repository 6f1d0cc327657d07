#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures a fresh build directory, builds everything and runs every test.
# The compiler's and ctest's output go to BUILD_DIR/logs/ and are printed only
# when something fails; the last line says "N passed, M failed".
# Usage: build-and-test.sh BUILD_DIR [extra cmake arguments...]
# ZUSOCKET_JOBS (default: the number of cores) bounds the build's and ctest's jobs.
# ZUSOCKET_BUILD_TYPE (default: Debug) is the build's type; ZUSOCKET_TEST_LABEL
# runs only the tests of that label; ZUSOCKET_NO_WARNINGS=1 fails the build on
# any compiler warning, which then counts as one more failed check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD_DIR=$1
shift
JOBS=${ZUSOCKET_JOBS:-$(nproc)}
BUILD_TYPE=${ZUSOCKET_BUILD_TYPE:-Debug}
LABEL_ARGS=()
[ -n "${ZUSOCKET_TEST_LABEL:-}" ] && LABEL_ARGS=(-L "$ZUSOCKET_TEST_LABEL")
rm -rf "$BUILD_DIR"
mkdir -p "$BUILD_DIR/logs"
BUILD_LOG=$BUILD_DIR/logs/build.log
TEST_LOG=$BUILD_DIR/logs/ctest.log

if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DBUILD_TESTING=ON "$@" \
        && cmake --build "$BUILD_DIR" -j"$JOBS"; } >"$BUILD_LOG" 2>&1; then
    cat "$BUILD_LOG" >&2
    echo "build failed (log: $BUILD_LOG)" >&2
    echo "0 passed, 1 failed"
    exit 1
fi
checks=0
warned=0
if [ "${ZUSOCKET_NO_WARNINGS:-0}" = 1 ]; then
    checks=1
    if grep -E 'warning:' "$BUILD_LOG" >&2; then
        echo "the $BUILD_TYPE build warns (log: $BUILD_LOG)" >&2
        warned=1
    fi
fi

status=0
ctest --test-dir "$BUILD_DIR" "${LABEL_ARGS[@]}" --output-on-failure -j"$JOBS" >"$TEST_LOG" 2>&1 \
    || status=$?
# "100% tests passed, 0 tests failed out of 30"
verdict=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$TEST_LOG" | tail -1 || true)
if [ -z "$verdict" ]; then
    cat "$TEST_LOG" >&2
    echo "ctest gave no verdict (log: $TEST_LOG)" >&2
    echo "0 passed, $((1 + warned)) failed"
    exit 1
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$verdict")
total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$verdict")
if [ "$status" -ne 0 ]; then
    cat "$TEST_LOG" >&2
    [ "$failed" -eq 0 ] && failed=1
fi
grep -E '^Total Test time' "$TEST_LOG" || true
echo "$((total + checks - failed - warned)) passed, $((failed + warned)) failed"
[ "$warned" -eq 0 ] && exit $status
exit 1
