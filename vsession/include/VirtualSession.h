// The virtual login session: an in-process model of the macOS services that keyboard capture rests
// on (Quartz Event Services, the Core Foundation run loop, the accessibility answers and the two
// AppKit facts the library asks for), for machines that have none of them.
//
// The names, types and values are the documented macOS ones, so that the keyboard code reads the
// same here as on a Mac. Everything declared here has C linkage and is exported by libqvelKVMIO.so.
//
// How an event travels: CGEventPost walks the listed taps from the given location on (HID, then
// session, then annotated session; at each location in placement order), skipping those switched
// off and those whose mask does not take the event. A tap is called only on the thread of the run
// loop that holds its source, while that thread is inside CFRunLoopRun, one callback at a time.
// When that thread is the posting one (a callback posting), the callback is called directly.
// Otherwise the post queues a delivery on the tap, as the window server sends a message to the
// tap's port, and waits for the answer at most the tap time-out: the delivery waits on the tap, not
// on a loop, so a loop that starts running within the time-out (or a source added to a running
// loop) still serves it. The window server waits for an active tap whether or not a loop serves it:
// an enabled active tap whose source is in no loop, or in a loop that is not running, holds every
// post that reaches it for the whole time-out, and is then switched off as for a slow callback.
// Only switching it off or invalidating it ends that. A listen-only tap cannot hold an event up: a
// post passes it over while no running loop serves it. Taps on other threads are given a copy of
// the travelling event; the poster's own event is never changed.
//
// The window server's table: every tap is listed, with a unique nonzero ID, from CGEventTapCreate
// until CFMachPortInvalidate, enabled or not and whatever its reference count (CGGetEventTapList).
// It has room for 512; CGEventTapCreate refuses a tap beyond them. A tap that is switched off costs
// a post nothing, but stays listed.
//
// Ownership, as in Core Foundation: a create gives one reference, CFRetain and CFRelease count, and
// the object is freed at zero, for events, taps, run loop sources and timers; run loops live as long
// as the process. A loop holds a reference to each source and timer while it is in it. A tap's
// source holds its tap, and a valid tap holds its source. The window server holds every listed tap
// until CFMachPortInvalidate, so releasing a tap alone never frees or unlists it; a tap is freed
// once it is invalid and nothing holds it any more: no reference, no source, no queued delivery and
// no callback in progress (a delivery that runs when the tap is invalidated finishes first). To
// tear a tap down: switch it off, take its source out of its loop, invalidate the source,
// CFMachPortInvalidate the tap, and release both. An event a callback returns in place of the one
// it was given becomes the session's, which releases it when it is done with it, as Quartz does.
//
// Time: real time by default. VirtualSessionUseSimulatedClock(true) gives the session a clock that
// only VirtualSessionAdvanceClock moves: CFAbsoluteTimeGetCurrent, timers (fire dates, intervals),
// the tap time-out of a slow callback and the hold of a tap that no running loop serves all follow it,
// and real time counts for none of them. An advance takes what falls due one thing at a time in time
// order, so that the same calls give the same deliveries in the same order on every run.
// VirtualSessionSettle waits until nothing is left to do, so that a test never sleeps to find out.
//
// The HID state (CGEventSourceKeyState, CGEventSourceFlagsState) follows the events posted at
// kCGHIDEventTap as they enter, before any tap sees them.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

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
typedef struct __CFRunLoopTimer *CFRunLoopTimerRef;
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
// Nanoseconds since startup, roughly: the clock of mach_absolute_time.
typedef uint64_t CGEventTimestamp;
typedef uint64_t CGEventMask;
typedef uint64_t CGEventFlags;
typedef uint16_t CGKeyCode;
typedef int32_t CGError;
typedef long CFIndex;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef int32_t CGEventSourceStateID;
typedef double CGFloat;
typedef struct CGPoint {
    CGFloat x;
    CGFloat y;
} CGPoint;

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void *userInfo);

