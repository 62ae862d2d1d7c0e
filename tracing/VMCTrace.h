// The library's only diagnostic channel: a printf-style trace that a small configuration file
// switches on, writing to a log file, to standard output, or to both.
#pragma once

class VMCTrace {
public:
    // Reads the configuration once and, with the log bit set, makes the log file. Runs once, for
    // the global `trace`, during the library's static initialisation.
    explicit VMCTrace(const char *appName);

    // Printf-style: true when tracing is on. Never changes errno; does nothing before `trace` is
    // constructed. Inline, so that with tracing off a call costs one test of the level and formats
    // nothing (an out-of-line variadic call would first spill every argument register).
    template <typename... Args> static bool Out(const char *format, Args... args) {
        if (__builtin_expect(m_nTrace == 0, 1)) {
            return false;
        }
        emitFormatted(format, args...);
        return true;
    }
    // The twin of Out, for the library identifier's lines.
    template <typename... Args> static bool OutA(const char *format, Args... args) {
        return Out(format, args...);
    }
    // Never called: lets the compiler check a trace call's arguments against its format, which
    // the templates above cannot (QVEL_TRACE does it at every call site).
    static void checkFormat(const char *, ...) __attribute__((format(printf, 1, 2))) {}

    // The level read at load, 0 when tracing is off: bit 4 writes to standard output, bit 2 to
    // the log file. The key-event filter reads it too, to take its untraced path.
    static int m_nTrace;

private:
    // Hands the message to VMCTraceInternals::emit (VMCTraceInternals.h).
    static void emitFormatted(const char *format, ...);
};

extern VMCTrace trace;

extern "C" __attribute__((visibility("default"))) void VMIOLastError(char *prefix);
