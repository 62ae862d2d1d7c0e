// What the benchmarks share: one JVM, one handler, one processor bound to it, and the trace's
// scratch directory. Set up once by main before anything is measured.
#pragma once

#include <jni.h>

#include "BenchTrace.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/Registration.h"
#include "keyboard/WindowRegistry.h"

namespace qbench {

constexpr long long kBenchWindow = 0x6200;
constexpr long long kPostWindow = 0x6300;
// The windows of the focus-call benchmark: this one and those after it.
constexpr long long kFocusWindowBase = 0x7000;
constexpr long long kLookupWindowBase = 0x10000;

struct World {
    JNIEnv *env = nullptr;                  // the main thread's, which runs every benchmark
    jobject handler = nullptr;              // a BenchHandler (global reference)
    jmethodID keyPressed = nullptr;         // its keyPressed(int,int)
    KeyEventProcessor *processor = nullptr; // bound to `handler`, pinned, out of the registry
    ProcessorPin pin;
    CFMachPortRef tap = nullptr;  // the tap the filter benchmarks' loop scope owns
    CGEventRef keyDown = nullptr; // key code 0 down, flags 0x100
    CGEventRef keyUp = nullptr;   // key code 0 up, flags 0x100
    const TraceScratch *scratch = nullptr;
    bool logging = false; // the trace can log to scratch at level 2
};

World &world();

// Sets up the world after the JVM has started; false with a message on standard error.
bool setUpWorld(const TraceScratch &scratch);

// One key down (the world's event) through the filter, as the platform delivers it.
CGEventRef filterKeyDown();
// One key up of the same key.
CGEventRef filterKeyUp();

// The benchmark processor with focus (or none focused), pass-through off and tracing off.
void focusBenchProcessor(bool focused);

// Makes the calling thread the loop thread of the benchmark processor with the world's tap, as
// startProcessingEvents does around its run loop.
class BenchLoop {
public:
    BenchLoop();
    ~BenchLoop();
    // Where the loop has the down of key code 0: Up before a fresh key down is measured, Remote
    // before the key up of a key the remote holds. (Costs a few instructions; see the counts.)
    void setSideOfKeyA(KeySide side);
    BenchLoop(const BenchLoop &) = delete;
    BenchLoop &operator=(const BenchLoop &) = delete;

private:
    LoopRegistration m_registration;
};

} // namespace qbench
