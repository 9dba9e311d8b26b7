# Unity builds of the libraries and the test binaries. The files of one target share most of what
# they parse (the standard library, fmt, Boost, GoogleTest, the project headers) and many instantiate
# the same templates, so compiling them in batches, each batch one translation unit that includes
# several of them, does that work once per batch instead of once per file; on two cores this is most
# of a cold build's saving.
#
# Files of one batch see each other's namespace-scope names, which could turn a call into a call of
# a neighbour's function. The batches are formed so that this cannot happen:
#  - a file joins a batch only if no name that it or a member defines at namespace scope (a function,
#    type, alias or variable declared at column 0) occurs in the text of the other, and no name that
#    a using-declaration at column 0 brings in occurs in the text of a file without that declaration
#    (the enumerators of an unscoped enumeration count as names of its namespace);
#  - a file with a using-directive (literal namespaces aside) or a preprocessor directive other than
#    #include is compiled alone: the directive's namespace could make a name of another file's
#    headers ambiguous, whichever side of it that file stands.
# Every file of a batch is a configure dependency, so an edit regroups before it compiles. The batch
# files include the sources by paths relative to themselves, so the compiler cache sees the same
# batch in every clone. -DTARVEL_UNITY_BUILD=OFF compiles every file on its own.

option(TARVEL_UNITY_BUILD "Compile the libraries and test binaries in batches of files" ON)
set(TARVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Most files in one batch of a unity build")

# The namespace-scope names that `source` defines, into `out_names`; the qualified names of its
# using-declarations into `out_imports`; whether a directive must keep it alone into `out_alone`.
function(_tarvel_unity_scan source out_names out_imports out_alone)
  set(identifier "[A-Za-z_][A-Za-z0-9_]*")
  set(declarator "^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[*& ]")
  file(STRINGS ${source} lines REGEX "^(${identifier}|#|\\[\\[)")
  set(names "")
  set(imports "")
  set(alone FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\\[\\[[a-z_]+\\]\\] *" "" line "${line}")
    if(line MATCHES "^#" AND NOT line MATCHES "^#include ")
      set(alone TRUE)
    elseif(line MATCHES "^namespace (${identifier}) =")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^namespace ")
    elseif(line MATCHES "^using namespace " AND NOT line MATCHES "^using namespace std::(chrono_)?literals;")
      set(alone TRUE)
    elseif(line MATCHES "^(struct|class|union|enum|enum class|enum struct) (${identifier})")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using (${identifier}) =")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^using ([A-Za-z0-9_:]*::${identifier});")
      list(APPEND imports ${CMAKE_MATCH_1})
    elseif(line MATCHES "${declarator}(${identifier}) *[({=[;]")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^([a-z_][A-Za-z0-9_]*) *\\(")
      # A function whose return type stands on the line above.
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # The enumerators of an unscoped enumeration belong to the enclosing namespace as well.
  file(READ ${source} text)
  string(REGEX MATCHALL "\nenum [A-Za-z_][^{;]*{[^}]*}" enums "${text}")
  foreach(enum IN LISTS enums)
    if(NOT enum MATCHES "^\nenum (class|struct) ")
      string(REGEX REPLACE "^[^{]*{" "" body "${enum}")
      string(REGEX MATCHALL "(^|[,\n]) *[A-Za-z_][A-Za-z0-9_]*" enumerators "${body}")
      foreach(enumerator IN LISTS enumerators)
        string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" enumerator "${enumerator}")
        list(APPEND names ${enumerator})
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names operator)
  list(REMOVE_DUPLICATES imports)
  set(${out_names} ${names} PARENT_SCOPE)
  set(${out_imports} ${imports} PARENT_SCOPE)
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

# True in `out` when a name that one of `imports` (qualified names of using-declarations) brings in
# occurs unqualified in `other_text`, a file that does not declare the same.
function(_tarvel_unity_import_clash imports other_imports other_text out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(declared IN LISTS imports)
    if(NOT declared IN_LIST other_imports)
      string(REGEX REPLACE "^.*::" "" name "${declared}")
      if(other_text MATCHES "(^|[^A-Za-z0-9_:])${name}([^A-Za-z0-9_]|$)")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# tarvel_unity_sources(<out_var> <target> [RENAME <symbol> <prefix>] <sources>...): the files to
# compile for <target> in place of <sources>: batch files under build/unity/<target>/, and the files
# compiled alone. Each file goes into the first batch it may join (first fit), so one clash does not
# end a batch for the files after it. With RENAME, every file defines the same <symbol> (an entry
# point), and each file's own is renamed to <prefix><file name without extension>; every file is
# then compiled through a batch file, even alone.
function(tarvel_unity_sources out_var target)
  set(sources ${ARGN})
  set(rename_symbol "")
  list(GET sources 0 first)
  if(first STREQUAL "RENAME")
    list(GET sources 1 rename_symbol)
    list(GET sources 2 rename_prefix)
    list(REMOVE_AT sources 0 1 2)
  endif()
  if(NOT TARVEL_UNITY_BUILD AND NOT rename_symbol)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  set(folder ${CMAKE_BINARY_DIR}/unity/${target})
  set(compiled "")
  # Batch i: batch_<i> its files, batch_<i>_names the names they define, batch_<i>_text their text,
  # batch_<i>_full once it takes no more files; member_<i>_<j>_imports and member_<i>_<j>_text of
  # its file j.
  set(batches 0)

  foreach(source IN LISTS sources)
    _tarvel_unity_scan(${source} names imports alone)
    if(alone AND NOT rename_symbol)
      list(APPEND compiled ${source})
      continue()
    endif()
    file(READ ${source} text)
    set(chosen ${batches})
    if(batches GREATER 0 AND NOT alone AND TARVEL_UNITY_BUILD)
      math(EXPR last_batch "${batches} - 1")
      foreach(index RANGE ${last_batch})
        if(batch_${index}_full)
          continue()
        endif()
        _tarvel_unity_mentions("${text}" "${batch_${index}_names}" clash)
        if(NOT clash)
          _tarvel_unity_mentions("${batch_${index}_text}" "${names}" clash)
        endif()
        if(NOT clash)
          list(LENGTH batch_${index} size)
          math(EXPR last "${size} - 1")
          foreach(member RANGE ${last})
            _tarvel_unity_import_clash("${imports}" "${member_${index}_${member}_imports}"
                                       "${member_${index}_${member}_text}" clash)
            if(NOT clash)
              _tarvel_unity_import_clash("${member_${index}_${member}_imports}" "${imports}" "${text}" clash)
            endif()
            if(clash)
              break()
            endif()
          endforeach()
        endif()
        if(NOT clash)
          set(chosen ${index})
          break()
        endif()
      endforeach()
    endif()
    if(chosen EQUAL batches)
      math(EXPR batches "${batches} + 1")
      set(batch_${chosen} "")
      set(batch_${chosen}_names "")
      set(batch_${chosen}_text "")
      set(batch_${chosen}_full FALSE)
    endif()
    list(LENGTH batch_${chosen} size)
    set(member_${chosen}_${size}_imports ${imports})
    set(member_${chosen}_${size}_text "${text}")
    list(APPEND batch_${chosen} ${source})
    list(APPEND batch_${chosen}_names ${names})
    string(APPEND batch_${chosen}_text "${text}")
    math(EXPR size "${size} + 1")
    if(alone OR size GREATER_EQUAL TARVEL_UNITY_BATCH_SIZE OR NOT TARVEL_UNITY_BUILD)
      set(batch_${chosen}_full TRUE)
    endif()
  endforeach()

  # Writes the batches (a batch of one is compiled as the file itself).
  set(count 0)
  if(batches GREATER 0)
    math(EXPR last_batch "${batches} - 1")
    foreach(index RANGE ${last_batch})
      list(LENGTH batch_${index} size)
      if(size EQUAL 1 AND NOT rename_symbol)
        list(APPEND compiled ${batch_${index}})
        continue()
      endif()
      set(content "// The files of one batch of ${target}'s unity build (cmake/TarvelUnity.cmake).\n")
      foreach(member IN LISTS batch_${index})
        file(RELATIVE_PATH relative ${folder} ${member})
        if(rename_symbol)
          get_filename_component(stem ${member} NAME_WE)
          string(APPEND content "#define ${rename_symbol} ${rename_prefix}${stem}\n"
                                "#include \"${relative}\"\n#undef ${rename_symbol}\n")
        else()
          string(APPEND content "#include \"${relative}\"\n")
        endif()
      endforeach()
      set(batch_file ${folder}/batch_${count}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}")
      # GCC takes an included file for a header and warns when a class of it holds a member of a type
      # of its anonymous namespace; each source is included exactly once, so no other unit sees it.
      set_source_files_properties(${batch_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      list(APPEND compiled ${batch_file})
      math(EXPR count "${count} + 1")
    endforeach()
  endif()
  # Batches of an earlier grouping.
  file(GLOB written ${folder}/batch_*.cpp)
  foreach(stale IN LISTS written)
    if(NOT stale IN_LIST compiled)
      file(REMOVE ${stale})
    endif()
  endforeach()
  set(${out_var} ${compiled} PARENT_SCOPE)
endfunction()
