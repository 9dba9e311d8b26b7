# tarvel_embed_files(<target> HEADER <include path> NAMESPACE <namespace> FILES <files>...)
# Builds documents of the tree into <target> as byte arrays, so the program carries them with no
# file beside it. Each file becomes `extern const std::string_view <name>;` in the generated header,
# <name> being the file's name with every character outside [A-Za-z0-9] turned into "_"
# ("login.html" gives login_html). The arrays are rewritten when a file changes.
set(TARVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(tarvel_embed_files target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE" "FILES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/embedded/${target})
  set(header ${root}/${ARG_HEADER})
  string(REGEX REPLACE "\\.h$" ".cpp" source ${header})
  set(files)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(absolute ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${absolute})
  endforeach()
  string(REPLACE ";" "|" file_list "${files}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DSOURCE=${source} -DINCLUDE=${ARG_HEADER}
            -DNAMESPACE=${ARG_NAMESPACE} "-DFILES=${file_list}" -P ${TARVEL_EMBED_SCRIPT}
    DEPENDS ${files} ${TARVEL_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${root})
endfunction()
