# SPDX-License-Identifier: MIT
# Sourced by the package consumer tests: an install into a prefix of the
# test's own, a clean environment, and a companion started on a free port.

# Installs BUILD_DIR into $WORK/prefix (sets PREFIX).
zu_install() {
    PREFIX=$WORK/prefix
    cmake --install "$1" --prefix "$PREFIX" >"$WORK/install.log"
}

# Nothing from the calling environment leaks in: no LD_LIBRARY_PATH, no
# CMAKE_PREFIX_PATH, no PKG_CONFIG_PATH except the one a mode needs.
CLEAN_PATH=$(dirname "$(command -v cmake)"):/usr/local/bin:/usr/bin:/bin
clean() {
    env -i PATH="$CLEAN_PATH" HOME="$WORK" LANG=C.UTF-8 "$@"
}

# Prints the lines of FILE's first ```LANG block after the line MARKER.
zu_extract_block() {
    awk -v marker="$2" -v fence="\`\`\`$3" '
        $0 == marker { found = 1; next }
        found && $0 == fence { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' "$1"
}

# Starts a companion in a clean environment (extra VAR=value words first,
# then the command) and waits for its {"listening":PORT} line; sets PORT and
# COMPANION (its pid, killed when the script exits).
zu_start_companion() {
    # Not through clean(): the pid must be the companion's own, for the kill.
    env -i PATH="$CLEAN_PATH" HOME="$WORK" LANG=C.UTF-8 "$@" \
        >"$WORK/companion.out" 2>"$WORK/companion.err" &
    COMPANION=$!
    trap 'kill "$COMPANION" 2>/dev/null || true; wait "$COMPANION" 2>/dev/null || true' EXIT
    PORT=""
    for _ in $(seq 300); do
        PORT=$(sed -n 's/^{"listening":\([0-9]*\)}$/\1/p' "$WORK/companion.out")
        [ -n "$PORT" ] && break
        kill -0 "$COMPANION" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$PORT" ]; then
        echo "the companion did not start listening:" >&2
        cat "$WORK/companion.err" >&2
        exit 1
    fi
}
