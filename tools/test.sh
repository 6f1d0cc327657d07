#!/usr/bin/env bash
# Builds ZuSocket in fresh build directories and runs every test with ctest,
# stage after stage: Qt 5, Qt 6, their ABI against the recorded one, both
# installed in one prefix, the sanitizer builds and the fuzz targets. This is
# the command CI runs; it exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=tools/ensure-deps.sh
source tools/ensure-deps.sh
zu_ensure_deps

BUILD_DIR=${ZU_BUILD_DIR:-build-test}
echo "== Qt 5 build and tests"
bash tools/ci/build-and-test.sh "$BUILD_DIR"
echo "== Qt 6 build and tests"
bash tools/ci/build-and-test.sh "$BUILD_DIR-qt6" -DZUSOCKET_QT_MAJOR=6
echo "== ABI of the Qt 5 and Qt 6 libraries"
bash tools/ci/check-abi.sh "$BUILD_DIR" "$BUILD_DIR-qt6"
echo "== Qt 5 and Qt 6 installs in one prefix"
bash tools/ci/check-coinstall.sh "$BUILD_DIR" "$BUILD_DIR-qt6"
bash tools/ci/sanitizers.sh
bash tools/ci/fuzz.sh
