// The virtual login session: an in-process model of the macOS services that keyboard capture rests
// on (Quartz Event Services, the Core Foundation run loop, the accessibility answers and the two
// AppKit facts the library asks for), for machines that have none of them.
//
// The names, types and values are the documented macOS ones, so that the keyboard code reads the
// same here as on a Mac. Everything declared here has C linkage and is exported by libqvelKVMIO.so.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define VS_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- Opaque references ----------------------------------------------------------------------
typedef struct __CGEvent *CGEventRef;
typedef struct __CGEventSource *CGEventSourceRef;
typedef struct __CFMachPort *CFMachPortRef;
typedef struct __CFRunLoop *CFRunLoopRef;
typedef struct __CFRunLoopSource *CFRunLoopSourceRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const void *CFTypeRef;
typedef struct __CGEventTapProxy *CGEventTapProxy;

// ---- Scalar types ---------------------------------------------------------------------------
typedef uint32_t CGEventType;
typedef uint32_t CGEventTapLocation;
typedef uint32_t CGEventTapPlacement;
typedef uint32_t CGEventTapOptions;
typedef uint32_t CGEventField;
typedef uint64_t CGEventMask;
typedef uint64_t CGEventFlags;
typedef uint16_t CGKeyCode;
typedef int32_t CGError;
typedef long CFIndex;
typedef double CGFloat;
typedef struct CGPoint {
    CGFloat x;
    CGFloat y;
} CGPoint;

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void *userInfo);

// ---- Values ---------------------------------------------------------------------------------
enum {
    kCGHIDEventTap = 0,
    kCGSessionEventTap = 1,
    kCGAnnotatedSessionEventTap = 2,
};
enum {
    kCGHeadInsertEventTap = 0,
    kCGTailAppendEventTap = 1,
};
enum {
    kCGEventTapOptionDefault = 0,
    kCGEventTapOptionListenOnly = 1,
};
enum {
    kCGEventNull = 0,
    kCGEventLeftMouseDown = 1,
    kCGEventMouseMoved = 5,
    kCGEventKeyDown = 10,
    kCGEventKeyUp = 11,
    kCGEventFlagsChanged = 12,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFEu,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFFu,
};
enum {
    kCGKeyboardEventKeycode = 9,
};
enum {
    kCGErrorSuccess = 0,
};

#define kCGEventFlagMaskAlphaShift ((CGEventFlags)0x00010000)
#define kCGEventFlagMaskShift ((CGEventFlags)0x00020000)
#define kCGEventFlagMaskControl ((CGEventFlags)0x00040000)
#define kCGEventFlagMaskAlternate ((CGEventFlags)0x00080000)
#define kCGEventFlagMaskCommand ((CGEventFlags)0x00100000)
#define kCGEventFlagMaskNonCoalesced ((CGEventFlags)0x00000100)

#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

VS_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;
VS_EXPORT extern const CFStringRef kCFRunLoopCommonModes;
VS_EXPORT extern const CFStringRef kCFRunLoopDefaultMode;

// ---- Event taps -----------------------------------------------------------------------------
// Null when the session refuses the tap: an active tap while the process is not trusted.
VS_EXPORT CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                                         CGEventTapOptions options, CGEventMask eventsOfInterest,
                                         CGEventTapCallBack callback, void *userInfo);
VS_EXPORT void CGEventTapEnable(CFMachPortRef tap, bool enable);
VS_EXPORT bool CGEventTapIsEnabled(CFMachPortRef tap);

// ---- Events ---------------------------------------------------------------------------------
// Type 10 (down) or 11 (up), kCGKeyboardEventKeycode set to the key, flags 0x100.
VS_EXPORT CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
// An event whose location is the cursor's position.
VS_EXPORT CGEventRef CGEventCreate(CGEventSourceRef source);
VS_EXPORT CGEventType CGEventGetType(CGEventRef event);
VS_EXPORT void CGEventSetType(CGEventRef event, CGEventType type);
VS_EXPORT CGEventFlags CGEventGetFlags(CGEventRef event);
VS_EXPORT void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
VS_EXPORT int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
VS_EXPORT void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
VS_EXPORT CGPoint CGEventGetLocation(CGEventRef event);
// Returns when the event's travel through the taps has ended. The caller still owns the event.
VS_EXPORT void CGEventPost(CGEventTapLocation tap, CGEventRef event);
VS_EXPORT void CFRelease(CFTypeRef cf);

// ---- Cursor ---------------------------------------------------------------------------------
VS_EXPORT CGError CGWarpMouseCursorPosition(CGPoint newCursorPosition);

// ---- Run loop -------------------------------------------------------------------------------
VS_EXPORT CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                           CFIndex order);
VS_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);
VS_EXPORT void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
VS_EXPORT void CFRunLoopRun(void);
// Callable from any thread: makes that loop's CFRunLoopRun return.
VS_EXPORT void CFRunLoopStop(CFRunLoopRef rl);

// ---- Accessibility and AppKit ---------------------------------------------------------------
VS_EXPORT bool AXIsProcessTrusted(void);
VS_EXPORT bool AXAPIEnabled(void);
VS_EXPORT extern double NSAppKitVersionNumber;
// What [[NSApplication sharedApplication] mainWindow].windowNumber gives: 0 when there is none.
VS_EXPORT int64_t VirtualSessionMainWindowNumber(void);
// NSLog: one line to standard error.
VS_EXPORT void VirtualSessionLog(const char *message);

// ---- Settings of the virtual session (not Quartz) -------------------------------------------
VS_EXPORT void VirtualSessionSetAccessibility(bool processTrusted, bool apiEnabled);
VS_EXPORT void VirtualSessionSetAppKitVersion(double version);
VS_EXPORT void VirtualSessionSetMainWindowNumber(int64_t windowNumber);
VS_EXPORT void VirtualSessionSetTapTimeout(int32_t milliseconds);
VS_EXPORT void VirtualSessionDisableTapByUserInput(CFMachPortRef tap);

#ifdef __cplusplus
}
#endif
