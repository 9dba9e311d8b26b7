# Every top-level folder is one static library built from all of its .cpp files, and one test binary
# built from its *_test.cpp files, so adding a module to a folder needs no build edits.
#
# Layering is enforced by the include paths. Code includes by the path from the repository root
# ("tarvel/protocol/wire/tx.h"), but no target sees the whole tree: each target gets an include root
# of its own, a folder under build/include_roots/ that holds a link to its own source folder only,
# and sees the roots of the targets it links. So a module can include its own folder and the folders
# of what it links, and an include across the layering of doc/architecture.md fails to compile
# ("No such file or directory"). tarvel/ links the shared library `murokcore`, whose root holds
# murokcore/include/ alone.

include(${CMAKE_CURRENT_LIST_DIR}/TarvelUnity.cmake)

# tarvel_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>): lets <target> (and, for PUBLIC,
# whatever links it) include files under <folder>, a path relative to the repository root.
function(tarvel_include_root target visibility folder)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${visibility} ${root})
endfunction()

# tarvel_testdata_dir(<target> <folder>): what common/testdata_dir_test_support.h answers in <target>.
# The path lives in one generated file instead of a compile definition, so the other objects do not
# depend on where the checkout lies.
function(tarvel_testdata_dir target folder)
  set(source ${CMAKE_BINARY_DIR}/testdata_dirs/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
    "namespace common::testing {\nconst char* testdata_dir() { return \"${folder}\"; }\n}  // namespace common::testing\n")
  target_sources(${target} PRIVATE ${source})
endfunction()

# tarvel_test_code(<target>): the target's own files are test code (fixtures, matchers, GoogleTest's
# templates, fuzz drivers) and compile at -O1, a fifth cheaper to compile than -O2; the libraries
# they link stay at -O2, assertions on in both.
function(tarvel_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# tarvel_module(<target> [EXCLUDE <regex>...] [TEST_EXCLUDE <regex>...] [ALONE <regex>...]
#               [LINK <libs>...] [TEST_LINK <libs>...])
# The target sees its own folder and, through LINK, the folders of the modules it links. The library
# compiles in unity batches (cmake/TarvelUnity.cmake) except the files that match ALONE.
function(tarvel_module target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;TEST_EXCLUDE;ALONE;LINK;TEST_LINK" ${ARGN})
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

  set(batched ${sources})
  set(alone "")
  foreach(pattern IN LISTS ARG_ALONE)
    set(matching ${batched})
    list(FILTER matching INCLUDE REGEX "${pattern}")
    list(FILTER batched EXCLUDE REGEX "${pattern}")
    list(APPEND alone ${matching})
  endforeach()
  tarvel_unity_sources(batched ${target} ${batched})

  add_library(${target} STATIC ${batched} ${alone})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  tarvel_include_root(${target} PUBLIC ${folder})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})

  if(tests)
    tarvel_unity_sources(tests ${target}_tests ${tests})
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_LINK} GTest::gmock GTest::gtest_main)
    tarvel_test_code(${target}_tests)
    tarvel_testdata_dir(${target}_tests ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
    tarvel_discover_tests(${target}_tests)
  endif()
endfunction()

# tarvel_layer(<target> <folder> [LINK <libs>...]): a library of one layer inside a subsystem folder,
# for a subsystem whose own folders are layers too: the .cpp files (tests aside) of <folder>, a
# subfolder of the current folder, or of the current folder's own files alone when <folder> is ".".
# The target sees that folder (or those files) and what it links, so an include from a lower layer
# into a higher one fails to compile. Its tests are built by the subsystem's tarvel_module.
function(tarvel_layer target folder)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(RELATIVE_PATH subsystem ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder STREQUAL ".")
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endif()
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  tarvel_unity_sources(sources ${target} ${sources})
  add_library(${target} STATIC ${sources})
  if(folder STREQUAL ".")
    foreach(header IN LISTS headers)
      if(NOT header MATCHES "_test_support\\.h$")
        tarvel_include_root(${target} PUBLIC ${header})
      endif()
    endforeach()
  else()
    tarvel_include_root(${target} PUBLIC ${subsystem}/${folder})
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
endfunction()
