# zorv_package(NAME DEPS dep...) builds internal/<NAME> as the static library zorv_<NAME> from every
# .cpp in the folder except tests, and its tests (*_test.cpp) as one GoogleTest program whose cases
# are prefixed "<NAME>." for CTest. The build is for Linux only: files ending in _win.cpp (and
# _win_test.cpp) are left out, every other file, _linux.cpp ones included, is built.
# LABELS labels every test of the package; SLOW "Suite.*:Other.Case" (a GoogleTest filter) gives
# only the tests it matches the label "slow".
# GCC 12 reports std::string concatenations as overlapping copies at -O2 and above (a known false
# positive of its -Wrestrict), so that warning stays off.
set(ZORV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-restrict)
# Warnings are errors where the project chooses the compiler: scripts/test (and so .ci/run) and
# scripts/bench turn ZORV_WERROR on. Another compiler, version or build type may warn where ours
# doesn't (GCC 12's -Warray-bounds at -O2 reports false positives in code the tests' build accepts),
# so a build configured by hand only warns.
option(ZORV_WERROR "Treat compiler warnings as errors" OFF)
if(ZORV_WERROR)
  list(APPEND ZORV_WARNINGS -Werror)
endif()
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

# The tests' stand-ins for outside services (the fake cloud, the loopback HTTP server, the page's
# test bridge) and the benchmarks are not what the sanitizers are there to check, and under
# AddressSanitizer and UBSan their Boost.Beast servers are the build's costliest compiles (the fake
# cloud alone three times its plain cost). In that build they compile without the instrumentation;
# the product's libraries they link keep it, and the race checker instruments everything, since a
# thread it can't see makes it report races that aren't.
function(zorv_uninstrumented target)
  if(ZORV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# Labels the tests that a discovery listed in the variable list_var, once CTest has read them (a
# label list can't pass through gtest_discover_tests' PROPERTIES in this CMake).
function(zorv_label_tests tag list_var labels)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${tag}_labels.cmake)
  file(WRITE ${script} "foreach(t IN LISTS ${list_var})\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Unity builds: a package's library and its test program compile their sources in batches, one
# compile per batch, so that the files of one package parse the headers they share (the standard
# library, GoogleTest, our own) and instantiate their templates once per batch instead of once per
# file. On two cores this roughly halves the sanitizer builds. Files of one target must then not
# define the same file-local name (in an anonymous namespace or static); a file that does, or that
# gives a class with linkage a member of a file-local type, is listed in ZORV_UNITY_ALONE and
# compiled on its own. -DZORV_UNITY=OFF compiles every file alone.
option(ZORV_UNITY "Compile each package's sources in batches (unity build)" ON)
# Every package has 26 sources or fewer to a target, so 32 makes one batch of each target: a batch
# instruments, optimises and emits each inline function and template it uses once, and under the
# sanitizers that, not the parsing, is most of a compile (app's library: 181 CPU-s in three batches
# of 8, 106 in one; docs/build.md).
set(ZORV_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)

# Compiles target in batches when unity builds are on, leaving out the files listed to be alone.
function(zorv_unity target)
  if(NOT ZORV_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(batched 0)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST ZORV_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      math(EXPR batched "${batched} + 1")
    endif()
  endforeach()
  # A lone file gains nothing from a batch, and compiled as itself its cache entry is shared by
  # every checkout (a batch names its files by absolute path).
  if(batched GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORV_UNITY_BATCH})
  endif()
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
    zorv_unity(${lib})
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
    zorv_use_pch(${lib}_test)
    zorv_unity(${lib}_test)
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

# A precompiled header for the test programs. A test file spends a fair part of its compile parsing
# GoogleTest, GoogleMock and the standard headers (C++23's <string>, <vector> and <algorithm> alone
# come to 85,000 lines); one header built per build folder holds them and every package's test
# program reuses it. Reuse needs the same compile flags, so it is built by a small object library
# that carries the test programs' flags; a test whose flags or macros don't fit is refused by the
# compiler (-Winvalid-pch, an error under ZORV_WERROR) rather than silently compiled without it.
# The packages' libraries don't use one: measured, loading the header cost them as much as it saved.
option(ZORV_PCH "Reuse one precompiled GoogleTest and standard header across the test programs" ON)
set(ZORV_PCH_HEADERS <algorithm> <any> <array> <atomic> <cerrno> <charconv> <chrono> <cmath>
  <condition_variable> <cstdint> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <system_error> <thread> <tuple> <unordered_map> <unordered_set> <utility> <variant>
  <vector> <gtest/gtest.h> <gmock/gmock.h>)

# Makes zorv_pch_test, the object library that holds the test programs' precompiled header.
function(zorv_pch_targets)
  if(NOT ZORV_PCH OR NOT ZORV_TESTS)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/zorv_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiled only to build the precompiled header it includes.\n")
  endif()
  add_library(zorv_pch_test OBJECT ${src})
  # The tests are compiled with -pthread (GoogleTest's and base's libraries ask for it), which
  # defines _REENTRANT for the C library's headers: the precompiled header must see the same.
  target_compile_options(zorv_pch_test PRIVATE ${ZORV_WARNINGS} -pthread)
  target_compile_definitions(zorv_pch_test PRIVATE ZORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(zorv_pch_test PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(zorv_pch_test PRIVATE ${ZORV_PCH_HEADERS})
endfunction()

# Lets the test program target reuse the tests' precompiled header, when there is one; a package
# that uses no threads gets -pthread too, so that its flags match the header's.
function(zorv_use_pch target)
  if(TARGET zorv_pch_test)
    target_precompile_headers(${target} REUSE_FROM zorv_pch_test)
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()
