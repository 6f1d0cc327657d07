#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every C++ file git tracks is formatted as .clang-format says,
# and names the files that are not. Usage: check-format.sh [--fix]
#   --fix  formats them in place instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

# The formatting is that of clang-format 14 (Debian's); another major version
# lays out some constructs differently.
FORMAT=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$FORMAT" ]; then
    echo "check-format.sh: clang-format not found (apt-get install clang-format)" >&2
    exit 2
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    "$FORMAT" -i "${files[@]}"
    exit 0
fi

unformatted=()
for f in "${files[@]}"; do
    if ! "$FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1; then
        unformatted+=("$f")
    fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "Not formatted as .clang-format says (fix: bash tools/ci/check-format.sh --fix):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "0 passed, 1 failed"
    exit 1
fi
echo "${#files[@]} files formatted"
