# Sourced by the project's scripts: installs the build tools, the Qt 5 and
# Qt 6 development packages, pkg-config and python3 (the package consumer test
# and the Python companion) from Debian when any of them is missing.

# qtbase5-dev brings the CMake package files the build looks for (qmake alone
# may belong to another Qt, so it does not count).
zu_have_qt5() {
    compgen -G '/usr/lib/*/cmake/Qt5/Qt5Config.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/Qt5/Qt5Config.cmake' >/dev/null \
        || return 1
    compgen -G '/usr/lib/*/cmake/Qt5Network/Qt5NetworkConfig.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/Qt5Network/Qt5NetworkConfig.cmake' >/dev/null
}

zu_have_qt6() {
    compgen -G '/usr/lib/*/cmake/Qt6/Qt6Config.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/Qt6/Qt6Config.cmake' >/dev/null \
        || return 1
    compgen -G '/usr/lib/*/cmake/Qt6Network/Qt6NetworkConfig.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/Qt6Network/Qt6NetworkConfig.cmake' >/dev/null
}

zu_ensure_deps() {
    local missing=0
    command -v cmake >/dev/null 2>&1 || missing=1
    command -v g++ >/dev/null 2>&1 || missing=1
    command -v make >/dev/null 2>&1 || missing=1
    command -v pkg-config >/dev/null 2>&1 || missing=1
    command -v python3 >/dev/null 2>&1 || missing=1
    zu_have_qt5 || missing=1
    zu_have_qt6 || missing=1
    [ "$missing" -eq 0 ] && return 0

    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "Qt 5 or Qt 6 development files, cmake, g++, make, pkg-config or python3 are missing and this user cannot install them;" >&2
            echo "run as root: apt-get install -y --no-install-recommends qtbase5-dev qt6-base-dev cmake g++ make pkg-config python3" >&2
            return 1
        fi
    fi
    echo "Installing qtbase5-dev qt6-base-dev cmake g++ make pkg-config python3 ..."
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        qtbase5-dev qt6-base-dev cmake g++ make pkg-config python3
}
