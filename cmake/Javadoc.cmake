# qvel_javadoc_jar(<target> JAR <jar> TITLE <title> OVERVIEW <overview.html> SOURCE_ROOT <dir>
#                  SOURCES <files...> [DOC_FILES <package dir> <files...>] [CLASSPATH <jars...>])
# The javadoc of the given sources as a jar of its own, for a viewer project's IDE: its index is the
# overview page, titled TITLE. DOC_FILES are copied into the package's doc-files/ folder at each
# build (javadoc finds them there through its source path), so the pages can show them.
# CLASSPATH: the jars the sources compile against. Doclint runs on every page, the overview's
# included; a warning fails the build.
function(qvel_javadoc_jar target)
  cmake_parse_arguments(A "" "JAR;TITLE;OVERVIEW;SOURCE_ROOT" "SOURCES;DOC_FILES;CLASSPATH" ${ARGN})
  set(_classpath "")
  if(A_CLASSPATH)
    string(JOIN ":" _joined ${A_CLASSPATH})
    set(_classpath -classpath ${_joined})
  endif()
  set(_html ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_staged ${CMAKE_CURRENT_BINARY_DIR}/${target}-doc-files)
  # The sources are copied beside the doc files, and javadoc reads only that copy: the source root
  # also holds the module's module-info.java, which would make the pages a module's, each under a
  # folder of the module's name, and the overview's pictures would miss them.
  set(_copy_sources "")
  set(_staged_sources "")
  foreach(_source ${A_SOURCES})
    file(RELATIVE_PATH _relative ${A_SOURCE_ROOT} ${_source})
    list(APPEND _staged_sources ${_staged}/${_relative})
    get_filename_component(_relative_dir ${_relative} DIRECTORY)
    list(APPEND _copy_sources COMMAND ${CMAKE_COMMAND} -E make_directory ${_staged}/${_relative_dir}
                              COMMAND ${CMAKE_COMMAND} -E copy ${_source} ${_staged}/${_relative_dir})
  endforeach()
  set(_source_path ${_staged})
  set(_copy_doc_files "")
  set(_doc_files "")
  if(A_DOC_FILES)
    list(POP_FRONT A_DOC_FILES _package_dir)
    set(_doc_files ${A_DOC_FILES})
    set(_copy_doc_files COMMAND ${CMAKE_COMMAND} -E make_directory ${_staged}/${_package_dir}/doc-files
                        COMMAND ${CMAKE_COMMAND} -E copy ${_doc_files} ${_staged}/${_package_dir}/doc-files)
  endif()
  add_custom_command(OUTPUT ${A_JAR}
                     COMMAND ${CMAKE_COMMAND} -E rm -rf ${_html} ${_staged}
                     ${_copy_sources}
                     ${_copy_doc_files}
                     COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet -Xdoclint:all -Werror -d ${_html}
                             -sourcepath ${_source_path} ${_classpath} -overview ${A_OVERVIEW}
                             -doctitle ${A_TITLE} -windowtitle ${A_TITLE} ${_staged_sources}
                     COMMAND ${Java_JAR_EXECUTABLE} cf ${A_JAR} -C ${_html} .
                     DEPENDS ${A_SOURCES} ${A_OVERVIEW} ${_doc_files} ${A_CLASSPATH}
                     COMMENT "Javadoc jar ${A_JAR}"
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${A_JAR})
endfunction()
