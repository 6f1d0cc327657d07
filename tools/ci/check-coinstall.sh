#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a Qt 5 build and then a Qt 6 build into one fresh prefix and checks
# that they share no file and that the second install leaves the first intact.
# Usage: check-coinstall.sh QT5_BUILD_DIR QT6_BUILD_DIR
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
QT5_BUILD=$1
QT6_BUILD=$2
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT

install_into_prefix() {
    cmake --install "$1" --prefix "$PREFIX" >/dev/null
    sed "s|^$PREFIX/||" "$1/install_manifest.txt" | sort
}

# Content and link targets of every file a manifest names.
fingerprint() {
    while read -r FILE; do
        if [ -L "$PREFIX/$FILE" ]; then
            echo "$FILE -> $(readlink "$PREFIX/$FILE")"
        else
            echo "$FILE $(sha256sum <"$PREFIX/$FILE" | cut -d' ' -f1)"
        fi
    done
}

MANIFEST5=$(install_into_prefix "$QT5_BUILD")
BEFORE=$(fingerprint <<<"$MANIFEST5")
MANIFEST6=$(install_into_prefix "$QT6_BUILD")
AFTER=$(fingerprint <<<"$MANIFEST5")

SHARED=$(comm -12 <(echo "$MANIFEST5") <(echo "$MANIFEST6"))
if [ -n "$SHARED" ]; then
    echo "Qt 5 and Qt 6 installs share these files:" >&2
    echo "$SHARED" >&2
    exit 1
fi
if [ "$BEFORE" != "$AFTER" ]; then
    echo "the Qt 6 install changed files of the Qt 5 install:" >&2
    diff <(echo "$BEFORE") <(echo "$AFTER") >&2 || true
    exit 1
fi
echo "Qt 5 ($(wc -l <<<"$MANIFEST5") files) and Qt 6 ($(wc -l <<<"$MANIFEST6") files) installs co-exist"
