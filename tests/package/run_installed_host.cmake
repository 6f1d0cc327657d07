# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, configures and builds the host
# project against it, and runs the host.
foreach(VAR BUILD_DIR HOST_SOURCE_DIR TEST_COMMON_DIR TEST_WIRE_DIR WORK_DIR PACKAGE_NAME QT_MAJOR GENERATOR)
    if(NOT DEFINED ${VAR})
        message(FATAL_ERROR "${VAR} is not set")
    endif()
endforeach()

function(run_step WHAT)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE RESULT)
    if(NOT RESULT EQUAL 0)
        message(FATAL_ERROR "${WHAT} failed (${RESULT})")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
run_step("host configure" ${CMAKE_COMMAND} -S ${HOST_SOURCE_DIR} -B ${WORK_DIR}/build
    -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DZUSOCKET_PACKAGE=${PACKAGE_NAME}
    -DZUSOCKET_QT_MAJOR=${QT_MAJOR}
    -DZUSOCKET_TEST_COMMON_DIR=${TEST_COMMON_DIR}
    -DZUSOCKET_TEST_WIRE_DIR=${TEST_WIRE_DIR})
run_step("host build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# Without LD_LIBRARY_PATH: the host's build-tree run path names the prefix's
# libZuSocket, which finds its stand-in Utility through its own run path,
# $ORIGIN/ZuSocket or $ORIGIN/ZuSocketQt6 (a run path is not inherited, so the
# host's own cannot stand in for it).
run_step("host run" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
    QT_QPA_PLATFORM=offscreen
    ${WORK_DIR}/build/zuhost)
