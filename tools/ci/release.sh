#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, the tool and the tests once in Release, where the
# optimiser finds warnings a Debug build does not show, and fails on any
# compiler warning; then runs the `unit` tests of that build (the whole suite
# runs in the Debug stages). See build-and-test.sh for the output.
# Usage: release.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
ZUSOCKET_BUILD_TYPE=Release ZUSOCKET_TEST_LABEL=unit ZUSOCKET_NO_WARNINGS=1 \
    exec bash tools/ci/build-and-test.sh "$@"
