#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of freshly built libZuSocket libraries (Qt 5 and Qt 6) with
# the baselines recorded in abi/, using libabigail. A host built against the
# baseline must keep working with the new library, so:
#   - an added function or variable passes;
#   - anything else abidiff reports (a removed symbol, a changed vtable, a
#     public class whose size or members changed, a changed function) fails.
# Only types defined in include/ are recorded: the private classes behind the
# public ones, whose symbols are not exported, may change freely.
#
# Usage: check-abi.sh [--record] [QT5_BUILD_DIR [QT6_BUILD_DIR]]
#   (default build directories: build-test and build-test-qt6, as tools/test.sh
#   builds them; both must be debug builds, since abidw reads the debug info)
#   --record  writes the baselines from the given builds instead of comparing;
#             commit abi/ afterwards, after an intended change of the ABI.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
ROOT=$PWD

RECORD=0
if [ "${1:-}" = "--record" ]; then
    RECORD=1
    shift
fi
QT5_BUILD_DIR=${1:-build-test}
QT6_BUILD_DIR=${2:-build-test-qt6}
SUPPRESSIONS=$ROOT/abi/foreign-symbols.suppr

# abidiff's exit status is a bit field.
readonly ABIDIFF_ERROR=1
readonly ABIDIFF_USAGE_ERROR=2
readonly ABIDIFF_ABI_CHANGE=4
readonly ABIDIFF_ABI_INCOMPATIBLE_CHANGE=8

for tool in abidw abidiff readelf; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "check-abi.sh: $tool not found (apt-get install abigail-tools binutils)" >&2
        exit 2
    fi
done

# Writes the ABI of library $1 to file $2: the types of the public headers and
# the symbols the library exports.
dump_abi() {
    local library=$1 out=$2
    if ! readelf -S "$library" | grep -q '\.debug_info'; then
        echo "check-abi.sh: $library has no debug info; build with -DCMAKE_BUILD_TYPE=Debug" >&2
        return 2
    fi
    # Locations are kept as bare file names, so a baseline does not depend on
    # where the tree was checked out.
    abidw --headers-dir "$ROOT/include" --drop-private-types --exported-interfaces-only \
          --no-corpus-path --no-comp-dir-path --short-locs \
          --out-file "$out" "$library"
}

# Compares library $2 with baseline $3; $1 names the build in messages.
check_one() {
    local name=$1 library=$2 baseline=$3
    local fresh report status=0
    fresh=$(mktemp)
    report=$(mktemp)
    # shellcheck disable=SC2064
    trap "rm -f '$fresh' '$report'" RETURN
    dump_abi "$library" "$fresh" || return 1
    if [ ! -f "$baseline" ]; then
        echo "== ABI $name: no baseline $baseline; record one with tools/ci/check-abi.sh --record" >&2
        return 1
    fi

    abidiff --no-show-locs --suppressions "$SUPPRESSIONS" "$baseline" "$fresh" >"$report" \
        || status=$?
    if [ "$status" -eq 0 ]; then
        echo "== ABI $name: same as the baseline"
        return 0
    fi
    if (( status & (ABIDIFF_ERROR | ABIDIFF_USAGE_ERROR) )); then
        cat "$report" >&2
        echo "== ABI $name: abidiff failed (exit status $status)" >&2
        return 1
    fi
    if (( status & ABIDIFF_ABI_INCOMPATIBLE_CHANGE )); then
        cat "$report" >&2
        echo "== ABI $name: incompatible change, a symbol removed or a vtable changed (abidiff exit status $status)" >&2
        return 1
    fi
    # ABIDIFF_ABI_CHANGE alone covers additions and changes alike (a public
    # class that grew sets no other bit), so the comparison is repeated with
    # additions left out: only if nothing remains was everything an addition.
    local status_without_additions=0
    abidiff --no-show-locs --no-added-syms --suppressions "$SUPPRESSIONS" \
            "$baseline" "$fresh" >/dev/null || status_without_additions=$?
    if (( status & ABIDIFF_ABI_CHANGE )) && [ "$status_without_additions" -eq 0 ]; then
        cat "$report"
        echo "== ABI $name: compatible, additions only (abidiff exit status $status)"
        return 0
    fi
    cat "$report" >&2
    echo "== ABI $name: changed beyond additions (abidiff exit status $status, then" \
         "$status_without_additions without additions); if that is intended (a new major" \
         "version), re-record with tools/ci/check-abi.sh --record" >&2
    return 1
}

status=0
for build in "qt5:$QT5_BUILD_DIR/src/libZuSocket.so.1" "qt6:$QT6_BUILD_DIR/src/libZuSocketQt6.so.1"; do
    qt=${build%%:*}
    library=${build#*:}
    baseline=$ROOT/abi/libZuSocket-$qt.abi
    if [ ! -f "$library" ]; then
        echo "check-abi.sh: $library not found; build it first" >&2
        status=1
        continue
    fi
    if [ "$RECORD" -eq 1 ]; then
        dump_abi "$library" "$baseline" || { status=1; continue; }
        echo "== ABI $qt: recorded $baseline"
    else
        check_one "$qt" "$library" "$baseline" || status=1
    fi
done
# The verdict last, as the test command shows it.
if [ "$RECORD" -eq 0 ]; then
    if [ "$status" -eq 0 ]; then
        echo "Qt 5 and Qt 6 libraries keep the recorded ABI"
    else
        echo "0 passed, 1 failed"
    fi
fi
exit $status
