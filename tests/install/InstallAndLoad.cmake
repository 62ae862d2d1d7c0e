# Installs the build tree into a scratch prefix, loads the installed library from a fresh JVM
# (-Xcheck:jni) through the installed jar, checks the javadoc jars, then packages the tree with
# cpack and checks the archive. Arguments: see tests/install/CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/InstallCommon.cmake)

set(repo share/maven-repo/com/quorvel/kvm)
set(expected lib/libqvelKVMIO.so share/java/qvelkvm.jar share/java/qvelkvm-javadoc.jar
    share/java/qvelkvm-${VERSION}.jar share/java/qvelkvm-${VERSION}-javadoc.jar
    ${repo}/qvelkvm/${VERSION}/qvelkvm-${VERSION}.jar ${repo}/qvelkvm/${VERSION}/qvelkvm-${VERSION}.pom
    ${repo}/qvelkvm/${VERSION}/qvelkvm-${VERSION}-sources.jar ${repo}/qvelkvm/${VERSION}/qvelkvm-${VERSION}-javadoc.jar
    ${repo}/qvelkvm/${VERSION}/qvelkvm-${VERSION}.jar.sha1 share/doc/qvelKVMIO/README.md)
# The key map picture, beside the other documentation.
list(APPEND expected share/doc/qvelKVMIO/keymap.svg)
if(MAC)
  list(APPEND expected lib/libqvelKVMIO.dylib)
endif()
if(TESTKIT)
  list(APPEND expected lib/libqvelvsessionjni.so share/java/qvel-vsession.jar share/java/qvel-vsession-javadoc.jar
       share/java/qvel-vsession-${VERSION}.jar share/java/qvel-vsession-${VERSION}-javadoc.jar
       ${repo}/qvelkvm-testkit/${VERSION}/qvelkvm-testkit-${VERSION}.jar
       ${repo}/qvelkvm-testkit/${VERSION}/qvelkvm-testkit-${VERSION}.pom
       ${repo}/qvelkvm-testkit/${VERSION}/qvelkvm-testkit-${VERSION}-sources.jar
       ${repo}/qvelkvm-testkit/${VERSION}/qvelkvm-testkit-${VERSION}-javadoc.jar
       share/doc/qvelKVMIO/examples/TypeIntoViewer.java)
endif()
expect_installed(${prefix} ${expected})

run("the installed library in a fresh JVM" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs
    -Djava.library.path=${prefix}/lib -cp ${prefix}/share/java/qvelkvm.jar:${PROBE_JAR}
    com.quorvel.kvm.installprobe.InstallProbe)
expect_in("${_out}" "the probe" "probe: com.quorvel.kvm.nativekeyboard.KeyEventHandler is an interface: true\n"
          "probe: version 5.05.00 [(]Build 417[)]\n" "probe: library id 3\n")
# The package's version is the library's version text without the leading zeros and the build.
string(REGEX MATCH "probe: version ([0-9]+)[.]([0-9]+)[.]([0-9]+) " _ "${_out}")
math(EXPR minor "${CMAKE_MATCH_2}")
math(EXPR patch "${CMAKE_MATCH_3}")
if(NOT "${CMAKE_MATCH_1}.${minor}.${patch}" STREQUAL VERSION)
  message(FATAL_ERROR "the library says ${CMAKE_MATCH_1}.${minor}.${patch}, the package ${VERSION}")
endif()

# The unversioned names are links to the versioned jars, which the Maven repository holds as well.
foreach(pair "qvelkvm.jar|qvelkvm-${VERSION}.jar|qvelkvm/${VERSION}/qvelkvm-${VERSION}.jar"
             "qvelkvm-javadoc.jar|qvelkvm-${VERSION}-javadoc.jar|qvelkvm/${VERSION}/qvelkvm-${VERSION}-javadoc.jar")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 link)
  list(GET pair 1 versioned)
  list(GET pair 2 in_repo)
  file(READ_SYMLINK ${prefix}/share/java/${link} target)
  if(NOT target STREQUAL versioned)
    message(FATAL_ERROR "share/java/${link} links to '${target}', not ${versioned}")
  endif()
  file(SHA256 ${prefix}/share/java/${versioned} a)
  file(SHA256 ${prefix}/${repo}/${in_repo} b)
  file(READ ${prefix}/${repo}/${in_repo}.sha1 sha1)
  file(SHA1 ${prefix}/${repo}/${in_repo} sha1_actual)
  if(NOT a STREQUAL b OR NOT sha1 STREQUAL sha1_actual)
    message(FATAL_ERROR "share/java/${versioned} and the Maven repository's ${in_repo} (or its .sha1) differ")
  endif()
endforeach()
file(READ ${prefix}/${repo}/qvelkvm/${VERSION}/qvelkvm-${VERSION}.pom pom)
expect_in("${pom}" "the pom" "<groupId>com.quorvel.kvm</groupId>" "<artifactId>qvelkvm</artifactId>"
          "<version>${VERSION}</version>")

