// The library's only diagnostic channel: a printf-style trace that a small configuration file
// switches on, writing to a log file, to standard output, or to both.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

struct timeval;

class VMCTrace {
public:
    // Reads the configuration once and, with the log bit set, makes the log file. Runs once, for
    // the global `trace`, during the library's static initialisation.
    explicit VMCTrace(const char *appName);

    // The trace level found under `key` in the file at `path`; 0 on every miss. `section` and
    // `defaultValue` are not consulted.
    static int GetPrivateProfileInt(const char *section, const char *key, int defaultValue, const char *path);
    // A stream on the log file, or null; the caller closes it.
    static FILE *openLogFile();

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

    // Where construction looks. The library uses the fixed places below; tests give their own.
    struct Places {
        const char *firstConfig;  // "/tmp/qveldebug.cfg"
        const char *secondConfig; // "./qveldebug.cfg"
        const char *firstLogDir;  // "/tmp": the log is <dir>/<name>.log
        const char *secondLogDir; // null: the working directory, used when the level came from secondConfig
    };
    static const Places loadPlaces;

    // What construction does, with the places as parameters. Single-threaded, like construction.
    static void configure(const char *appName, const Places &places);
    // Back to the state at load: level 0, no names, the log not yet opened.
    static void reset();

    // How much of a configuration file the look-up reads at the most; a key line after that is
    // not seen.
    static constexpr size_t kMaxConfigBytes = 1024 * 1024;

    // The look-up on an open descriptor or on bytes in memory: the same line rules as the file
    // look-up, without the checks on the file itself. 0..99.
    static int profileIntFromFd(int fd, const char *key);
    static int profileIntFromBuffer(const char *data, size_t size, const char *key);

    // The log file opened for appending (emptied at the first opening with bit 8) after the
    // ownership checks; -1 when it cannot be opened or fails them. The caller closes it.
    static int openLogFd();

    // The time-stamp prefix of a log record for the given clock reading, in local time. Returns
    // its length (as snprintf does).
    static int formatRecordPrefix(char *out, size_t size, const struct timeval &now,
                                  unsigned long threadNumber);
    // The calling thread's number, asked of the system once per thread.
    static unsigned long threadNumber();

    static int m_nTrace;
    static bool m_first;
    static char m_szLogFileName[512 + 1 + 512 + 4 + 1];
    static char m_szAppName[512];

private:
    // Formats one message and sends it to the outputs the level selects.
    static void emit(const char *format, va_list args);
    static void emitFormatted(const char *format, ...);
    // The effective user at construction, the owner a log file must have; -1 before.
    static uid_t m_uid;
};

extern VMCTrace trace;

extern "C" __attribute__((visibility("default"))) void VMIOLastError(char *prefix);
