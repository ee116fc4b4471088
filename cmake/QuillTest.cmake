# Test sources are compiled with light optimisation in the release build and none in the debug and
# sanitizer builds (the code under test keeps the build's own level), and share one precompiled header of
# the large headers nearly all of them include: together this roughly halves what the test suites cost
# to compile. -pthread on all of them, as some get it from the libraries they use: the header must be
# built alike.
set(QUILL_TEST_COMPILE_OPTIONS -pthread $<IF:$<CONFIG:Debug>,-O0,-O1>)

# quill_test_pch(): the target whose precompiled header the test suites reuse; call once, after GTest is
# found.
function(quill_test_pch)
  add_library(quill_test_pch STATIC ${PROJECT_SOURCE_DIR}/tests/testutil/test_pch.cpp)
  target_link_libraries(quill_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(quill_test_pch PRIVATE ${QUILL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(quill_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <atomic> <chrono> <condition_variable> <filesystem> <functional> <future> <map> <memory> <mutex>
    <set> <string> <string_view> <thread> <vector>)
endfunction()

# quill_add_test(<name> SOURCES ... [LIBS ...] [THREADS])
# One GoogleTest executable whose cases are discovered into ctest. Each case carries one label:
# "threads" for suites that exercise concurrency (they also run under the tsan preset), else "unit".
# Every suite belongs to the target unit_tests (what the sanitizer builds need), the threads suites also
# to threads_tests.
function(quill_add_test name)
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${QUILL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM quill_test_pch)
  add_dependencies(unit_tests ${name})
  set(label unit)
  if(T_THREADS)
    set(label threads)
    add_dependencies(threads_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