typedef struct {
    CFIndex version;
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    CFStringRef (*copyDescription)(const void *info);
    bool (*equal)(const void *info1, const void *info2);
    CFHashCode (*hash)(const void *info);
    void (*schedule)(void *info, CFRunLoopRef rl, CFStringRef mode);
    void (*cancel)(void *info, CFRunLoopRef rl, CFStringRef mode);
    void (*perform)(void *info);
} CFRunLoopSourceContext;

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void *info);
typedef struct {
    CFIndex version;
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    CFStringRef (*copyDescription)(const void *info);
} CFRunLoopTimerContext;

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
    kCGKeyboardEventAutorepeat = 8,
    kCGKeyboardEventKeycode = 9,
    kCGKeyboardEventKeyboardType = 10,
    kCGEventSourceUserData = 42, // user-supplied data, kept with the event as it travels
};
enum {
    kCGEventSourceStatePrivate = -1,
    kCGEventSourceStateCombinedSessionState = 0,
    kCGEventSourceStateHIDSystemState = 1,
};
enum {
    kCGErrorSuccess = 0,
    kCGErrorIllegalArgument = 1001,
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
// Null when the session refuses the tap: an active tap while the process is not trusted, or any tap
// while 512 are listed. The tap comes with one reference (the caller's) and is listed.
VS_EXPORT CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                                         CGEventTapOptions options, CGEventMask eventsOfInterest,
                                         CGEventTapCallBack callback, void *userInfo);
// A new tap is enabled; it sees events once its source is in a running loop, and holds posts up
// until then (see above). Switching it off lets the posts that wait for it go on. No effect on an
// invalidated tap.
VS_EXPORT void CGEventTapEnable(CFMachPortRef tap, bool enable);
VS_EXPORT bool CGEventTapIsEnabled(CFMachPortRef tap);
// A tap's registration as the window server lists it.
typedef struct CGEventTapInformation {
    uint32_t eventTapID;
    CGEventTapLocation tapPoint;
    CGEventTapOptions options;
    CGEventMask eventsOfInterest;
    pid_t tappingProcess;
    // 0: a session tap watches every process.
    pid_t processBeingTapped;
    bool enabled;
    // How long its answers took, from an event's arrival at the tap to the callback's return.
    float minUsecLatency;
    float avgUsecLatency;
    float maxUsecLatency;
} CGEventTapInformation;
// The listed taps, in the order an event posted at kCGHIDEventTap meets them. With a null tapList,
// *eventTapCount is the number listed; otherwise up to maxNumberOfTaps are written and
// *eventTapCount is the number written. kCGErrorIllegalArgument for a null eventTapCount.
VS_EXPORT CGError CGGetEventTapList(uint32_t maxNumberOfTaps, CGEventTapInformation *tapList,
                                    uint32_t *eventTapCount);
// Ends the tap's registration: it leaves the table, is switched off, is never called again (a
// callback already in progress finishes), the deliveries queued on it are dropped (their posts go on)
// and its run loop source is invalidated and leaves its loop. The caller's references stay its own.
VS_EXPORT void CFMachPortInvalidate(CFMachPortRef port);
VS_EXPORT bool CFMachPortIsValid(CFMachPortRef port);

// ---- Events ---------------------------------------------------------------------------------
// Every new event has flags 0x100 (kCGEventFlagMaskNonCoalesced) and the cursor's position as its
// location, and one reference. The accessors accept a null event (0 / no effect).
// Type 10 (down) or 11 (up), kCGKeyboardEventKeycode set to the key, flags 0x100.
VS_EXPORT CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
// An event whose location is the cursor's position (type kCGEventNull).
VS_EXPORT CGEventRef CGEventCreate(CGEventSourceRef source);
VS_EXPORT CGEventRef CGEventCreateCopy(CGEventRef event);
VS_EXPORT CGEventType CGEventGetType(CGEventRef event);
VS_EXPORT void CGEventSetType(CGEventRef event, CGEventType type);
VS_EXPORT CGEventFlags CGEventGetFlags(CGEventRef event);
VS_EXPORT void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
VS_EXPORT int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
VS_EXPORT void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
// When the event was made (or what CGEventSetTimestamp gave it), on the clock of mach_absolute_time.
VS_EXPORT CGEventTimestamp CGEventGetTimestamp(CGEventRef event);
VS_EXPORT void CGEventSetTimestamp(CGEventRef event, CGEventTimestamp timestamp);
VS_EXPORT CGPoint CGEventGetLocation(CGEventRef event);
VS_EXPORT void CGEventSetLocation(CGEventRef event, CGPoint location);
// Returns when the event's travel through the taps has ended. The caller still owns the event.
VS_EXPORT void CGEventPost(CGEventTapLocation tap, CGEventRef event);
// Counted for events, taps, run loop sources and timers (freed at zero, but see the ownership of
// taps above); no effect on run loops. Null is ignored.
VS_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
VS_EXPORT void CFRelease(CFTypeRef cf);

