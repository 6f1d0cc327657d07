# SPDX-License-Identifier: MIT
# Sourced by the project's scripts: installs the build tools, the Qt 5 and
# Qt 6 development packages, pkg-config and python3 (the package consumer test
# and the Python companion, with venv, pip, setuptools and wheel for its
# package), and clang with its sanitizer and fuzzer runtimes
# libabigail's abidw and abidiff (the ABI check), clang-format (the format
# check), Doxygen (the API reference), Node.js (the JavaScript companion),
# QCoro (the coroutine test and example), simdjson (the library's JSON answer
# decoder), and Qt Quick with its test runner, the controls the Quick example
# uses and qmllint (the QML module, its tests and example) from Debian when
# any of them is missing.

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

# The sanitizer and libFuzzer runtimes come in a package of their own.
zu_have_clang_rt() {
    compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a' >/dev/null \
        && compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null
}

zu_have_qcoro() {
    compgen -G '/usr/lib/*/cmake/QCoro5Core/QCoro5CoreConfig.cmake' >/dev/null \
        && compgen -G '/usr/lib/*/cmake/QCoro6Core/QCoro6CoreConfig.cmake' >/dev/null
}

# The QML module's build, its Qt Quick tests and the Quick example, for each major.
zu_have_qml() {
    compgen -G '/usr/lib/*/cmake/Qt5Quick/Qt5QuickConfig.cmake' >/dev/null \
        && compgen -G '/usr/lib/*/cmake/Qt5QuickTest/Qt5QuickTestConfig.cmake' >/dev/null \
        && compgen -G '/usr/lib/*/cmake/Qt6Quick/Qt6QuickConfig.cmake' >/dev/null \
        && compgen -G '/usr/lib/*/cmake/Qt6QuickTest/Qt6QuickTestConfig.cmake' >/dev/null \
        && compgen -G '/usr/lib/*/qt5/qml/QtTest/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt6/qml/QtTest/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt5/qml/QtQuick/Controls.2/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt6/qml/QtQuick/Controls/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt5/qml/QtQuick/Layouts/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt6/qml/QtQuick/Layouts/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt5/qml/QtQuick/Window.2/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt6/qml/QtQuick/Window/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt6/qml/QtQml/Models/qmldir' >/dev/null \
        && compgen -G '/usr/lib/*/qt5/bin/qmllint' >/dev/null \
        && [ -x /usr/lib/qt6/bin/qmllint ] \
        && compgen -G '/usr/lib/*/qt5/bin/qmltestrunner' >/dev/null \
        && [ -x /usr/lib/qt6/bin/qmltestrunner ]
}

# Found by the build through its CMake package files.
zu_have_simdjson() {
    compgen -G '/usr/lib/*/cmake/simdjson/simdjson-config.cmake' >/dev/null \
        || compgen -G '/usr/lib/cmake/simdjson/simdjson-config.cmake' >/dev/null
}

ZU_PACKAGES="qtbase5-dev qt6-base-dev cmake g++ make pkg-config python3 python3-venv python3-pip python3-setuptools python3-wheel clang libclang-rt-14-dev abigail-tools clang-format doxygen nodejs qcoro-qt5-dev qcoro-qt6-dev qtdeclarative5-dev qt6-declarative-dev qtdeclarative5-dev-tools qt6-declarative-dev-tools qml-module-qttest qml6-module-qttest qml-module-qtquick2 qml6-module-qtquick qml-module-qtquick-window2 qml6-module-qtquick-window qml-module-qtquick-layouts qml6-module-qtquick-layouts qml-module-qtquick-controls2 qml-module-qtquick-templates2 qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qtqml qml6-module-qtqml-models libsimdjson-dev"

zu_ensure_deps() {
    local missing=0
    command -v cmake >/dev/null 2>&1 || missing=1
    command -v g++ >/dev/null 2>&1 || missing=1
    command -v make >/dev/null 2>&1 || missing=1
    command -v pkg-config >/dev/null 2>&1 || missing=1
    command -v python3 >/dev/null 2>&1 || missing=1
    # The Python companion's package installs with these, without a network;
    # setuptools goes first, as it replaces distutils, which pip would load.
    /usr/bin/python3 -c 'import setuptools, wheel, ensurepip, pip' >/dev/null 2>&1 || missing=1
    command -v clang++ >/dev/null 2>&1 || missing=1
    command -v abidw >/dev/null 2>&1 || missing=1
    command -v clang-format >/dev/null 2>&1 || missing=1
    command -v abidiff >/dev/null 2>&1 || missing=1
    command -v doxygen >/dev/null 2>&1 || missing=1
    command -v node >/dev/null 2>&1 || missing=1
    zu_have_qcoro || missing=1
    zu_have_qml || missing=1
    zu_have_simdjson || missing=1
    zu_have_clang_rt || missing=1
    zu_have_qt5 || missing=1
    zu_have_qt6 || missing=1
    [ "$missing" -eq 0 ] && return 0

    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "Build tools or development packages are missing and this user cannot install them;" >&2
            echo "run as root: apt-get install -y --no-install-recommends $ZU_PACKAGES" >&2
            return 1
        fi
    fi
    echo "Installing $ZU_PACKAGES ..."
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $ZU_PACKAGES
}
