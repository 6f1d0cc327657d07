#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds ZuSocket in fresh build directories and runs every test with ctest,
# stage after stage: the format check, Qt 5, Qt 6, a Release build without
# warnings (and its unit tests), their ABI against the recorded one, both
# installed in one prefix, the sanitizer builds and the fuzz targets. This
# is the command CI runs; it exits non-zero when anything fails. Compiler and ctest output go to each build directory's logs/ and are
# printed only for a stage that fails; the run ends with one line per stage
# and a last line "N passed, M failed" over all stages' tests (each fuzz
# target, the format, ABI and co-install checks and the Release build's
# warnings count as one).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=tools/ensure-deps.sh
source tools/ensure-deps.sh
zu_ensure_deps || exit 1

BUILD_DIR=${ZUSOCKET_BUILD_DIR:-build-test}
summary=()
total_passed=0
total_failed=0
status=0

# stage NAME COMMAND...: runs COMMAND, shows its output as it comes and keeps
# its last line, "N passed, M failed" (or the fuzz stage's "N targets, ...").
stage() {
    local name=$1
    shift
    local out rc=0
    out=$(mktemp)
    echo "== $name"
    "$@" | tee "$out" || rc=$?
    local last
    last=$(tail -1 "$out")
    rm -f "$out"
    local passed failed
    if [[ $last =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
        passed=${BASH_REMATCH[1]}
        failed=${BASH_REMATCH[2]}
    elif [[ $last =~ ^([0-9]+)\ targets,\ no\ crash$ ]]; then
        passed=${BASH_REMATCH[1]}
        failed=0
    elif [[ $last =~ ^([0-9]+)\ targets,\ ([0-9]+)\ failed$ ]]; then
        passed=$((BASH_REMATCH[1] - BASH_REMATCH[2]))
        failed=${BASH_REMATCH[2]}
    elif [ "$rc" -eq 0 ]; then
        passed=1 failed=0
    else
        passed=0 failed=1 last="failed: $last"
    fi
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
        failed=1
    fi
    [ "$rc" -ne 0 ] && status=1
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    summary+=("$name: $last")
}

stage "format" bash tools/ci/check-format.sh
stage "Qt 5" bash tools/ci/build-and-test.sh "$BUILD_DIR"
stage "Qt 6" bash tools/ci/build-and-test.sh "$BUILD_DIR-qt6" -DZUSOCKET_QT_MAJOR=6
stage "Release" bash tools/ci/release.sh "$BUILD_DIR-release"
stage "ABI" bash tools/ci/check-abi.sh "$BUILD_DIR" "$BUILD_DIR-qt6"
stage "Qt 5 and Qt 6 installs" bash tools/ci/check-coinstall.sh "$BUILD_DIR" "$BUILD_DIR-qt6"
stage "ASan+UBSan" bash tools/ci/sanitizers.sh asan
stage "TSan" bash tools/ci/sanitizers.sh tsan
stage "fuzz" bash tools/ci/fuzz.sh

echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
exit $status
