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

# dvk_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one subsystem folder, its public headers under include/.
function(dvk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    dvk_strict(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# dvk_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest program; each test case becomes one ctest test, so that ctest
# can run them in parallel.
function(dvk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  dvk_strict(${name})
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(${name} INTERFACE ${lib} ${ARG_DEPS})
  endif()
endfunction()
