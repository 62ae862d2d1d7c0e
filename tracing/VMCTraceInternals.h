// The workings behind VMCTrace: where construction looks, the configuration look-up, the log file
// and the record format. The trace's own sources build on them; tests, fuzz targets and benchmarks
// reach them here, so that VMCTrace.h holds only what the rest of the library calls.
#pragma once

#include "tracing/VMCTrace.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

struct timeval;

class VMCTraceInternals {
public:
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

    // The trace level found under `key` in the file at `path`; 0 on every miss. `section` and
    // `defaultValue` are not consulted.
    static int GetPrivateProfileInt(const char *section, const char *key, int defaultValue, const char *path);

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
    // The same as a stream, or null; the caller closes it.
    static FILE *openLogFile();

    // The time-stamp prefix of a log record for the given clock reading, in local time. Returns
    // its length (as snprintf does).
    static int formatRecordPrefix(char *out, size_t size, const struct timeval &now,
                                  unsigned long threadNumber);
    // The calling thread's number, asked of the system once per thread.
    static unsigned long threadNumber();

    static bool m_first;
    static char m_szLogFileName[512 + 1 + 512 + 4 + 1];
    static char m_szAppName[512];

private:
    friend class VMCTrace;

    // Formats one message and sends it to the outputs the level selects.
    static void emit(const char *format, va_list args);
    // The effective user at construction, the owner a log file must have; -1 before.
    static uid_t m_uid;
};