// ---- Event source state ----------------------------------------------------------------------
// The HID state: a key-down sets its key and a key-up clears it; a flags-changed event of a modifier
// (key codes 54 to 62 but 57) sets or clears that key by its own device bit, or by its class bit when
// the event carries neither device bit of that pair of keys. Caps Lock (57) is never down, and key
// codes above 255 are never down. The combined-session state answers the same as the HID state (the
// session has no other source of events); a private state knows no key and no flag.
VS_EXPORT bool CGEventSourceKeyState(CGEventSourceStateID stateID, CGKeyCode key);
// The flags of the last event posted at kCGHIDEventTap (0 before the first).
VS_EXPORT CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID);

// ---- Cursor ---------------------------------------------------------------------------------
// The session has no displays: the position is taken as it is, never clamped. After a warp a Mac
// ignores the local mouse for about 0.25 s; the session models that as a mouse that no longer moves
// the cursor until CGAssociateMouseAndMouseCursorPosition(true).
VS_EXPORT CGError CGWarpMouseCursorPosition(CGPoint newCursorPosition);
// Sets whether the local mouse moves the cursor (it does at start).
VS_EXPORT CGError CGAssociateMouseAndMouseCursorPosition(bool connected);

// ---- Run loop -------------------------------------------------------------------------------
// A valid tap has one source; every call for the same tap gives it, with a reference for the caller.
// Once that source is invalidated the next call makes a new one; null for an invalidated tap.
VS_EXPORT CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                           CFIndex order);
// One run loop per thread, made on first use.
VS_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);
// Modes kCFRunLoopCommonModes and kCFRunLoopDefaultMode (both served by CFRunLoopRun); any other mode
// is ignored. A source is in one loop at a time: adding it to another moves it there (a version-0
// source is cancelled in the old loop and scheduled in the new one). An invalidated source is not
// added. The loop holds a reference to a version-0 source while it is in it.
VS_EXPORT void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
// Takes the source out of that loop (a version-0 source's cancel is called); it stays valid. A tap's
// deliveries stay queued on the tap, and its posts keep waiting for it while it is enabled.
VS_EXPORT void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
// Serves the calling thread's loop one thing at a time, the deliveries queued on its taps first
// (oldest first), then signaled sources (by order), then due timers, and sleeps while there is
// nothing to do. Returns when the loop is stopped, or when it has no source and no timer (at once if
// it has none to begin with). Deliveries still queued when it returns wait on their taps for the next
// run (their posts wait until the tap time-out).
VS_EXPORT void CFRunLoopRun(void);
// Callable from any thread: makes the loop's innermost CFRunLoopRun return, after the callback in
// progress. A stop that arrives while the loop is not running is lost, as on a Mac.
VS_EXPORT void CFRunLoopStop(CFRunLoopRef rl);
// Callable from any thread, never waits for a callback: wakes the loop if it sleeps, so that it
// serves its signaled sources.
VS_EXPORT void CFRunLoopWakeUp(CFRunLoopRef rl);

// Version 0 only (a perform callback; any other version gives null). The context is copied; its
// retain is called on `info` here, its release when the source is freed; schedule and cancel when
// the source enters and leaves a loop, on the calling thread.
VS_EXPORT CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                                   CFRunLoopSourceContext *context);
// Callable from any thread. Marks the source so that its loop calls perform once, on the loop's
// thread, the next time it looks at its sources; it does not wake a sleeping loop (CFRunLoopWakeUp
// does). The mark is cleared before perform is called, so a signal during perform runs it again.
VS_EXPORT void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Takes the source out of its loop for good. Once this returns, perform is not called again, except
// for a call already in progress on the loop's thread when another thread invalidated it (that call
// is not waited for). A tap's source: the tap stays valid and listed, and while it is enabled its
// posts wait for it as for any tap that no loop serves.
VS_EXPORT void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
VS_EXPORT bool CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

