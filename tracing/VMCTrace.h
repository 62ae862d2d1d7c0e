// The library's only diagnostic channel: a printf-style trace that a small configuration file
// switches on, writing to a log file, to standard output, or to both.
#pragma once

#include <cstdio>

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

    // True when tracing is on. Never changes errno; does nothing before `trace` is constructed.
    static bool Out(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static bool OutA(const char *format, ...) __attribute__((format(printf, 1, 2)));

    static int m_nTrace;
    static bool m_first;
    static char m_szLogFileName[512 + 1 + 512 + 4 + 1];
    static char m_szAppName[512];
};

extern VMCTrace trace;

extern "C" __attribute__((visibility("default"))) void VMIOLastError(char *prefix);
