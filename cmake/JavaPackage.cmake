# How the jars are packaged for a viewer project: versioned jars with the unversioned name linked
# beside them in share/java/, and the same jars with a pom, a sources jar and a javadoc jar as a
# Maven repository (share/maven-repo/, the layout Debian uses in /usr/share/maven-repo), so that a
# Maven or Gradle build takes them by coordinates from a file:// repository.

set(QVEL_MAVEN_GROUP com.quorvel.kvm)
set(QVEL_MAVEN_REPO ${PROJECT_BINARY_DIR}/maven-repo CACHE INTERNAL "The Maven repository the build stages")
string(REPLACE "." "/" QVEL_MAVEN_GROUP_PATH "${QVEL_MAVEN_GROUP}")

# The jar the Maven repository and share/java get for this platform carries the library under
# natives/<os>-<arch>/ (NativeLibrary.java reads it from there): natives/linux-x86_64/libqvelKVMIO.so
# here, and on a Mac the universal library as natives/macos-universal/libqvelKVMIO.dylib (one file
# for arm64 and x86_64; the loader looks in natives/macos-<arch>/ first, for a jar that carries
# per-architecture copies instead).
if(APPLE)
  set(QVEL_NATIVES_DIR natives/macos-universal)
  set(QVEL_NATIVES_FILE libqvelKVMIO.dylib)
else()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(_arch x86_64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(_arch aarch64)
  else()
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _arch)
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" _os)
  set(QVEL_NATIVES_DIR natives/${_os}-${_arch})
  set(QVEL_NATIVES_FILE libqvelKVMIO.so)
endif()

# qvel_manifest(<out> <title>): the manifest add_jar gives a jar: Implementation-Title, -Version and
# -Vendor.
function(qvel_manifest out title)
  set(QVEL_MANIFEST_TITLE "${title}")
  configure_file(${PROJECT_SOURCE_DIR}/java/manifest.in ${out} @ONLY)
endfunction()

# qvel_sources_jar(<target> JAR <jar> ROOT <dir> FILES <files relative to ROOT...>)
function(qvel_sources_jar target)
  cmake_parse_arguments(A "" "JAR;ROOT" "FILES" ${ARGN})
  set(_deps "")
  set(_args "")
  foreach(f ${A_FILES})
    list(APPEND _deps ${A_ROOT}/${f})
    list(APPEND _args -C ${A_ROOT} ${f})
  endforeach()
  add_custom_command(OUTPUT ${A_JAR}
                     COMMAND ${Java_JAR_EXECUTABLE} --create --file ${A_JAR} ${_args}
                     DEPENDS ${_deps}
                     COMMENT "Sources jar ${A_JAR}"
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${A_JAR})
endfunction()

# qvel_maven_artifact(<target> ARTIFACT <id> NAME <name> DESCRIPTION <text> JAR <jar> SOURCES <jar>
#                     JAVADOC <jar> [DEPENDS_ON <artifact id>] [COMPONENT <component>] [TARGETS ...])
# Stages <artifact>-<version>{.jar,.pom,-sources.jar,-javadoc.jar}, each with its .sha1 and .md5,
# in the build's Maven repository, and installs them under share/maven-repo/. TARGETS make the jars.
function(qvel_maven_artifact target)
  cmake_parse_arguments(A "" "ARTIFACT;NAME;DESCRIPTION;JAR;SOURCES;JAVADOC;DEPENDS_ON;COMPONENT" "TARGETS" ${ARGN})
  set(QVEL_POM_ARTIFACT ${A_ARTIFACT})
  set(QVEL_POM_NAME "${A_NAME}")
  set(QVEL_POM_DESCRIPTION "${A_DESCRIPTION}")
  set(QVEL_POM_DEPENDENCIES "")
  if(A_DEPENDS_ON)
    set(QVEL_POM_DEPENDENCIES "
  <dependencies>
    <dependency>
      <groupId>${QVEL_MAVEN_GROUP}</groupId>
      <artifactId>${A_DEPENDS_ON}</artifactId>
      <version>${PROJECT_VERSION}</version>
    </dependency>
  </dependencies>")
  endif()
  set(_pom ${CMAKE_CURRENT_BINARY_DIR}/${A_ARTIFACT}-${PROJECT_VERSION}.pom)
  configure_file(${PROJECT_SOURCE_DIR}/java/pom.xml.in ${_pom} @ONLY)
  set(_dir ${QVEL_MAVEN_REPO}/${QVEL_MAVEN_GROUP_PATH}/${A_ARTIFACT}/${PROJECT_VERSION})
  set(_base ${_dir}/${A_ARTIFACT}-${PROJECT_VERSION})
  set(_outputs ${_base}.jar ${_base}.pom ${_base}-sources.jar ${_base}-javadoc.jar)
  add_custom_command(OUTPUT ${_outputs}
                     COMMAND ${CMAKE_COMMAND} -DDIR=${_dir} -DBASE=${_base}
                             "-DFILES=${A_JAR}|${_pom}|${A_SOURCES}|${A_JAVADOC}"
                             -P ${PROJECT_SOURCE_DIR}/cmake/MavenStage.cmake
                     DEPENDS ${A_JAR} ${_pom} ${A_SOURCES} ${A_JAVADOC} ${A_TARGETS}
                             ${PROJECT_SOURCE_DIR}/cmake/MavenStage.cmake
                     COMMENT "Maven artifact ${QVEL_MAVEN_GROUP}:${A_ARTIFACT}:${PROJECT_VERSION}"
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_outputs})
  if(A_TARGETS)
    add_dependencies(${target} ${A_TARGETS})
  endif()
  if(NOT A_COMPONENT)
    set(A_COMPONENT Unspecified)
  endif()
  install(DIRECTORY ${QVEL_MAVEN_REPO}/${QVEL_MAVEN_GROUP_PATH}/${A_ARTIFACT}
          DESTINATION share/maven-repo/${QVEL_MAVEN_GROUP_PATH} COMPONENT ${A_COMPONENT})
endfunction()

# qvel_install_versioned_jar(<jar> <unversioned name> [NAME <versioned name>] [COMPONENT <component>]):
# installs the jar in share/java/ under its versioned name (the jar's own unless NAME is given), with
# a link of the unversioned name to it.
function(qvel_install_versioned_jar jar link)
  cmake_parse_arguments(A "" "NAME;COMPONENT" "" ${ARGN})
  if(NOT A_COMPONENT)
    set(A_COMPONENT Unspecified)
  endif()
  if(NOT A_NAME)
    get_filename_component(A_NAME ${jar} NAME)
  endif()
  install(FILES ${jar} DESTINATION share/java RENAME ${A_NAME} COMPONENT ${A_COMPONENT})
  install(CODE "file(CREATE_LINK ${A_NAME} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/java/${link}\" SYMBOLIC)"
          COMPONENT ${A_COMPONENT})
endfunction()