// Seconds since 2001-01-01 00:00:00 UTC, or the simulated clock while it is on, either moved by the
// wall-clock offset (VirtualSessionSetWallClockOffset).
VS_EXPORT CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
// Time since the session began, in nanoseconds (the timebase is 1/1, as on an Intel Mac; a program
// asks mach_timebase_info, as it must on Apple silicon). It never goes back and every read is later
// than the one before, by a nanosecond at least: it follows the simulated clock while that is on,
// and a change of the wall clock leaves it alone. Events are
// stamped on this clock when they are made (CGEventGetTimestamp).
typedef int kern_return_t;
typedef struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
} mach_timebase_info_data_t;
typedef struct mach_timebase_info *mach_timebase_info_t;
VS_EXPORT uint64_t mach_absolute_time(void);
VS_EXPORT kern_return_t mach_timebase_info(mach_timebase_info_t info);
// The wall clock set forward or back by `seconds` from the clock it follows, as a user or the
// network time does: CFAbsoluteTimeGetCurrent moves, and so do the fire dates a program gives and
// reads (they are wall-clock dates); a timer's due time, mach_absolute_time and the tap time-out do
// not. 0 puts it back.
VS_EXPORT void VirtualSessionSetWallClockOffset(CFTimeInterval seconds);
// A timer that calls `callout` on its loop's thread at fireDate, then every `interval` seconds
// (interval > 0; missed fire dates are skipped), or once (interval <= 0; then it is invalidated).
// The context is copied, as for a source. A fire date in the past fires as soon as the loop runs.
VS_EXPORT CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                                 CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                                 CFRunLoopTimerCallBack callout,
                                                 CFRunLoopTimerContext *context);
// Modes as for CFRunLoopAddSource. A timer is in one loop for its life: adding it to another, or
// adding an invalidated one, is ignored. The loop holds a reference while the timer is in it.
VS_EXPORT void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode);
// Takes the timer out of its loop for good; the callout is not called again once this returns,
// except for a call already in progress on the loop's thread when another thread invalidated it.
VS_EXPORT void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
VS_EXPORT bool CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
// Reschedules the timer; a date far in the future parks it.
VS_EXPORT void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
VS_EXPORT CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);

// ---- Accessibility and AppKit ---------------------------------------------------------------
VS_EXPORT bool AXIsProcessTrusted(void);
VS_EXPORT bool AXAPIEnabled(void);
// Whether secure event input is on (HIToolbox): while it is, key-down and key-up events reach no
// tap; flags-changed events still do.
VS_EXPORT bool IsSecureEventInputEnabled(void);
VS_EXPORT extern double NSAppKitVersionNumber;
// What [[NSApplication sharedApplication] mainWindow].windowNumber gives: 0 when there is none.
VS_EXPORT int64_t VirtualSessionMainWindowNumber(void);
// NSLog: one line to standard error.
VS_EXPORT void VirtualSessionLog(const char *message);

// ---- The Accessibility permission --------------------------------------------------------------
// The Core Foundation pieces that asking with options takes: a dictionary (CFRelease frees it; made
// with the CFType call-backs it holds a reference to each key and value) and the two booleans.
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __CFBoolean *CFBooleanRef;
typedef struct {
    CFIndex version;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
} CFDictionaryValueCallBacks;
VS_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
VS_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
VS_EXPORT extern const CFBooleanRef kCFBooleanTrue;
VS_EXPORT extern const CFBooleanRef kCFBooleanFalse;
VS_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
                                             CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                             const CFDictionaryValueCallBacks *valueCallBacks);
