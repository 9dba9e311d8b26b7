# Every test has a time-out, so a test that hangs ends as a failure with its name instead of holding
# the run forever: TARVEL_TEST_TIMEOUT seconds, or TARVEL_SLOW_TEST_TIMEOUT for the tests labelled
# "e2e" (whole clusters of programs) or "slow" (builds). Both bound a fault only: they stand far above
# what a test takes with the whole suite on two busy cores, and above the patience of a test's own
# waits (common/patience_test_support.h), so a test that waits in vain fails with its own message.
set(TARVEL_TEST_TIMEOUT 900 CACHE STRING "Seconds a test may run before CTest ends it")
set(TARVEL_SLOW_TEST_TIMEOUT 3600 CACHE STRING "Seconds a test labelled e2e or slow may run")
# Listing a binary's tests before the run; CTest's own 5 s fail on a loaded machine.
set(TARVEL_TEST_DISCOVERY_TIMEOUT 300 CACHE STRING "Seconds a test binary may take to list its tests")

# The time-out of a test with `label` (empty: none).
function(tarvel_test_timeout out label)
  if(label STREQUAL "e2e" OR label STREQUAL "slow")
    set(${out} ${TARVEL_SLOW_TEST_TIMEOUT} PARENT_SCOPE)
  else()
    set(${out} ${TARVEL_TEST_TIMEOUT} PARENT_SCOPE)
  endif()
endfunction()

# tarvel_discover_tests(<target> [LABEL <label>]): registers each GoogleTest case of <target> as a test
# of its own, run in the build folder, with its time-out and label.
function(tarvel_discover_tests target)
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  tarvel_test_timeout(timeout "${ARG_LABEL}")
  set(properties TIMEOUT ${timeout})
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${TARVEL_TEST_DISCOVERY_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES ${properties})
endfunction()

# tarvel_test_limits(<test> [LABEL <label>]): the time-out and label of a test made with add_test.
function(tarvel_test_limits test)
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  tarvel_test_timeout(timeout "${ARG_LABEL}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
  if(ARG_LABEL)
    set_tests_properties(${test} PROPERTIES LABELS ${ARG_LABEL})
  endif()
endfunction()
