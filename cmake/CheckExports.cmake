# Fails unless the library exports the fourteen JNI entry points, main and VMIOLastError, no JNI_OnLoad,
# and beyond those only the virtual session's C API; that it does not link libjvm.so; and that
# it carries its version label as plain text.
# Run as: cmake -DNM=<nm> -DOBJDUMP=<objdump> -DLIBRARY=<libqvelKVMIO.so> -P CheckExports.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE _out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" _lines "${_out}")
set(_symbols "")
foreach(line ${_lines})
  string(REGEX REPLACE "^.* " "" sym "${line}")
  list(APPEND _symbols ${sym})
endforeach()
set(_required main VMIOLastError)
foreach(m registerWindowById unregisterWindowById setProcessMacMessages setPassthroughEnabled setCursorLocation
          getLEDKeyStatus getWindowId isKeyboardAccessible getKVMIOVersion getLibraryId endEventLoop
          isEventLoopRunning registerWindow requestKeyboardAccess)
  list(APPEND _required Java_com_quorvel_kvm_nativekeyboard_NativeKVM_${m})
endforeach()
foreach(sym ${_required})
  if(NOT sym IN_LIST _symbols)
    message(FATAL_ERROR "not exported: ${sym}")
  endif()
endforeach()
foreach(sym ${_symbols})
  if(NOT sym MATCHES "^(Java_com_quorvel_kvm_nativekeyboard_NativeKVM_[a-zA-Z]+|main|VMIOLastError|CG[A-Za-z]+|CF[A-Za-z]+|kCF[A-Za-z]+|AX[A-Za-z]+|kAX[A-Za-z]+|IsSecureEventInputEnabled|KBGetLayoutType|NSAppKitVersionNumber|mach_absolute_time|mach_timebase_info|VirtualSession[A-Za-z]+)$")
    message(FATAL_ERROR "exported but should not be: ${sym}")
  endif()
endforeach()
list(LENGTH _symbols _n)
message(STATUS "${_n} exported symbols, all expected")

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE _headers)
if(_headers MATCHES "NEEDED +libjvm")
  message(FATAL_ERROR "the library links libjvm.so; it must use only the JNI headers")
endif()

# The version label is kept in the file as plain text, for tools that read it from the binary.
file(STRINGS ${LIBRARY} _label REGEX "[$]Version: 5[.]05[.]00 [(]Build 417[)] [$]")
if(NOT _label)
  message(FATAL_ERROR "the version label is not in the library's file")
endif()