// Keys are compared by identity, as the option constants are.
VS_EXPORT const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key);
VS_EXPORT bool CFBooleanGetValue(CFBooleanRef boolean);
// The key whose value kCFBooleanTrue asks the system to show its dialog when the process is not
// trusted. "Prompting occurs asynchronously and does not affect the return value": the answer is
// that of AXIsProcessTrusted now, and the dialog (counted, VirtualSessionTakeAccessibilityPrompts)
// changes nothing until the user acts (VirtualSessionUserSetsAccessibility). Every such ask counts,
// as each shows the dialog again.
VS_EXPORT extern const CFStringRef kAXTrustedCheckOptionPrompt;
VS_EXPORT bool AXIsProcessTrustedWithOptions(CFDictionaryRef options);
// From 10.15: event posting access (an active tap's, the Accessibility permission) and event
// listening access (Input Monitoring, granted at start here). Each request shows the dialog when the
// access is missing and returns the answer of now.
VS_EXPORT bool CGPreflightPostEventAccess(void);
VS_EXPORT bool CGRequestPostEventAccess(void);
VS_EXPORT bool CGPreflightListenEventAccess(void);
VS_EXPORT bool CGRequestListenEventAccess(void);
// The user switches the application's entry in System Settings > Privacy & Security > Accessibility
// on or off: AXIsProcessTrusted and post access answer so from now on; taps made already keep what
// they were given. (An entry gone stale after an update, shown on but for the old code signature,
// is off as far as the process can tell.)
VS_EXPORT void VirtualSessionUserSetsAccessibility(bool granted);
// The same for Input Monitoring (listen access).
VS_EXPORT void VirtualSessionUserSetsInputMonitoring(bool granted);
// How an active tap of an untrusted process is answered: refused (false, the default, as newer
// systems do) or made with the key-down and key-up bits cleared from its mask (true, as the headers
// describe; refused when nothing is left), so that a tap that also takes flags-changed sees the
// modifiers and no key. CGGetEventTapList lists the mask it was given. Either way the first such
// tap with key events since the process began opens the consent dialog (a prompt).
VS_EXPORT void VirtualSessionSetUntrustedTapKeysCleared(bool cleared);
// The dialogs asked for since the last take (AXIsProcessTrustedWithOptions with the prompt,
// CGRequestPostEventAccess, the first refused keyboard tap), and the count starts again at 0.
VS_EXPORT int32_t VirtualSessionTakeAccessibilityPrompts(void);
// The Input Monitoring dialogs asked for since the last take (CGRequestListenEventAccess).
VS_EXPORT int32_t VirtualSessionTakeInputMonitoringPrompts(void);

// ---- Settings of the virtual session (not Quartz) -------------------------------------------
VS_EXPORT void VirtualSessionSetAccessibility(bool processTrusted, bool apiEnabled);
VS_EXPORT void VirtualSessionSetAppKitVersion(double version);
VS_EXPORT void VirtualSessionSetMainWindowNumber(int64_t windowNumber);
// How long a post waits for a tap that its own thread's running loop does not serve (default 1000 ms;
// negative counts as 0). When an active tap has not answered in time (its callback is slow, or no
// running loop took the delivery), it is switched off, the event travels on unchanged, and the tap's
// callback gets one kCGEventTapDisabledByTimeout notification (key code 0, flags 0: it carries no key
// data) on its loop's thread, whose answer is ignored: once the late callback has returned, or in
// place of the delivery its loop never took, when a loop serves the tap. A listen-only tap is not
// switched off: the post goes on and the tap still sees its copy later.
VS_EXPORT void VirtualSessionSetTapTimeout(int32_t milliseconds);
// While on, every new active tap is refused whatever AXIsProcessTrusted answers, as a Mac may do
// (off at start).
VS_EXPORT void VirtualSessionSetRefuseTaps(bool refuse);
// The gestalt type of the virtual keyboard (default 204, ANSI): every key event posted without a
// kCGKeyboardEventKeyboardType of its own carries it (205: ISO, 206: JIS).
VS_EXPORT void VirtualSessionSetKeyboardType(int16_t keyboardType);
// Switches on or off what a password field turns on (see IsSecureEventInputEnabled). Default off.
VS_EXPORT void VirtualSessionSetSecureInput(bool on);
// Switches the tap off and sends its callback a kCGEventTapDisabledByUserInput notification (key
// code 0, flags 0) on its loop's thread (directly when called on that thread while it runs). Waits
// until the notification has been delivered, the tap time-out has passed or no running loop serves
// the tap; a notification not delivered by then waits on the tap for its loop to run.
VS_EXPORT void VirtualSessionDisableTapByUserInput(CFMachPortRef tap);
// Switches a listed tap off as the system would, for a time-out (kCGEventTapDisabledByTimeout) or
// for user input (kCGEventTapDisabledByUserInput): it is no longer enabled, the posts waiting for it
// go on, and, if it was enabled, its callback gets one notification of that type (key code 0, flags
// 0) on its loop's thread when the loop serves it. Does not wait. False for an ID that is not listed
// (CGGetEventTapList) or another type.
VS_EXPORT bool VirtualSessionDisableTap(uint32_t eventTapID, CGEventType why);

