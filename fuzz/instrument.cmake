# A fuzzing build (DVK_BUILD_FUZZERS): every library carries libFuzzer's
# coverage hooks and the address and undefined-behaviour sanitizers, so that
# the targets under fuzz/ find their way into the parsers and stop at the
# first fault. The targets themselves add libFuzzer's main when linked.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "DVK_BUILD_FUZZERS needs clang (libFuzzer)")
endif()
if(NOT DVK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DVK_BUILD_FUZZERS brings its own sanitizers; leave DVK_SANITIZE empty")
endif()
# -fno-sanitize=function: clang 14 fails to emit coroutine frames with it.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-sanitize=function -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
