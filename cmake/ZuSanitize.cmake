# SPDX-License-Identifier: MIT
# Applies ZUSOCKET_SANITIZE and ZUSOCKET_FUZZ to every target of the tree.
if(ZUSOCKET_SANITIZE OR ZUSOCKET_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ZUSOCKET_SANITIZE and ZUSOCKET_FUZZ need clang (CMAKE_CXX_COMPILER=clang++)")
    endif()
endif()

if(ZUSOCKET_SANITIZE)
    set(_zu_known address undefined thread)
    foreach(_zu_name IN LISTS ZUSOCKET_SANITIZE)
        if(NOT _zu_name IN_LIST _zu_known)
            message(FATAL_ERROR "ZUSOCKET_SANITIZE: unknown sanitizer '${_zu_name}'")
        endif()
    endforeach()
    if("thread" IN_LIST ZUSOCKET_SANITIZE AND "address" IN_LIST ZUSOCKET_SANITIZE)
        message(FATAL_ERROR "ZUSOCKET_SANITIZE: thread and address cannot be combined")
    endif()
    list(JOIN ZUSOCKET_SANITIZE "," _zu_flags)
    # An undefined-behaviour report aborts the program, so a test cannot pass over it.
    add_compile_options(-fsanitize=${_zu_flags} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_zu_flags})
endif()

if(ZUSOCKET_FUZZ)
    # Coverage feedback for libFuzzer in every object; the fuzz targets add the
    # fuzzer's main themselves.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
