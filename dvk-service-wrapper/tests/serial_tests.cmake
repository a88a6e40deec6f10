# Tests that load the whole machine run alone: the idle processes of a large
# host would slow every other test's look through the system's processes.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
# The names as ctest knows them: a parameterised test's name ends with its
# parameter.
set(dvk_service_wrapper_serial_tests
  "ServiceRole/StopCases.EndWithinTheShutdownTimeoutWithTheCommandsOwnResult/EndsByItselfOnAHostOfManyProcesses  # GetParam() = EndsByItselfOnAHostOfManyProcesses")
foreach(test IN LISTS dvk_service_wrapper_serial_tests)
  # Among the tests found in the test program, once it is built.
  if(test IN_LIST dvk_service_wrapper_service_tests_TESTS)
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  else()
    message(WARNING "A test to run alone is not among the tests found: ${test}")
  endif()
endforeach()
cmake_policy(POP)
