# zorv_package(NAME DEPS dep...) builds internal/<NAME> as the static library zorv_<NAME> from every
# .cpp in the folder except tests, and its tests (*_test.cpp) as one GoogleTest program whose cases
# are prefixed "<NAME>." for CTest. The build is for Linux only: files ending in _win.cpp (and
# _win_test.cpp) are left out, every other file, _linux.cpp ones included, is built.
# LABELS labels every test of the package; SLOW "Suite.*:Other.Case" (a GoogleTest filter) gives
# only the tests it matches the label "slow".
# GCC 12 reports std::string concatenations as overlapping copies at -O2 and above (a known false
# positive of its -Wrestrict), so that warning stays off.
set(ZORV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)
# ZORV_STRICT_ERRORS makes a dropped base::Error or base::Result an error ([[nodiscard]] on both) and
# adds the warnings for shadowed names, classes with virtual methods but no virtual destructor, and
# hidden virtual overloads. It is on by default, so every build, the test runs' too, refuses them.
option(ZORV_STRICT_ERRORS "Refuse dropped errors, shadowed names and non-virtual destructors" ON)
if(ZORV_STRICT_ERRORS)
  list(APPEND ZORV_WARNINGS -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
  add_compile_definitions(ZORV_NODISCARD_ERRORS=1)
else()
  add_compile_definitions(ZORV_NODISCARD_ERRORS=0)
endif()

# Labels the tests that a discovery listed in the variable list_var, once CTest has read them (a
# label list can't pass through gtest_discover_tests' PROPERTIES in this CMake).
function(zorv_label_tests tag list_var labels)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${tag}_labels.cmake)
  file(WRITE ${script} "foreach(t IN LISTS ${list_var})\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

function(zorv_package name)
  cmake_parse_arguments(ARG "" "SLOW" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_win_test\\.cpp$")
  set(lib zorv_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
    target_compile_options(${lib} PRIVATE ${ZORV_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    zorv_use_pch(${lib} lib)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/internal)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(ZORV_TESTS AND tests)
    add_executable(${lib}_test ${tests})
    target_compile_options(${lib}_test PRIVATE ${ZORV_WARNINGS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${lib}_test PRIVATE ZORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ZORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    zorv_use_pch(${lib}_test test)
    set(labels ${name} ${ARG_LABELS})
    if(ARG_SLOW)
      gtest_discover_tests(${lib}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${ARG_SLOW}" TEST_LIST ${lib}_quick_tests)
      gtest_discover_tests(${lib}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
        TEST_FILTER "${ARG_SLOW}" TEST_LIST ${lib}_slow_tests)
      list(APPEND slow_labels ${labels} slow)
      zorv_label_tests(${lib} ${lib}_quick_tests "${labels}")
      zorv_label_tests(${lib}_slow ${lib}_slow_tests "${slow_labels}")
    else()
      gtest_discover_tests(${lib}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
        TEST_LIST ${lib}_tests)
      zorv_label_tests(${lib} ${lib}_tests "${labels}")
    endif()
  endif()
endfunction()

# Precompiled headers. Most of a file's compile time here goes into parsing the standard library
# (well over 100,000 lines behind <string>, <vector> and <algorithm> in C++23) and, for tests,
# GoogleTest and GoogleMock. Two precompiled headers are built once per build folder and reused by
# every package's library (the standard headers) and every package's test program (those and
# GoogleTest/GoogleMock). Reuse needs the same compile flags, so each is built by a small object
# library that carries the flags of the targets reusing it; a header that doesn't fit is refused
# by the compiler (-Winvalid-pch, an error under -Werror) rather than silently parsed again.
option(ZORV_PCH "Reuse precompiled standard and GoogleTest headers across the packages" ON)
set(ZORV_PCH_STD <algorithm> <any> <array> <atomic> <cerrno> <charconv> <chrono> <cmath>
  <condition_variable> <cstdint> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <system_error> <thread> <tuple> <unordered_map> <unordered_set> <utility> <variant>
  <vector>)

# Makes the object libraries that hold the precompiled headers: zorv_pch_lib for the packages'
# libraries and, with the tests, zorv_pch_test for their test programs.
function(zorv_pch_targets)
  if(NOT ZORV_PCH)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/zorv_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiled only to build the precompiled header it includes.\n")
  endif()
  add_library(zorv_pch_lib OBJECT ${src})
  target_compile_options(zorv_pch_lib PRIVATE ${ZORV_WARNINGS})
  # The packages are compiled with -pthread (through base's libraries), which defines _REENTRANT
  # for the C library's headers: the precompiled headers must see the same.
  target_compile_options(zorv_pch_lib PRIVATE -pthread)
  target_precompile_headers(zorv_pch_lib PRIVATE ${ZORV_PCH_STD})
  if(ZORV_TESTS)
    add_library(zorv_pch_test OBJECT ${src})
    target_compile_options(zorv_pch_test PRIVATE ${ZORV_WARNINGS} -pthread)
    target_compile_definitions(zorv_pch_test PRIVATE ZORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ZORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_link_libraries(zorv_pch_test PRIVATE GTest::gmock GTest::gtest Threads::Threads)
    target_precompile_headers(zorv_pch_test PRIVATE ${ZORV_PCH_STD} <gtest/gtest.h>
      <gmock/gmock.h>)
  endif()
endfunction()

# Lets target reuse the precompiled header of kind (lib or test), when there is one. A package
# that uses no threads gets -pthread too, so that its flags match the header's.
function(zorv_use_pch target kind)
  if(TARGET zorv_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM zorv_pch_${kind})
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()
