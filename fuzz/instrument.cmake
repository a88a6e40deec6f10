# A fuzzing build (DVK_BUILD_FUZZERS) is the address sanitizers' build
# (DVK_SANITIZE=address, see cmake/Dvk.cmake) whose libraries also carry
# libFuzzer's coverage hooks, so that the targets under fuzz/ find their way
# into the parsers; the same objects serve that build's tests. The targets
# themselves add libFuzzer's main when linked.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "DVK_BUILD_FUZZERS needs clang (libFuzzer)")
endif()
if(NOT DVK_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "DVK_BUILD_FUZZERS needs DVK_SANITIZE=address")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
