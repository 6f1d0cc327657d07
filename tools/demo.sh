#!/usr/bin/env bash
# The project's main job: builds the library in release mode and runs the
# frame-reader benchmark, which prints its throughput figures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=tools/ensure-deps.sh
source tools/ensure-deps.sh
zu_ensure_deps

BUILD_DIR=${ZU_BUILD_DIR:-build-release}
rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)"
"$BUILD_DIR"/bench/bench_framereader
