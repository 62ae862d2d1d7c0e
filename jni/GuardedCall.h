// The frame every native method that names a window runs in, behind the exception barrier
// (ExceptionBarrier.h): window 0 does nothing, and the window's processor is looked up (created when
// the window has none) and pinned for the length of the call, so that an unregistration on another
// thread cannot free it.
#pragma once

#include <jni.h>

#include "jni/ExceptionBarrier.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/WindowRegistry.h"

namespace jnicall {

// A window method: `trace()` writes its first line, then, for a window other than 0, `body(kep,
// pin)` runs with the window's processor (null when the look-up finds none) and its pin. Window 0
// ends the method with `failure`.
template <typename Result, typename Trace, typename Body>
Result windowCall(JNIEnv *env, const char *prefix, jlong windowId, Result failure, Trace trace,
                  Body body) noexcept {
    return guarded<Result>(env, prefix, failure, [&]() -> Result {
        trace();
        if (windowId == 0) {
            return failure;
        }
        ProcessorPin pin;
        KeyEventProcessor *kep = WindowRegistry::getInstanceForWindow(windowId, &pin);
        return body(kep, pin);
    });
}

// A void window method: `body(kep)` runs only when the look-up finds the window's processor.
template <typename Trace, typename Body>
void windowAction(JNIEnv *env, const char *prefix, jlong windowId, Trace trace, Body body) noexcept {
    windowCall(env, prefix, windowId, 0, trace, [&](KeyEventProcessor *kep, ProcessorPin &) {
        if (kep != nullptr) {
            body(*kep);
        }
        return 0;
    });
}

} // namespace jnicall
