# Every top-level folder is one static library built from all of its .cpp files, and one test binary
# built from its *_test.cpp files, so adding a module to a folder needs no build edits.

# tarvel_module(<target> [EXCLUDE <regex>...] [TEST_EXCLUDE <regex>...] [LINK <libs>...] [TEST_LINK <libs>...])
function(tarvel_module target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;TEST_EXCLUDE;LINK;TEST_LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  foreach(pattern IN LISTS ARG_TEST_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${pattern}")
  endforeach()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})

  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_LINK} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
