#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets under AddressSanitizer + UndefinedBehaviorSanitizer
# and runs each for a bounded time from the committed seed corpus. A crash or
# a violated property fails the run. Prints executions per second and the
# coverage (libFuzzer's cov and ft) each target reached, and last
# "N targets, no crash" (or how many failed). The JSON decoder's target, which
# holds the decoder to the Qt it is built with, runs once more against Qt 6
# (from BUILD_DIR-qt6). The build's output goes to BUILD_DIR/logs/build.log and
# is printed only when the build fails.
# Usage: fuzz.sh [target...]   ZUSOCKET_FUZZ_SECONDS (default 60) sets the time per target.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
ROOT=$PWD
BUILD_DIR=${ZUSOCKET_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${ZUSOCKET_FUZZ_SECONDS:-60}
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(fuzz_framereader fuzz_answer fuzz_handshaketail fuzz_buildquery fuzz_wiretrace
    fuzz_requestbook fuzz_companionline fuzz_jsondecoder)
QT6_TARGETS=()
for target in "${TARGETS[@]}"; do
    [ "$target" = fuzz_jsondecoder ] && QT6_TARGETS+=(fuzz_jsondecoder)
done
RUNS=$(( ${#TARGETS[@]} + ${#QT6_TARGETS[@]} ))

echo "== fuzz targets build"
rm -rf "$BUILD_DIR" "$BUILD_DIR-qt6"
mkdir -p "$BUILD_DIR/logs"
BUILD_LOG=$BUILD_DIR/logs/build.log
# Builds targets $3... into directory $1 against Qt major $2.
build_targets() {
    local dir=$1 major=$2
    shift 2
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_TESTING=OFF -DZUSOCKET_FUZZ=ON "-DZUSOCKET_SANITIZE=address;undefined" \
        -DZUSOCKET_QT_MAJOR="$major" \
        && cmake --build "$dir" -j"$(nproc)" --target "$@"
}
if ! { build_targets "$BUILD_DIR" 5 "${TARGETS[@]}" \
        && { [ ${#QT6_TARGETS[@]} -eq 0 ] || build_targets "$BUILD_DIR-qt6" 6 "${QT6_TARGETS[@]}"; }; } \
        >"$BUILD_LOG" 2>&1; then
    cat "$BUILD_LOG" >&2
    echo "fuzz targets did not build (log: $BUILD_LOG)" >&2
    echo "$RUNS targets, $RUNS failed"
    exit 1
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
crashed=0
# Runs target $1 from build directory $2, named $3 in the output.
run_target() {
    local target=$1 dir=$2 name=$3
    # Work on a copy so the committed seeds stay as they are; what the run finds
    # stays in the build directory for a look afterwards.
    local corpus=$dir/corpus/$target
    local artifacts=$dir/artifacts/$target/
    mkdir -p "$corpus" "$artifacts"
    cp "$ROOT/fuzz/corpus/$target"/* "$corpus"/
    local log=$dir/$target.log
    echo "== $name for ${SECONDS_PER_TARGET}s"
    local rc=0
    "$dir/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
        -max_len=8192 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" \
        "$corpus" >"$log" 2>&1 || rc=$?
    local execs rate cov ft line
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1 || true)
    cov=$( (grep -Eo 'cov: [0-9]+' "$log" || true) | tail -1 | cut -d' ' -f2)
    ft=$( (grep -Eo 'ft: [0-9]+' "$log" || true) | tail -1 | cut -d' ' -f2)
    line="$name: ${execs:-?} executions, ${rate:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}"
    if [ "$rc" -ne 0 ]; then
        line="$line, FAILED (exit $rc)"
        tail -60 "$log" >&2
        status=1
        crashed=$((crashed + 1))
    fi
    echo "$line"
}
for target in "${TARGETS[@]}"; do
    run_target "$target" "$BUILD_DIR" "$target"
done
for target in "${QT6_TARGETS[@]}"; do
    run_target "$target" "$BUILD_DIR-qt6" "$target (Qt 6)"
done
if [ "$crashed" -eq 0 ]; then
    echo "$RUNS targets, no crash"
else
    echo "$RUNS targets, $crashed failed"
fi
exit $status