// ---- Keyboard layouts (HIToolbox) ------------------------------------------------------------
typedef uint32_t PhysicalKeyboardLayoutType;
enum {
    kKeyboardJIS = 0x4A495320,  // 'JIS '
    kKeyboardANSI = 0x414E5349, // 'ANSI'
    kKeyboardISO = 0x49534F20,  // 'ISO '
};
// The layout of a keyboard named by its gestalt type (an event's kCGKeyboardEventKeyboardType):
// 205 is ISO, 206 JIS, 204 and every other type ANSI.
VS_EXPORT PhysicalKeyboardLayoutType KBGetLayoutType(int16_t iKeyboardType);

// ---- The local applications (not Quartz) ----------------------------------------------------
// The applications are given every posted event whose travel through the taps ended without a tap
// deleting it, secure input or not (secure input hides key events from taps, not from the
// application that has the keyboard). `seen` is called on the posting thread before CGEventPost
// returns, one call at a time; it must not post. Null gives them to nobody (the default).
typedef void (*VirtualSessionApplicationsCallBack)(CGEventRef event, void *info);
VS_EXPORT void VirtualSessionSetApplications(VirtualSessionApplicationsCallBack seen, void *info);

// ---- Observing the virtual session (not Quartz) ---------------------------------------------
// How many times IsSecureEventInputEnabled has been asked, for a test that waits for a periodic look.
VS_EXPORT int32_t VirtualSessionSecureInputChecks(void);
// Waits until the loop is inside CFRunLoopRun; true when it is.
VS_EXPORT bool VirtualSessionWaitForRunLoop(CFRunLoopRef rl, int32_t milliseconds);
// Taps with these options (kCGEventTapOptionDefault or kCGEventTapOptionListenOnly) that are enabled
// and whose source is in a running loop: the taps an event would now meet.
VS_EXPORT int32_t VirtualSessionLiveTapCount(CGEventTapOptions options);
// Waits until at least `count` such taps are live; true when they are.
VS_EXPORT bool VirtualSessionWaitForLiveTaps(CGEventTapOptions options, int32_t count, int32_t milliseconds);
// Waits until every running loop is idle: sleeping inside CFRunLoopRun with no queued delivery, no
// signaled source (one signaled without a wake-up keeps its loop busy), no due timer and no callback
// in progress; true when that held within the time. A loop whose timers are all in the future is idle.
// It does not look at posts: VirtualSessionSettle does.
VS_EXPORT bool VirtualSessionWaitForIdle(int32_t milliseconds);
// Answered by the library that carries the session (libqvelKVMIO.so), for a test: how many windows
// its registry lists.
VS_EXPORT int32_t VirtualSessionRegisteredWindows(void);
// A breakpoint, for a race played in one order: the next CGEventTapEnable that switches `tap` on
// (on any thread) stops that thread right after the switch, until VirtualSessionReleaseHold; or,
// armed with VirtualSessionHoldAfterWakeUp, the next CFRunLoopWakeUp of `rl` (which the woken loop
// can then serve while the waker waits). One breakpoint at a time: arming one disarms the other.
// VirtualSessionAwaitHold waits until a thread stops there; true when one did within the time.
VS_EXPORT void VirtualSessionHoldAfterTapOn(CFMachPortRef tap);
VS_EXPORT void VirtualSessionHoldAfterWakeUp(CFRunLoopRef rl);
VS_EXPORT bool VirtualSessionAwaitHold(int32_t milliseconds);
VS_EXPORT void VirtualSessionReleaseHold(void);
// Waits until the session is idle, and says whether it was within that many milliseconds of real
// time (a guard against a callback that never returns; it is no part of the simulated clock). The
// session is idle when nothing in it can go on by itself:
// - every loop inside CFRunLoopRun sleeps with nothing it could serve: no delivery or notification
//   queued on its taps, no timer due (by the simulated clock while that is on), no CFRunLoopWakeUp or
//   CFRunLoopStop it has not woken for, and so no callback in progress; or its thread is blocked in a
//   post that waits as below;
// - every post in progress (and every VirtualSessionDisableTapByUserInput that waits) waits for a tap
//   that no running loop serves, or for a callback blocked in such a post: it can go on only when a
//   loop starts, a source is added, or the tap time-out passes (by the clock, real or simulated).
// So once it returns true every delivery and notification that a running loop can serve has been
// served. A loop that has not started, or has ended, does not count; what waits on its taps waits on.
// A version-0 source signaled without CFRunLoopWakeUp does not keep the session busy, since its loop
// does not serve it until woken (VirtualSessionWaitForIdle counts it as busy). Call it from a thread
// that is not inside a callback, which would never count as idle.
VS_EXPORT bool VirtualSessionSettle(int32_t milliseconds);
// Switches the simulated clock on or off (off at start). Switched on, it starts at the real time of
// that moment rounded down to whole seconds, and stands still until VirtualSessionAdvanceClock; every
// loop's timers, the waits of posts begun from then on and CFAbsoluteTimeGetCurrent follow it. A wait
// begun by real time ends by real time; switched off, the waits it was timing reach their time-out at
// once. Switch it while the session is settled.
VS_EXPORT void VirtualSessionUseSimulatedClock(bool on);
// Moves the simulated clock on by that many milliseconds (negative counts as 0; no effect while the
// clock is real), and returns once everything that fell due has run and the session is idle again (as
// VirtualSessionSettle says, without its guard). What falls due is taken in time order, ties in the
// order the timers and waits were made: a running loop's timers of one instant fire on its thread,
// and the session settles, before the clock moves on; a post whose wait for a tap (a slow callback, or
// a tap that no running loop serves) reaches the tap time-out gives up there, with what follows from
// it (the tap switched off, its notification queued). The clock stands at each instant while its
// callbacks run, so CFAbsoluteTimeGetCurrent gives the fire date in a timer's callout; a date within a
// microsecond of the clock counts as reached (the same instant reached by other steps may differ in
// its last bits). A callback in progress
// whose post waits for it when the advance begins is left aside until it returns (a slow callback:
// the advance passes its time-out, and it may wait for this thread); every other callback keeps the
// advance waiting, so it must not wait for the advancing thread. Timers of loops that are not
// running fire when their loops run, late, as with real time.
VS_EXPORT void VirtualSessionAdvanceClock(int32_t milliseconds);
// Deliveries queued on the taps whose sources the loop holds, that no loop has started yet.
VS_EXPORT int32_t VirtualSessionQueuedDeliveries(CFRunLoopRef rl);
// Deliveries (events and notifications) queued on the listed tap with that ID that no loop has
// started yet, whether or not a loop holds its source; -1 when no such tap is listed.
VS_EXPORT int32_t VirtualSessionTapQueuedDeliveries(uint32_t eventTapID);
// The ID under which the tap is listed (CGGetEventTapList), or 0 when it is not listed.
VS_EXPORT uint32_t VirtualSessionTapID(CFMachPortRef tap);
// Tap objects not freed yet, listed or not (see the ownership of taps above).
VS_EXPORT int32_t VirtualSessionTapObjects(void);
// Whether the local mouse moves the cursor: false after a warp until the next
// CGAssociateMouseAndMouseCursorPosition(true).
VS_EXPORT bool VirtualSessionMouseAssociated(void);

#ifdef __cplusplus
}
#endif
