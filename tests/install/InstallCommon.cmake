# What the install tests of a full build share: the steps (InstallSteps.cmake) and the scratch
# prefix that each installs the build tree into.
# Arguments of every script: BUILD_DIR, WORK_DIR (emptied first), JAVA, JAVA_ENV ("|"-separated).
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
string(REPLACE "|" ";" java_env "${JAVA_ENV}")