# Each jar's manifest names the product, its version and its vendor; the library's jar is the
# module com.quorvel.kvm.nativekeyboard and carries the library for this platform.
set(jars qvelkvm-${VERSION}.jar)
if(TESTKIT)
  list(APPEND jars qvel-vsession-${VERSION}.jar)
endif()
foreach(jar ${jars})
  set(dir ${WORK_DIR}/jar/${jar})
  file(MAKE_DIRECTORY ${dir})
  run("unpacking ${jar}" ${CMAKE_COMMAND} -E chdir ${dir} ${CMAKE_COMMAND} -E tar xf ${prefix}/share/java/${jar})
  file(READ ${dir}/META-INF/MANIFEST.MF manifest)
  expect_in("${manifest}" "the manifest of ${jar}" "Implementation-Title: qvelKVMIO" "Implementation-Version: ${VERSION}"
            "Implementation-Vendor: Quorvel")
  if(NOT EXISTS ${dir}/module-info.class)
    message(FATAL_ERROR "${jar} is no module")
  endif()
endforeach()
run("the module" ${JAVA} --module-path ${prefix}/share/java/qvelkvm.jar
    --describe-module com.quorvel.kvm.nativekeyboard)
expect_in("${_out}" "the module's description" "exports com.quorvel.kvm.nativekeyboard")
set(native ${WORK_DIR}/jar/qvelkvm-${VERSION}.jar/${NATIVES_DIR}/libqvelKVMIO.so)
if(NOT MAC)
  file(SHA256 ${native} in_jar)
  file(SHA256 ${prefix}/lib/libqvelKVMIO.so installed)
  if(NOT in_jar STREQUAL installed)
    message(FATAL_ERROR "the jar's ${NATIVES_DIR}/libqvelKVMIO.so is not the installed library")
  endif()
endif()

