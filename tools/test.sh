#!/usr/bin/env bash
# Builds ZuSocket in a fresh build directory and runs every test with ctest.
# This is the command CI runs; it exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=tools/ensure-deps.sh
source tools/ensure-deps.sh
zu_ensure_deps

BUILD_DIR=${ZU_BUILD_DIR:-build-test}
JOBS=$(nproc)
rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON
cmake --build "$BUILD_DIR" -j"$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS"
