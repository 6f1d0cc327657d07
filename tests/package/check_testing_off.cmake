# SPDX-License-Identifier: MIT
# Configures the tree afresh with -DBUILD_TESTING=OFF and checks that the
# build then holds what is installed and nothing more: the library (with its
# QML module), the tool and the C companion; no benchmark, no test program or
# test tool, and no probe for what only those need (Qt Test, Node.js, libzmq).
# Configuring only, so it takes seconds.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DQT_MAJOR=5|6 -DGENERATOR=... -P check_testing_off.cmake
cmake_minimum_required(VERSION 3.20)

# What a build without the tests makes, whatever else the tree grows.
set(EXPECTED_TARGETS
    Utility ZuWire ZuSocketObjects ZuSocket
    zusocket_check zusocket_tool
    zucompanion zusocket_echo_companion_c)
# The QML module's plugin, and what Qt's own functions make for it.
set(QML_TARGET_PATTERN "^ZuSocketQml")

file(REMOVE_RECURSE ${WORK_DIR})
# Asks CMake to write the list of targets as JSON (the file API).
file(WRITE ${WORK_DIR}/.cmake/api/v1/query/codemodel-v2 "")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
        -DBUILD_TESTING=OFF -DZUSOCKET_QT_MAJOR=${QT_MAJOR}
    RESULT_VARIABLE RESULT
    OUTPUT_VARIABLE OUTPUT
    ERROR_VARIABLE OUTPUT)
if(NOT RESULT EQUAL 0)
    message(FATAL_ERROR "configuring with BUILD_TESTING=OFF failed:\n${OUTPUT}")
endif()

set(FAILURES "")
file(STRINGS ${WORK_DIR}/CMakeCache.txt CACHE_LINES)
set(PROBED "")
foreach(LINE ${CACHE_LINES})
    if(LINE MATCHES "^[^:#]*(ZMQ|Qt${QT_MAJOR}Test_DIR|ZU_NODE_EXECUTABLE)[^:]*:")
        list(APPEND PROBED ${CMAKE_MATCH_1})
    endif()
endforeach()
list(REMOVE_DUPLICATES PROBED)
foreach(NAME ${PROBED})
    string(APPEND FAILURES "  probed for what only tests or benchmarks use: ${NAME}\n")
endforeach()
string(REGEX MATCH "[^\n]*(ZeroMQ|libzmq|Benchmarks)[^\n]*" BENCH_LINE "${OUTPUT}")
if(BENCH_LINE)
    string(APPEND FAILURES "  the benchmarks were configured: ${BENCH_LINE}\n")
endif()

file(GLOB INDEX_FILES ${WORK_DIR}/.cmake/api/v1/reply/index-*.json)
list(LENGTH INDEX_FILES INDEX_COUNT)
if(NOT INDEX_COUNT EQUAL 1)
    message(FATAL_ERROR "CMake wrote ${INDEX_COUNT} file API indexes, not one")
endif()
file(READ ${INDEX_FILES} INDEX)
string(JSON CODEMODEL_FILE GET "${INDEX}" reply codemodel-v2 jsonFile)
file(READ ${WORK_DIR}/.cmake/api/v1/reply/${CODEMODEL_FILE} CODEMODEL)
string(JSON TARGETS GET "${CODEMODEL}" configurations 0 targets)
string(JSON TARGET_COUNT LENGTH "${TARGETS}")
math(EXPR LAST "${TARGET_COUNT} - 1")
set(BUILT "")
foreach(I RANGE ${LAST})
    string(JSON NAME GET "${TARGETS}" ${I} name)
    string(JSON TARGET_FILE GET "${TARGETS}" ${I} jsonFile)
    file(READ ${WORK_DIR}/.cmake/api/v1/reply/${TARGET_FILE} TARGET_JSON)
    string(JSON TYPE GET "${TARGET_JSON}" type)
    # Custom targets (docs, moc runs) compile nothing of their own.
    if(TYPE STREQUAL "UTILITY")
        continue()
    endif()
    list(APPEND BUILT ${NAME})
    if(NOT NAME IN_LIST EXPECTED_TARGETS AND NOT NAME MATCHES "${QML_TARGET_PATTERN}")
        string(APPEND FAILURES "  built without the tests: ${NAME} (${TYPE})\n")
    endif()
endforeach()
foreach(NAME ${EXPECTED_TARGETS})
    if(NOT NAME IN_LIST BUILT)
        string(APPEND FAILURES "  missing: ${NAME}\n")
    endif()
endforeach()

if(FAILURES)
    message(FATAL_ERROR "BUILD_TESTING=OFF (Qt ${QT_MAJOR}):\n${FAILURES}")
endif()
list(LENGTH BUILT BUILT_COUNT)
message(STATUS "BUILD_TESTING=OFF (Qt ${QT_MAJOR}) builds ${BUILT_COUNT} targets: ${BUILT}")
file(REMOVE_RECURSE ${WORK_DIR})
