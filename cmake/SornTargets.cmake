# Shared compile settings and small helpers for the project's targets.
#
# Numerics: the portable loops fix their order of operations and where fused
# multiply-adds happen, so the compiler must never contract a*b+c on its own.
# The whole library is built for baseline x86-64; only the SIMD kernel sources
# in jostra/ get ISA flags, one translation unit per instruction set.

add_library(sorn_flags INTERFACE)
target_compile_options(sorn_flags INTERFACE
  -ffp-contract=off -fno-fast-math -Wall -Wextra -Wno-unused-parameter
  $<$<CONFIG:Release>:-O2>)
target_compile_definitions(sorn_flags INTERFACE $<$<CONFIG:Release>:NDEBUG>)

if(SORN_SANITIZE)
  target_compile_options(sorn_flags INTERFACE -fsanitize=${SORN_SANITIZE} -fno-omit-frame-pointer -g)
  target_link_options(sorn_flags INTERFACE -fsanitize=${SORN_SANITIZE})
  if(SORN_SANITIZE MATCHES "undefined")
    target_compile_options(sorn_flags INTERFACE -fno-sanitize-recover=undefined)
  endif()
endif()

# sorn_library(NAME SOURCES... [DEPS libs...])
# A static library with include/ as its public header root. With no sources
# it is an interface (header-only) library.
function(sorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC sorn_flags ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE sorn_flags ${ARG_DEPS})
  endif()
endfunction()

# sorn_test(NAME SOURCES... DEPS libs... [LABELS labels...])
# One GoogleTest executable registered with CTest, linked with the shared test
# kit (base/tests/kit). Label "concurrent" marks the suites that also run
# under ThreadSanitizer.
function(sorn_test name)
  if(NOT SORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} sorn_test_kit GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# sorn_tests(PREFIX DEPS libs... [PLAIN names...] [CONCURRENT names...])
# One sorn_test per name: tests/<name>_test.cpp registered as
# <PREFIX>_<name>_test; the CONCURRENT ones carry the "concurrent" label.
function(sorn_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;PLAIN;CONCURRENT" ${ARGN})
  foreach(name IN LISTS ARG_PLAIN)
    sorn_test(${prefix}_${name}_test SOURCES tests/${name}_test.cpp DEPS ${ARG_DEPS})
  endforeach()
  foreach(name IN LISTS ARG_CONCURRENT)
    sorn_test(${prefix}_${name}_test SOURCES tests/${name}_test.cpp DEPS ${ARG_DEPS} LABELS concurrent)
  endforeach()
endfunction()
