// The trace as the benchmarks use it: logging at level 2 into a scratch directory, the filter's
// keycode line as the record, and the same record written by bare system calls for comparison.
#pragma once

#include <string>

#include "tracing/VMCTrace.h"

namespace qbench {

// A scratch directory under /tmp for the log files; removed with its files when destroyed.
class TraceScratch {
public:
    TraceScratch();
    ~TraceScratch();
    TraceScratch(const TraceScratch &) = delete;
    TraceScratch &operator=(const TraceScratch &) = delete;

    bool ok() const { return !m_dir.empty(); }
    const std::string &dir() const { return m_dir; }
    std::string logPath() const;  // where the trace writes: <dir>/qvelKVMIO.log
    std::string barePath() const; // the bare record's file, next to it

private:
    std::string m_dir;
};

// Configures the trace as the library's load would with "qvelKVMIO=2" in a configuration file of
// the scratch directory and the log there, then leaves tracing off. False when the log cannot be made.
bool configureLogging(const TraceScratch &scratch);
// Sets the trace level directly: 0 (off) or 2 (log file) after configureLogging.
void setTraceLevel(int level);

// The keycode line the filter traces for a key down of key code 0, through VMCTrace::Out.
inline bool traceKeycodeLine() {
    return VMCTrace::Out("%s keycode...%lld eventType %i\n", "cgEventCallback:", 0LL, 10);
}
// The bytes one such record puts in the log: the time-stamp prefix of now, then the message.
std::string keycodeRecordBytes();

// Writes `bytes` as the trace writes a record, with nothing else: open with the log's flags,
// fstat, one write, close. False when a call fails.
bool bareRecord(const char *path, const std::string &bytes);

// Empties a file, so that repeated runs do not grow the logs without bound.
void truncateFile(const std::string &path);

} // namespace qbench
