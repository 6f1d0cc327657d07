#!/usr/bin/env bash
# Configures a fresh build directory, builds everything and runs every test.
# Usage: build-and-test.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD_DIR=$1
shift
JOBS=$(nproc)
rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON "$@"
cmake --build "$BUILD_DIR" -j"$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS"
