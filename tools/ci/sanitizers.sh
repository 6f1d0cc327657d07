#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole project with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, and runs the whole
# test suite each time (see build-and-test.sh for its output). Any sanitizer report fails the stage, even one from a
# test that passed: reports go to log files, which must stay absent.
# Usage: sanitizers.sh [asan|tsan]...   (both when no argument is given)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
ROOT=$PWD
SUPP_DIR=$ROOT/tools/ci/sanitizer
STAGES=("$@")
[ ${#STAGES[@]} -eq 0 ] && STAGES=(asan tsan)

# Prints every report left in LOG_DIR and fails when there is one.
check_reports() {
    local log_dir=$1 name=$2
    local reports
    reports=$(find "$log_dir" -type f -size +0 2>/dev/null | sort)
    if [ -n "$reports" ]; then
        echo "== $name: sanitizer reports found:" >&2
        for f in $reports; do
            echo "---- $f" >&2
            cat "$f" >&2
        done
        return 1
    fi
    echo "== $name: no sanitizer report"
}

# Prints the stage's ctest time and, last, "N passed, M failed"; a sanitizer
# report counts as one more failure.
run_stage() {
    local name=$1 sanitize=$2
    local build_dir=${ZUSOCKET_SANITIZER_BUILD_PREFIX:-build-}$name
    local log_dir=$ROOT/$build_dir-reports
    rm -rf "$log_dir"
    mkdir -p "$log_dir"
    echo "== clang $name build and tests"
    local status=0 out
    out=$(CC=clang CXX=clang++ \
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=23:log_path=$log_dir/asan:strict_string_checks=1:detect_stack_use_after_return=1" \
    LSAN_OPTIONS="suppressions=$SUPP_DIR/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$log_dir/ubsan" \
    TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=0:exitcode=66:second_deadlock_stack=1:log_path=$log_dir/tsan:suppressions=$SUPP_DIR/tsan.supp:print_suppressions=0" \
        bash tools/ci/build-and-test.sh "$build_dir" "-DZUSOCKET_SANITIZE=$sanitize") \
        || status=$?
    local counts passed failed
    counts=$(tail -1 <<<"$out")
    head -n -1 <<<"$out"
    passed=$(sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1/p' <<<"$counts")
    failed=$(sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\2/p' <<<"$counts")
    if ! check_reports "$log_dir" "$name"; then
        status=1
        failed=$((${failed:-0} + 1))
    fi
    echo "${passed:-0} passed, ${failed:-1} failed"
    return $status
}

status=0
for stage in "${STAGES[@]}"; do
    case $stage in
        asan) run_stage asan "address;undefined" || status=1 ;;
        tsan) run_stage tsan "thread" || status=1 ;;
        *) echo "sanitizers.sh: unknown stage '$stage' (asan or tsan)" >&2; exit 2 ;;
    esac
done
exit $status
