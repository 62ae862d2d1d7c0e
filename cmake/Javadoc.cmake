# qvel_javadoc_jar(<target> JAR <jar> TITLE <title> OVERVIEW <overview.html> SOURCE_ROOT <dir>
#                  SOURCES <files...> [DOC_FILES <package dir> <files...>])
# The javadoc of the given sources as a jar of its own, for a viewer project's IDE: its index is the
# overview page, titled TITLE. DOC_FILES are copied into the package's doc-files/ folder at each
# build (javadoc finds them there through its source path), so the pages can show them.
# Doclint runs on every page, the overview's included; a warning fails the build.
function(qvel_javadoc_jar target)
  cmake_parse_arguments(A "" "JAR;TITLE;OVERVIEW;SOURCE_ROOT" "SOURCES;DOC_FILES" ${ARGN})
  set(_html ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_staged ${CMAKE_CURRENT_BINARY_DIR}/${target}-doc-files)
  set(_source_path ${A_SOURCE_ROOT})
  set(_copy_doc_files "")
  set(_doc_files "")
  if(A_DOC_FILES)
    list(POP_FRONT A_DOC_FILES _package_dir)
    set(_doc_files ${A_DOC_FILES})
    set(_copy_doc_files COMMAND ${CMAKE_COMMAND} -E make_directory ${_staged}/${_package_dir}/doc-files
                        COMMAND ${CMAKE_COMMAND} -E copy ${_doc_files} ${_staged}/${_package_dir}/doc-files)
    list(APPEND _source_path ${_staged})
  endif()
  string(JOIN ":" _source_path ${_source_path})
  add_custom_command(OUTPUT ${A_JAR}
                     COMMAND ${CMAKE_COMMAND} -E rm -rf ${_html} ${_staged}
                     ${_copy_doc_files}
                     COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet -Xdoclint:all -Werror -d ${_html}
                             -sourcepath ${_source_path} -overview ${A_OVERVIEW}
                             -doctitle ${A_TITLE} -windowtitle ${A_TITLE} ${A_SOURCES}
                     COMMAND ${Java_JAR_EXECUTABLE} cf ${A_JAR} -C ${_html} .
                     DEPENDS ${A_SOURCES} ${A_OVERVIEW} ${_doc_files}
                     COMMENT "Javadoc jar ${A_JAR}"
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${A_JAR})
endfunction()
