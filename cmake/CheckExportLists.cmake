# Fails unless the Mac's exported symbols list holds exactly the fourteen JNI entry points, main and
# VMIOLastError, each with Mach-O's leading underscore, and the Linux version script the same
# names plus the virtual session's patterns, with everything else local.
# Run as: cmake -DEXPORTED=<libqvelKVMIO.exported> -DMAP=<libqvelKVMIO.map> -P CheckExportLists.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${EXPORTED} _mac)
set(_names "")
foreach(line ${_mac})
  if(NOT line MATCHES "^_([A-Za-z_]+)$")
    message(FATAL_ERROR "not a plain Mach-O name: '${line}'")
  endif()
  list(APPEND _names ${CMAKE_MATCH_1})
endforeach()
set(_entry_points ${_names})
list(FILTER _entry_points INCLUDE REGEX "^Java_com_quorvel_kvm_nativekeyboard_NativeKVM_[a-zA-Z]+$")
list(LENGTH _names _n)
list(LENGTH _entry_points _n_entry_points)
if(NOT _n EQUAL 16 OR NOT _n_entry_points EQUAL 14 OR NOT "main" IN_LIST _names
   OR NOT "VMIOLastError" IN_LIST _names)
  message(FATAL_ERROR "the Mac list is not the 14 entry points, main and VMIOLastError: ${_names}")
endif()

file(READ ${MAP} _map)
if(NOT _map MATCHES "global:([^}]*)local:[ \n]*[*];[ \n]*}")
  message(FATAL_ERROR "the version script does not end with everything else local:\n${_map}")
endif()
string(REGEX MATCHALL "[^ \n;]+" _global "${CMAKE_MATCH_1}")
set(_expected ${_names} CG* CF* kCF* AX* kAX* IsSecureEventInputEnabled KBGetLayoutType NSAppKitVersionNumber
    mach_absolute_time mach_timebase_info VirtualSession*)
list(SORT _global)
list(SORT _expected)
if(NOT _global STREQUAL _expected)
  message(FATAL_ERROR "the version script exports ${_global}, not ${_expected}")
endif()
message(STATUS "both export lists hold the same ${_n} names; Linux adds the session's API")
