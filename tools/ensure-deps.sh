# Sourced by the project's scripts: installs the build tools, clang with its
# sanitizer and fuzzer runtimes, and the Qt 5 development packages from Debian
# when any of them is missing.

# qtbase5-dev brings the CMake package files the build looks for (qmake alone
# may belong to another Qt, so it does not count).
zu_have_qt5() {
    compgen -G '/usr/lib/*/cmake/Qt5/Qt5Config.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/Qt5/Qt5Config.cmake' >/dev/null \
        || return 1
    compgen -G '/usr/lib/*/cmake/Qt5Network/Qt5NetworkConfig.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/Qt5Network/Qt5NetworkConfig.cmake' >/dev/null
}

# The sanitizer and libFuzzer runtimes come in a package of their own.
zu_have_clang_rt() {
    compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a' >/dev/null \
        && compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null
}

zu_ensure_deps() {
    local missing=0
    command -v cmake >/dev/null 2>&1 || missing=1
    command -v g++ >/dev/null 2>&1 || missing=1
    command -v make >/dev/null 2>&1 || missing=1
    command -v clang++ >/dev/null 2>&1 || missing=1
    zu_have_clang_rt || missing=1
    zu_have_qt5 || missing=1
    [ "$missing" -eq 0 ] && return 0

    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "Qt 5 development files, cmake, g++, make or clang are missing and this user cannot install them;" >&2
            echo "run as root: apt-get install -y --no-install-recommends qtbase5-dev cmake g++ make clang libclang-rt-14-dev" >&2
            return 1
        fi
    fi
    echo "Installing qtbase5-dev cmake g++ make clang libclang-rt-14-dev ..."
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        qtbase5-dev cmake g++ make clang libclang-rt-14-dev
}
