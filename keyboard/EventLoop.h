// What the thread that runs a window's event loop knows about it. The filter uses this to act only
// in the tap of the focused processor's current loop, and to call Java through that loop's own env
// and handler without touching anything another thread may free.
#pragma once

#include <jni.h>

#include "keyboard/Platform.h"

class KeyEventProcessor;
struct JavaBinding;

class EventLoop {
public:
    struct Context {
        KeyEventProcessor *processor; // pinned by the registration for the loop's life
        CFMachPortRef tap;            // this loop's own tap
        JNIEnv *env;                  // this thread's env
        JavaBinding *binding;         // the handler captured when the loop began; may be null
    };

    // The loop the calling thread runs, or null on a thread that runs none.
    static const Context *current() { return t_current; }

    // Makes the calling thread the loop thread of `processor` with `tap` for the scope's life. On
    // leaving, the processor's current tap goes back to `previousTap` if it is still this one, and
    // when this was the processor's last loop it leaves the registry.
    class Scope {
    public:
        Scope(KeyEventProcessor &processor, CFMachPortRef tap, CFMachPortRef previousTap, JNIEnv *env);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        Context m_context;
        CFMachPortRef m_previousTap;
        const Context *m_outer;
    };

private:
    // Initial-exec: read with one instruction instead of a call to __tls_get_addr on every event.
    // One pointer of the static TLS that glibc keeps for libraries loaded later, as the JVM loads
    // this one.
    static thread_local const Context *t_current __attribute__((tls_model("initial-exec")));
};
