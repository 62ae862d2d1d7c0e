# The library's floors, lowest first: a file includes the project's headers of lower floors only, so
# no arrow runs back up. In keyboard/ each file is a unit of its own (a .cpp may include its own
# header), so no two files there call each other; the other folders are one unit each. A file of the
# library on no floor fails the check too, so a new file gets a floor.
#   cmake -DSOURCE_DIR=<root> -P cmake/CheckLayers.cmake
set(_floors
  # 0: the pieces every other part stands on
  "sync tracing"
  # 1: the platform: the system frameworks on a Mac, the virtual session elsewhere
  "platform"
  # 2: facts with no rules: the scan code table, Java calls, the keepers, the capture's states
  "keyboard/ScanCodeTable keyboard/JavaCallback keyboard/Lifetimes keyboard/CaptureState"
  # 3: a loop's key table and the keyboard's state
  "keyboard/HeldKeys"
  # 4: the key rules, and the requests handed to a loop
  "keyboard/KeyPolicy keyboard/LoopRequests"
  # 5: a window's state and its reports
  "keyboard/KeyEventProcessor"
  # 6: the loop thread's side of a loop
  "keyboard/EventLoop"
  # 7: the filter, and the registry: the owner of what the monitor guards
  "keyboard/KeyEventFilter keyboard/WindowRegistry"
  # 8: a registration from its beginning to its end
  "keyboard/Registration"
  # 9: the native methods
  "jni")

set(_floor 0)
foreach(_names ${_floors})
  separate_arguments(_names)
  foreach(_name ${_names})
    set(_floor_of_${_name} ${_floor})
  endforeach()
  math(EXPR _floor "${_floor} + 1")
endforeach()

set(_failures 0)
file(GLOB _files RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/sync/*.h ${SOURCE_DIR}/sync/*.cpp ${SOURCE_DIR}/tracing/*.h ${SOURCE_DIR}/tracing/*.cpp
     ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.mm ${SOURCE_DIR}/keyboard/*.h
     ${SOURCE_DIR}/keyboard/*.cpp ${SOURCE_DIR}/jni/*.h ${SOURCE_DIR}/jni/*.cpp)
foreach(_file ${_files})
  string(REGEX REPLACE "\\.[a-z]+$" "" _unit ${_file})
  if(NOT _file MATCHES "^keyboard/")
    string(REGEX REPLACE "/.*" "" _unit ${_file})
  endif()
  if(NOT DEFINED _floor_of_${_unit})
    message(SEND_ERROR "${_file}: on no floor; give it one in cmake/CheckLayers.cmake")
    math(EXPR _failures "${_failures} + 1")
    continue()
  endif()
  set(_mine ${_floor_of_${_unit}})
  file(STRINGS ${SOURCE_DIR}/${_file} _includes REGEX "^#(include|import) \"[a-z]+/[A-Za-z]+\\.h\"")
  foreach(_line ${_includes})
    string(REGEX REPLACE "^#(include|import) \"([a-z]+/[A-Za-z]+)\\.h\".*" "\\2" _target "${_line}")
    if(NOT _target MATCHES "^keyboard/")
      string(REGEX REPLACE "/.*" "" _target ${_target})
    endif()
    if(_target STREQUAL _unit OR NOT DEFINED _floor_of_${_target})
      continue() # its own header, or not the library's (tests/support, generated JNI headers)
    endif()
    if(NOT _floor_of_${_target} LESS _mine)
      message(SEND_ERROR "${_file} (floor ${_mine}) includes ${_target}.h (floor ${_floor_of_${_target}})")
      math(EXPR _failures "${_failures} + 1")
    endif()
  endforeach()
endforeach()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} include(s) against the floors")
endif()
list(LENGTH _files _count)
message(STATUS "${_count} files, every include on a lower floor")
