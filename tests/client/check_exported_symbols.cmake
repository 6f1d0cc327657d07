# SPDX-License-Identifier: MIT
# Checks that libZuSocket exports ZuSocketClient whole, meta-object included,
# ZuCompanionProcess and zuSocketVersion, and imports Log, which libUtility defines.
foreach(VAR NM ZUSOCKET_LIBRARY UTILITY_LIBRARY)
    if(NOT ${VAR})
        message(FATAL_ERROR "${VAR} is not set")
    endif()
endforeach()

function(read_symbols LIBRARY MODE OUT)
    execute_process(COMMAND ${NM} -D -C ${MODE} ${LIBRARY}
        OUTPUT_VARIABLE OUTPUT RESULT_VARIABLE RESULT)
    if(NOT RESULT EQUAL 0)
        message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
    endif()
    set(${OUT} "${OUTPUT}" PARENT_SCOPE)
endfunction()

read_symbols(${ZUSOCKET_LIBRARY} --defined-only ZUSOCKET_DEFINED)
read_symbols(${ZUSOCKET_LIBRARY} --undefined-only ZUSOCKET_UNDEFINED)
read_symbols(${UTILITY_LIBRARY} --defined-only UTILITY_DEFINED)

set(FAILURES "")
set(EXPECTED_EXPORTS
    "D ZuSocketClient::staticMetaObject$"
    " ZuSocketClient::metaObject\\(\\) const$"
    " ZuSocketClient::qt_metacast\\(char const\\*\\)$"
    " ZuSocketClient::qt_metacall\\(QMetaObject::Call, int, void\\*\\*\\)$"
    " ZuSocketClient::ZuSocketClient\\(QObject\\*\\)$"
    " ZuSocketClient::~ZuSocketClient\\(\\)$"
    " ZuSocketClient::connectToHost\\(unsigned short\\)$"
    " ZuSocketClient::isConnected\\(\\) const$"
    " ZuSocketClient::request\\(QString const&\\)$"
    " ZuSocketClient::cancel\\(short\\)$"
    " ZuSocketClient::buildQuery\\(QString const&, QString const&, QMap<QString, QString> const&\\)$"
    " ZuSocketClient::sgConnected\\(\\)$"
    " ZuSocketClient::sgDisconnected\\(\\)$"
    " ZuSocketClient::sgResponse\\(short, QVariant const&\\)$"
    " ZuSocketClient::sgFailure\\(ZuSocketClient::Failure, QString const&\\)$"
    "D ZuCompanionProcess::staticMetaObject$"
    " ZuCompanionProcess::ZuCompanionProcess\\(QObject\\*\\)$"
    " ZuCompanionProcess::~ZuCompanionProcess\\(\\)$"
    " ZuCompanionProcess::start\\(\\)$"
    " ZuCompanionProcess::stop\\(\\)$"
    " ZuCompanionProcess::client\\(\\) const$"
    " ZuCompanionProcess::server\\(\\) const$"
    " ZuCompanionProcess::sgReady\\(\\)$"
    " ZuCompanionProcess::sgFailure\\(ZuCompanionProcess::Failure, QString const&\\)$"
    " zuSocketVersion\\(\\)$")
string(REPLACE "\n" ";" ZUSOCKET_DEFINED_LINES "${ZUSOCKET_DEFINED}")
foreach(PATTERN IN LISTS EXPECTED_EXPORTS)
    set(FOUND FALSE)
    foreach(LINE IN LISTS ZUSOCKET_DEFINED_LINES)
        if(LINE MATCHES "${PATTERN}")
            set(FOUND TRUE)
            break()
        endif()
    endforeach()
    if(NOT FOUND)
        string(APPEND FAILURES "libZuSocket does not export /${PATTERN}/\n")
    endif()
endforeach()

if(NOT ZUSOCKET_UNDEFINED MATCHES "(^|\n) +U Log(\n|$)")
    string(APPEND FAILURES "Log is not an undefined symbol of libZuSocket\n")
endif()
if(ZUSOCKET_DEFINED MATCHES "(^|\n)[0-9a-f]+ [A-Za-z] Log(\n|$)")
    string(APPEND FAILURES "libZuSocket defines Log itself\n")
endif()
if(NOT UTILITY_DEFINED MATCHES "(^|\n)[0-9a-f]+ T Log(\n|$)")
    string(APPEND FAILURES "libUtility does not define Log\n")
endif()

if(FAILURES)
    message(FATAL_ERROR "${FAILURES}")
endif()
message(STATUS "exported symbols as expected")
