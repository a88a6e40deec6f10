# Helpers that give every library and test of the project the same flags.

if(DVK_SANITIZE STREQUAL "address")
  set(DVK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 fails to emit coroutine frames with the function-type check
    # ("Cannot represent a difference across sections").
    list(APPEND DVK_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
elseif(DVK_SANITIZE STREQUAL "thread")
  set(DVK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio uses std::atomic_thread_fence, which g++'s thread sanitizer warns about.
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT DVK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DVK_SANITIZE must be empty, 'address' or 'thread', not '${DVK_SANITIZE}'")
endif()
if(DVK_SANITIZER_FLAGS)
  add_compile_options(${DVK_SANITIZER_FLAGS})
  add_link_options(${DVK_SANITIZER_FLAGS})
endif()

# Warnings are errors in our own code only, not in the libraries we call.
function(dvk_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()

# The coverage hooks of a fuzzing build (fuzz/instrument.cmake) on code the
# fuzz targets run: the libraries, their test support and the targets.
function(dvk_fuzz_coverage target)
  if(DVK_COVERAGE_FLAGS)
    target_compile_options(${target} PRIVATE ${DVK_COVERAGE_FLAGS})
  endif()
endfunction()

# dvk_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one subsystem folder, its public headers under include/.
function(dvk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    dvk_strict(${name})
    dvk_fuzz_coverage(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Which tests a build folder builds and registers (scripts/test runs one
# selection in each build):
#   all          every test of every program (the address sanitizers' build
#                and a developer's build);
#   threads      the programs marked THREADS, whose tests cross threads: the
#                thread sanitizer's build, where a single-threaded parser's
#                tests would only cost time;
#   unsanitized  the tests a program names with UNSANITIZED: those whose
#                measure a sanitizer distorts (memory figures, costs, time
#                bounds; under a sanitizer they skip themselves) and those that
#                run the programs as shipped.
# A program outside the selection is still defined, so that its folder can
# add to it, but not built by default nor registered.
set(DVK_TESTS "all" CACHE STRING "Tests to build and register: all, threads or unsanitized")
set_property(CACHE DVK_TESTS PROPERTY STRINGS all threads unsanitized)
if(NOT DVK_TESTS MATCHES "^(all|threads|unsanitized)$")
  message(FATAL_ERROR "DVK_TESTS must be all, threads or unsanitized, not '${DVK_TESTS}'")
endif()

# dvk_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [THREADS]
#          [UNSANITIZED <gtest filter>] [LONG])
# A GoogleTest program; each test case becomes one ctest test, so that ctest
# can run them in parallel. THREADS and UNSANITIZED place the program in the
# selections above. LONG marks the few programs whose every test takes most
# of a minute: ctest starts them first, so that none of them runs on alone
# at the end of a build folder's first run (later runs order by the times
# measured). Only a few: many started together slow each other down.
function(dvk_test name)
  cmake_parse_arguments(ARG "THREADS;LONG" "UNSANITIZED" "SOURCES;DEPS;LABELS" ${ARGN})
  set(filter "")
  if(DVK_TESTS STREQUAL "all")
    set(selected ON)
  elseif(DVK_TESTS STREQUAL "threads")
    set(selected ${ARG_THREADS})
  elseif(ARG_UNSANITIZED)
    set(selected ON)
    set(filter ${ARG_UNSANITIZED})
  else()
    set(selected OFF)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  dvk_strict(${name})
  if(NOT selected)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LONG)
    list(APPEND properties COST 100)
  endif()
  set(discovery DISCOVERY_TIMEOUT 120)
  if(filter)
    list(APPEND discovery TEST_FILTER ${filter})
  endif()
  gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties})
endfunction()

# dvk_testing_library(<lib> [SOURCES ...] [DEPS ...])
# The test support of library <lib> (doubles, fixtures, helpers shared by the
# tests of its folder, of the folders built on it and by the benchmarks): the
# target <lib>_testing, its sources under testing/src and its headers under
# testing/include/<lib>/testing/ or testing/include/<lib>/testing.hpp.
function(dvk_testing_library lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(name ${lib}_testing)
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(${name} PUBLIC ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest)
    dvk_strict(${name})
    dvk_fuzz_coverage(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(${name} INTERFACE ${lib} ${ARG_DEPS})
  endif()
endfunction()
