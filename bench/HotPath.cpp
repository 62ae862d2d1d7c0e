#include "HotPath.h"

#include <cstdio>

#include "BenchJvm.h"
#include "keyboard/KeyEventFilter.h"

namespace qbench {

World &world() {
    // Never destroyed: its processor and handler live as long as the JVM.
    static World *instance = new World;
    return *instance;
}

bool setUpWorld(const TraceScratch &scratch) {
    World &w = world();
    w.env = mainEnv();
    w.handler = newHandler(w.env);
    w.keyPressed = keyPressedMethod(w.env);
    if (w.handler == nullptr || w.keyPressed == nullptr) {
        std::fprintf(stderr, "the benchmark handler could not be made\n");
        return false;
    }
    warmUpHandler(w.env, w.handler);

    w.processor = WindowRegistry::getInstanceForWindow(kBenchWindow, &w.pin);
    if (w.processor == nullptr || WindowRegistry::setCallbackObject(*w.processor, w.handler, w.env) != 0) {
        std::fprintf(stderr, "the benchmark processor could not be bound\n");
        return false;
    }
    // Out of the registry, so that BM_Lookup/N finds exactly N windows there; the pin keeps it.
    WindowRegistry::detachListener(*w.processor);

    constexpr CGEventMask keyEvents = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                                      CGEventMaskBit(kCGEventFlagsChanged);
    w.tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, keyEvents,
                             cgEventCallback, nullptr);
    if (w.tap == nullptr) {
        std::fprintf(stderr, "the session refused the event tap\n");
        return false;
    }
    // Only the filter benchmarks call through it; posted events must not look for it.
    CGEventTapEnable(w.tap, false);

    w.keyDown = CGEventCreateKeyboardEvent(nullptr, 0, true);
    CGEventSetFlags(w.keyDown, kCGEventFlagMaskNonCoalesced);
    w.keyUp = CGEventCreateKeyboardEvent(nullptr, 0, false);
    CGEventSetFlags(w.keyUp, kCGEventFlagMaskNonCoalesced);

    w.scratch = &scratch;
    w.logging = configureLogging(scratch);
    if (!w.logging) {
        std::fprintf(stderr, "the trace cannot log to %s; BM_TraceRecord is skipped\n",
                     scratch.dir().c_str());
    }
    return true;
}

CGEventRef filterKeyDown() {
    // The user info is null, just as the tap was created with.
    return cgEventCallback(nullptr, kCGEventKeyDown, world().keyDown, nullptr);
}

CGEventRef filterKeyUp() {
    return cgEventCallback(nullptr, kCGEventKeyUp, world().keyUp, nullptr);
}

void focusBenchProcessor(bool focused) {
    World &w = world();
    setTraceLevel(0);
    WindowRegistry::KeyboardPassThru(*w.processor, false);
    WindowRegistry::setFocus(*w.processor, focused ? 1 : 0);
}

BenchLoop::BenchLoop() : m_registration(*world().processor, world().tap, world().env) {}

BenchLoop::~BenchLoop() = default;

void BenchLoop::setSideOfKeyA(KeySide side) {
    // Reaches the loop through the current thread, so it must be called on the thread that made
    // this BenchLoop. Index 0 is the key code of both prepared events.
    EventLoop::current()->sides.set(0, side);
}

} // namespace qbench