# java_run(<out var> <rc var> <command...>): runs it with standard error in the output, and shows
# nothing (a run that is meant to warn must not fail the test by its output).
function(java_run out_var rc_var)
  execute_process(COMMAND /usr/bin/env ${java_env} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

if(NOT MAC)
  set(empty ${WORK_DIR}/empty-library-path)
  file(MAKE_DIRECTORY ${empty})
  string(SUBSTRING "${in_jar}" 0 16 hash16)
  # With the library path, the installed library is the one loaded.
  run("the probe with the library path" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs
      -Djava.library.path=${prefix}/lib -cp ${prefix}/share/java/qvelkvm.jar:${PROBE_JAR}
      com.quorvel.kvm.installprobe.JarLoadProbe)
  expect_in("${_out}" "the probe with the library path" "probe: mapped ${prefix}/lib/libqvelKVMIO.so\n")

  # jar_alone(<label> <java> <options...>): a JVM with the jar and no library path loads the jar's
  # copy from a directory named after its hash, never a library planted in its temporary folder
  # where a careless loader would look, and leaves nothing behind.
  function(jar_alone label java)
    set(tmp ${WORK_DIR}/tmp-${label})
    file(REMOVE_RECURSE ${tmp})
    foreach(place libqvelKVMIO.so qvelkvm-${hash16}/libqvelKVMIO.so qvelkvm-${in_jar}/libqvelKVMIO.so)
      get_filename_component(dir ${tmp}/${place} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      configure_file(${PLANTED} ${tmp}/${place} COPYONLY)
    endforeach()
    run("the jar alone (${label})" /usr/bin/env ${java_env} ${java} -Xcheck:jni -Xrs -Djava.library.path=${empty}
        -Djava.io.tmpdir=${tmp} ${ARGN})
    expect_in("${_out}" "the jar alone (${label})" "probe: version 5.05.00 [(]Build 417[)]\n"
              "probe: mapped ${tmp}/qvelkvm-${hash16}-[^/\n]+/libqvelKVMIO.so [(]deleted[)]\n")
    string(REGEX MATCHALL "probe: mapped " mappings "${_out}")
    list(LENGTH mappings count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "the jar alone (${label}): ${count} copies of the library mapped")
    endif()
    if(_out MATCHES "WARNING")
      message(FATAL_ERROR "the jar alone (${label}) printed a warning")
    endif()
    file(GLOB left RELATIVE ${tmp} ${tmp}/*)
    list(SORT left)
    if(NOT left STREQUAL "libqvelKVMIO.so;qvelkvm-${hash16};qvelkvm-${in_jar}")
      message(FATAL_ERROR "the jar alone (${label}) left in its temporary folder: ${left}")
    endif()
  endfunction()
  set(cp -cp ${prefix}/share/java/qvelkvm.jar:${PROBE_JAR} com.quorvel.kvm.installprobe.JarLoadProbe)
  jar_alone(jdk17 ${JAVA} ${cp})
  if(JAVA25)
    # On JDK 25 with native access granted as the README says, on the class path and on the
    # module path, no warning, even with any other native access refused.
    set(deny --illegal-native-access=deny)
    jar_alone(jdk25-class-path ${JAVA25} --enable-native-access=ALL-UNNAMED ${deny} ${cp})
    jar_alone(jdk25-module-path ${JAVA25} --enable-native-access=com.quorvel.kvm.nativekeyboard ${deny}
              --module-path ${prefix}/share/java/qvelkvm.jar --add-modules com.quorvel.kvm.nativekeyboard
              -cp ${PROBE_JAR} com.quorvel.kvm.installprobe.JarLoadProbe)
    # Without it JDK 25 warns, and refuses with deny: what the flag is for.
    java_run(out rc ${JAVA25} -Djava.library.path=${prefix}/lib ${cp})
    if(NOT rc EQUAL 0 OR NOT out MATCHES "java[.]lang[.]System::loadLibrary has been called by com[.]quorvel[.]kvm[.]nativekeyboard")
      message(FATAL_ERROR "JDK 25 without native access did not warn (${rc})")
    endif()
    java_run(out rc ${JAVA25} ${deny} -Djava.library.path=${prefix}/lib ${cp})
    if(rc EQUAL 0 OR NOT out MATCHES "IllegalCallerException")
      message(FATAL_ERROR "JDK 25 with ${deny} and no native access loaded the library (${rc})")
    endif()
  endif()

  # A jar without the library (the build's class jar) and no library path: the error names both
  # places it looked.
  run("the class jar alone" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs -Djava.library.path=${empty}
      -cp ${CLASS_JAR}:${PROBE_JAR} com.quorvel.kvm.installprobe.JarLoadProbe)
  expect_in("${_out}" "the class jar alone"
            "probe: load failed: qvelKVMIO could not be loaded from java[.]library[.]path [(]${empty}[)]: .*; nor from the jar's ${NATIVES_DIR}/libqvelKVMIO[.]so: the jar holds no library for this platform")
endif()

# check_javadoc(<jar> <title> <pages...>): the jar holds the pages, its index is the overview page
# with the title, and each page and picture the overview shows is in the jar.
function(check_javadoc jar title)
  set(dir ${WORK_DIR}/javadoc/${jar})
  file(MAKE_DIRECTORY ${dir})
  run("unpacking ${jar}" ${CMAKE_COMMAND} -E chdir ${dir} ${CMAKE_COMMAND} -E tar xf ${prefix}/share/java/${jar})
  foreach(page index.html ${ARGN})
    if(NOT EXISTS ${dir}/${page})
      message(FATAL_ERROR "${jar} lacks ${page}")
    endif()
  endforeach()
  file(READ ${dir}/index.html index)
  expect_in("${index}" "the index of ${jar}" "<title>Overview [(]${title}[)]</title>"
            "<h1 class=\"title\">${title}</h1>")
  string(REGEX MATCHALL "<img src=\"[^\"]*\"" pictures "${index}")
  foreach(picture ${pictures})
    string(REGEX REPLACE "<img src=\"([^\"]*)\"" "\\1" picture "${picture}")
    if(NOT EXISTS ${dir}/${picture})
      message(FATAL_ERROR "the overview of ${jar} shows ${picture}, which the jar lacks")
    endif()
  endforeach()
  set(index "${index}" PARENT_SCOPE)
  set(dir "${dir}" PARENT_SCOPE)
endfunction()

set(package com/quorvel/kvm/nativekeyboard)
check_javadoc(qvelkvm-javadoc.jar "qvelKVMIO ${VERSION}" ${package}/NativeKVM.html ${package}/KeyEventHandler.html
              ${package}/KeyCapture.html ${package}/doc-files/keymap.svg)
expect_in("${index}" "the overview of qvelkvm-javadoc.jar" "src=\"${package}/doc-files/keymap.svg\""
          "KeyCapture[.]start[(]NativeKVM[.]getWindowId[(]0[)], new KeyEventHandler[(][)]")
# The picture in the javadoc is the one in the source tree, not an older copy.
file(SHA256 ${dir}/${package}/doc-files/keymap.svg shipped)
file(SHA256 ${KEYMAP_SVG} drawn)
if(NOT shipped STREQUAL drawn)
  message(FATAL_ERROR "the key map in qvelkvm-javadoc.jar differs from ${KEYMAP_SVG}")
endif()
if(TESTKIT)
  check_javadoc(qvel-vsession-javadoc.jar "qvelKVMIO ${VERSION} test kit: the virtual login session"
                com/quorvel/kvm/vsession/VirtualSession.html)
  expect_in("${index}" "the overview of qvel-vsession-javadoc.jar" "public final class TypeIntoViewer"
            "KeyCapture[.]start[(]4711, handler[)]")
endif()

expect_packaged(${BUILD_DIR} ${WORK_DIR} ${expected})
if(NOT _archive MATCHES "/qvelKVMIO-${VERSION}-[^/]*[.](tar[.]gz|zip)$")
  message(FATAL_ERROR "the archive is not named after version ${VERSION}: ${_archive}")
endif()
message(STATUS "installed, loaded and packaged: ${_archive}")
