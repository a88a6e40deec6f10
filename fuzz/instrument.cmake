# A fuzzing build (DVK_BUILD_FUZZERS) is the address sanitizers' build
# (DVK_SANITIZE=address, see cmake/Dvk.cmake) whose libraries also carry
# libFuzzer's coverage hooks, so that the targets under fuzz/ find their way
# into the parsers; the same objects serve that build's tests. The test
# programs' own code goes without: no fuzz target runs it, and the hooks
# would add a quarter to its compile time. The targets themselves add
# libFuzzer's main when linked.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "DVK_BUILD_FUZZERS needs clang (libFuzzer)")
endif()
if(NOT DVK_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "DVK_BUILD_FUZZERS needs DVK_SANITIZE=address")
endif()
set(DVK_COVERAGE_FLAGS -fsanitize=fuzzer-no-link)
