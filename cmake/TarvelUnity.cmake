# Unity builds of the test binaries. Test files share most of what they parse (the standard library,
# GoogleTest, the project headers) and many instantiate the same templates, so compiling them in
# batches, each batch one translation unit that includes several of them, does that work once per
# batch instead of once per file; on two cores this is most of a cold build's saving.
#
# Files of one batch see each other's namespace-scope names, which could turn a call into a call of
# a neighbour's function. The batches are formed so that this cannot happen:
#  - a file joins a batch only if no name that it or a member defines at namespace scope (a function,
#    type, alias or variable declared at column 0) occurs in the text of the other;
#  - a file with a using-directive (literal namespaces aside) is the last of its batch;
#  - a file with a preprocessor directive other than #include is compiled alone.
# Every file of a batch is a configure dependency, so an edit regroups before it compiles. The batch
# files include the sources by paths relative to themselves, so the compiler cache sees the same
# batch in every clone. -DTARVEL_UNITY_BUILD=OFF compiles every file on its own.

option(TARVEL_UNITY_BUILD "Compile the test binaries in batches of files" ON)
set(TARVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Most files in one batch of a unity build")

# The namespace-scope names that `source` defines, into `out_names`; whether it has a
# using-directive into `out_using`, and a directive that must keep it alone into `out_alone`.
function(_tarvel_unity_scan source out_names out_using out_alone)
  set(identifier "[A-Za-z_][A-Za-z0-9_]*")
  set(declarator "^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[*& ]")
  file(STRINGS ${source} lines REGEX "^(${identifier}|#|\\[\\[)")
  set(names "")
  set(using FALSE)
  set(alone FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\\[\\[[a-z_]+\\]\\] *" "" line "${line}")
    if(line MATCHES "^#" AND NOT line MATCHES "^#include ")
      set(alone TRUE)
    elseif(line MATCHES "^namespace ")
    elseif(line MATCHES "^using namespace " AND NOT line MATCHES "^using namespace std::(chrono_)?literals;")
      set(using TRUE)
    elseif(line MATCHES "^(struct|class|union|enum|enum class|enum struct) (${identifier})")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using (${identifier}) =")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "${declarator}(${identifier}) *[({=[;]")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^([a-z_][A-Za-z0-9_]*) *\\(")
      # A function whose return type stands on the line above.
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names operator)
  set(${out_names} ${names} PARENT_SCOPE)
  set(${out_using} ${using} PARENT_SCOPE)
  set(${out_alone} ${alone} PARENT_SCOPE)
endfunction()

# True in `out` when one of `names` occurs as a whole word in `text`.
function(_tarvel_unity_mentions text names out)
  set(${out} FALSE PARENT_SCOPE)
  if(names)
    list(JOIN names "|" alternatives)
    if(text MATCHES "(^|[^A-Za-z0-9_])(${alternatives})([^A-Za-z0-9_]|$)")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# tarvel_unity_sources(<out_var> <target> <sources>...): the files to compile for <target> in place
# of <sources>: batch files under build/unity/<target>/, and the files compiled alone.
function(tarvel_unity_sources out_var target)
  set(sources ${ARGN})
  if(NOT TARVEL_UNITY_BUILD)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  set(folder ${CMAKE_BINARY_DIR}/unity/${target})
  set(compiled "")
  set(batch "")
  set(batch_names "")
  set(batch_text "")
  set(count 0)

  # Writes the open batch (a batch of one is compiled as the file itself).
  macro(close_batch)
    list(LENGTH batch size)
    if(size EQUAL 1)
      list(APPEND compiled ${batch})
    elseif(size GREATER 1)
      set(content "// The files of one batch of ${target}'s unity build (cmake/TarvelUnity.cmake).\n")
      foreach(member IN LISTS batch)
        file(RELATIVE_PATH relative ${folder} ${member})
        string(APPEND content "#include \"${relative}\"\n")
      endforeach()
      set(batch_file ${folder}/batch_${count}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}")
      list(APPEND compiled ${batch_file})
      math(EXPR count "${count} + 1")
    endif()
    set(batch "")
    set(batch_names "")
    set(batch_text "")
  endmacro()

  foreach(source IN LISTS sources)
    _tarvel_unity_scan(${source} names using alone)
    if(alone)
      list(APPEND compiled ${source})
      continue()
    endif()
    file(READ ${source} text)
    _tarvel_unity_mentions("${text}" "${batch_names}" clash)
    if(NOT clash)
      _tarvel_unity_mentions("${batch_text}" "${names}" clash)
    endif()
    list(LENGTH batch size)
    if(clash OR size GREATER_EQUAL TARVEL_UNITY_BATCH_SIZE)
      close_batch()
    endif()
    list(APPEND batch ${source})
    list(APPEND batch_names ${names})
    string(APPEND batch_text "${text}")
    if(using)
      close_batch()
    endif()
  endforeach()
  close_batch()
  # Batches of an earlier grouping.
  file(GLOB written ${folder}/batch_*.cpp)
  foreach(stale IN LISTS written)
    if(NOT stale IN_LIST compiled)
      file(REMOVE ${stale})
    endif()
  endforeach()
  set(${out_var} ${compiled} PARENT_SCOPE)
endfunction()
