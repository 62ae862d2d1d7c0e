// Trace output: one message becomes one standard-output line and one log record, each handed to
// the system in a single write so that concurrent messages never interleave. A record allocates
// nothing and costs open, fstat, write and close.
#include "tracing/TraceCall.h"
#include "tracing/VMCTraceInternals.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kMessageSize = 1024;
constexpr size_t kPrefixRoom = 128;

thread_local unsigned long t_threadNumber = 0;

// A child of fork has one thread, with a number of its own.
void forgetThreadNumber() {
    t_threadNumber = 0;
}

void writeWhole(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

size_t clampLength(int n, size_t room) {
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
}

// strerror_r comes in two forms, GNU (returns the text) and XSI (returns a status).
[[maybe_unused]] const char *errorText(const char *text, const char *) {
    return text;
}
[[maybe_unused]] const char *errorText(int status, const char *buffer) {
    return status == 0 ? buffer : "Unknown error";
}

} // namespace

unsigned long VMCTraceInternals::threadNumber() {
    if (t_threadNumber == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, forgetThreadNumber);
        (void)registered;
#ifdef __APPLE__
        // syscall is deprecated since macOS 10.12; this is the same system-wide thread id.
        std::uint64_t threadId = 0;
        pthread_threadid_np(nullptr, &threadId);
        const long id = static_cast<int>(threadId);
#else
        const long id = gettid();
#endif
        // A signed 32-bit number, widened with its sign and shown unsigned.
        t_threadNumber = static_cast<unsigned long>(id);
    }
    return t_threadNumber;
}

int VMCTraceInternals::formatRecordPrefix(char *out, size_t size, const struct timeval &now,
                                          unsigned long thread) {
    struct tm local = {};
    const time_t seconds = now.tv_sec;
    // tzset ran at construction, so localtime_r does not look at the zone files again.
    localtime_r(&seconds, &local);
    return snprintf(out, size, "%04i/%02i/%02i %02i:%02i:%02i_%03i TID[%lu]:", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    static_cast<int>(now.tv_usec / 1000), thread);
}

void VMCTraceInternals::emit(const char *format, va_list args) {
    // A caller may trace between a failing call and its own look at errno.
    const int savedErrno = errno;
    char message[kMessageSize];
    const size_t length = clampLength(vsnprintf(message, sizeof message, format, args), sizeof message);
    const unsigned long thread = threadNumber();

    if (VMCTrace::m_nTrace & 4) {
        // The message goes in as data, so a '%' in it comes out unchanged.
        char line[sizeof m_szAppName + kPrefixRoom + kMessageSize];
        const size_t head =
            clampLength(snprintf(line, sizeof line - kMessageSize, "(%s) TID[%lu]:: ", m_szAppName, thread),
                        sizeof line - kMessageSize);
        std::memcpy(line + head, message, length);
        writeWhole(STDOUT_FILENO, line, head + length);
    }
    if (VMCTrace::m_nTrace & 2) {
        const int fd = openLogFd();
        if (fd >= 0) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            char record[kPrefixRoom + kMessageSize];
            const size_t head =
                clampLength(formatRecordPrefix(record, kPrefixRoom, now, thread), kPrefixRoom);
            std::memcpy(record + head, message, length);
            writeWhole(fd, record, head + length);
            close(fd);
        }
    }
    errno = savedErrno;
}

void VMCTrace::emitFormatted(const char *format, ...) {
    va_list args;
    va_start(args, format);
    VMCTraceInternals::emit(format, args);
    va_end(args);
}

extern "C" void VMIOLastError(char *prefix) {
    const int error = errno;
    char buffer[256] = {};
    const char *text = errorText(strerror_r(error, buffer, sizeof buffer), buffer);
    QVEL_TRACE("%s Error: %i: %s\n", prefix, error, text);
    errno = error;
}
