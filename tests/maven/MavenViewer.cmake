# A viewer project outside the tree (viewer/) built and run with Debian's Maven, offline, against
# the Maven repository that `cmake --install` puts under the prefix, and Debian's own plugins in
# /usr/share/maven-repo. Maven's local repository stays inside the work folder. The viewer runs on
# the JDK Maven runs on and, where given, on JDK 25 with any native access but the granted one
# denied. Arguments: BUILD_DIR, WORK_DIR (emptied first), MVN, JAVA_HOME_17, JAVA25, VIEWER.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../install/InstallSteps.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The newest version Debian has of each plugin; the viewer's pom takes them as properties.
set(debian /usr/share/maven-repo)
set(versions "")
foreach(pair resources|org/apache/maven/plugins/maven-resources-plugin compiler|org/apache/maven/plugins/maven-compiler-plugin
             surefire|org/apache/maven/plugins/maven-surefire-plugin jar|org/apache/maven/plugins/maven-jar-plugin
             exec|org/codehaus/mojo/exec-maven-plugin)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(GLOB found RELATIVE ${debian}/${path} ${debian}/${path}/[0-9]*)
  if(NOT found)
    message(FATAL_ERROR "Debian's ${path} is not installed (scripts/setup.sh test installs it)")
  endif()
  list(SORT found COMPARE NATURAL ORDER DESCENDING)
  list(GET found 0 version)
  list(APPEND versions -D${name}.version=${version})
endforeach()

set(local ${WORK_DIR}/local-repository)
file(WRITE ${WORK_DIR}/settings.xml "<settings>
  <localRepository>${local}</localRepository>
  <offline>true</offline>
  <profiles>
    <profile>
      <id>offline</id>
      <repositories>
        <repository><id>qvelkvm</id><url>file://${prefix}/share/maven-repo</url></repository>
        <repository><id>debian</id><url>file://${debian}</url><releases><checksumPolicy>ignore</checksumPolicy></releases></repository>
      </repositories>
      <pluginRepositories>
        <pluginRepository><id>debian</id><url>file://${debian}</url><releases><checksumPolicy>ignore</checksumPolicy></releases></pluginRepository>
      </pluginRepositories>
    </profile>
  </profiles>
  <activeProfiles><activeProfile>offline</activeProfile></activeProfiles>
</settings>
")
file(COPY ${VIEWER}/ DESTINATION ${WORK_DIR}/viewer)
# Offline, Maven still reads file:// repositories when told that the protocol is local.
set(mvn /usr/bin/env JAVA_HOME=${JAVA_HOME_17} ${MVN} -o -B -s ${WORK_DIR}/settings.xml
        -Daether.offline.protocols=file ${versions} -f ${WORK_DIR}/viewer/pom.xml)
run("mvn package" ${mvn} package)
expect_in("${_out}" "mvn package" "BUILD SUCCESS")
if(NOT EXISTS ${WORK_DIR}/viewer/target/viewer-1.0.jar)
  message(FATAL_ERROR "mvn package made no viewer-1.0.jar")
endif()
foreach(artifact qvelkvm/5.5.0/qvelkvm-5.5.0.jar qvelkvm-testkit/5.5.0/qvelkvm-testkit-5.5.0.jar)
  if(NOT EXISTS ${local}/com/quorvel/kvm/${artifact})
    message(FATAL_ERROR "Maven did not take ${artifact} from the installed repository")
  endif()
endforeach()

set(runs "17|${JAVA_HOME_17}/bin/java|")
if(JAVA25)
  list(APPEND runs "25|${JAVA25}|--illegal-native-access=deny")
endif()
foreach(r ${runs})
  string(REPLACE "|" ";" r "${r}")
  list(GET r 0 jdk)
  list(GET r 1 java)
  list(GET r 2 options)
  # No library path: the library comes out of the jar Maven resolved.
  run("the viewer on JDK ${jdk}" ${mvn} -q exec:exec -Dviewer.java=${java} -Dviewer.options=${options})
  expect_in("${_out}" "the viewer on JDK ${jdk}" "viewer: qvelKVMIO 5[.]5[.]0, library 5[.]05[.]00 [(]Build 417[)]\n"
            "viewer: capturing window 4711, loop running true\n" "viewer: closed\n")
  if(_out MATCHES "WARNING")
    message(FATAL_ERROR "the viewer on JDK ${jdk} printed a warning")
  endif()
endforeach()
message(STATUS "the viewer project built and ran offline against ${prefix}/share/maven-repo")
