# What libqvelKVMIO.so exports, the one list behind both the Linux version script and the Mac's
# exported symbols list (jni/CMakeLists.txt writes them at configure time), so they cannot drift.
set(QVEL_EXPORTS main VMIOLastError)
foreach(_method registerWindowById unregisterWindowById setProcessMacMessages setPassthroughEnabled
                setCursorLocation getLEDKeyStatus getWindowId isKeyboardAccessible getKVMIOVersion getLibraryId
                endEventLoop isEventLoopRunning registerWindow requestKeyboardAccess)
  list(APPEND QVEL_EXPORTS Java_com_quorvel_kvm_nativekeyboard_NativeKVM_${_method})
endforeach()
# Off Apple only: the virtual login session's C API, which the library carries there (Quartz, Core
# Foundation, accessibility, HIToolbox and AppKit names, and its settings).
set(QVEL_SESSION_EXPORTS CG* CF* kCF* AX* kAX* IsSecureEventInputEnabled KBGetLayoutType NSAppKitVersionNumber mach_absolute_time
    mach_timebase_info VirtualSession*)
