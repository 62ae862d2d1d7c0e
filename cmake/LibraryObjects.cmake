# The object libraries libqvelKVMIO.so is made of, for every target that links the library's code:
# the library itself, its soak copy, the in-process tests and the benchmarks. On a Mac the virtual
# session is not built; the AppKit bridge (platform/) takes its place in the library.
#
# Nothing depends on the order. Only two of these units construct statics at load, and neither
# touches the other: tracing/VMCTrace.cpp's `trace` reads the trace configuration (its level is
# constant-initialised to 0, so a trace call made before it finds tracing off), and
# keyboard/Windows.cpp builds the window list and KeyboardLockMonitor, which trace nothing.
set(QVEL_LIBRARY_OBJECT_TARGETS qvel_jni qvel_keyboard qvel_sync qvel_tracing)
if(APPLE)
  list(APPEND QVEL_LIBRARY_OBJECT_TARGETS qvel_appkit_bridge)
else()
  list(APPEND QVEL_LIBRARY_OBJECT_TARGETS qvel_vsession)
endif()

# qvel_library_objects(<out>): the objects of those libraries, as sources of a library that is to
# carry them (add_library(... ${out})).
function(qvel_library_objects out)
  set(_objects)
  foreach(_lib ${QVEL_LIBRARY_OBJECT_TARGETS})
    list(APPEND _objects $<TARGET_OBJECTS:${_lib}>)
  endforeach()
  set(${out} ${_objects} PARENT_SCOPE)
endfunction()

# qvel_library_sources(<out>): the sources of those libraries, with absolute paths, for a target
# that compiles them again with flags of its own (the fuzzers' coverage instrumentation).
function(qvel_library_sources out)
  set(_sources)
  foreach(_lib ${QVEL_LIBRARY_OBJECT_TARGETS})
    get_target_property(_dir ${_lib} SOURCE_DIR)
    get_target_property(_srcs ${_lib} SOURCES)
    foreach(_s ${_srcs})
      if(NOT IS_ABSOLUTE ${_s})
        set(_s ${_dir}/${_s})
      endif()
      list(APPEND _sources ${_s})
    endforeach()
  endforeach()
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()
