/*
 * Points the trace at a temporary directory and makes the record that bare system calls write for
 * comparison. configureLogging writes a configuration file, hands its path to the trace and checks
 * that logging came up; setTraceLevel then turns it on and off. keycodeRecordBytes builds a record
 * with the trace's own prefix formatter, and bareRecord appends such bytes to a file. The
 * TraceScratch must outlive all use of its paths.
 */
#include "BenchTrace.h"

#include "tracing/VMCTraceInternals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace qbench {
namespace {

// Both the key in the configuration file and the base name of the log, so configureLogging checks
// for the file that the trace should make.
const char kAppName[] = "qvelKVMIO";
const char kPrefix[] = "cgEventCallback:";
// Must stay the same as the format in traceKeycodeLine, or the two records being compared would
// differ in length.
const char kKeycodeFormat[] = "%s keycode...%lld eventType %i\n";

std::string configPath(const TraceScratch &scratch) {
    return scratch.dir() + "/qveldebug.cfg";
}

} // namespace

TraceScratch::TraceScratch() {
    // A writable array, because mkdtemp fills in the X characters in place. On failure m_dir stays
    // empty and ok() is false.
    char name[] = "/tmp/qvel-bench-XXXXXX";
    if (mkdtemp(name) != nullptr) {
        m_dir = name;
    } else {
        std::fprintf(stderr, "mkdtemp failed: %s\n", std::strerror(errno));
    }
}

TraceScratch::~TraceScratch() {
    if (m_dir.empty()) {
        return;
    }
    if (DIR *d = opendir(m_dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                // rmdir removes only an empty directory, so the files go first.
                unlink((m_dir + "/" + entry->d_name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(m_dir.c_str());
}

std::string TraceScratch::logPath() const {
    return m_dir + "/" + kAppName + ".log";
}

std::string TraceScratch::barePath() const {
    return m_dir + "/bare.log";
}

bool configureLogging(const TraceScratch &scratch) {
    if (!scratch.ok()) {
        return false;
    }
    const std::string config = configPath(scratch);
    const std::string missing = scratch.dir() + "/none.cfg";
    FILE *file = std::fopen(config.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "%s=2\n", kAppName);
    // Closing flushes the line to the file before the trace is configured from it.
    std::fclose(file);

    const VMCTraceInternals::Places places = {config.c_str(), missing.c_str(), scratch.dir().c_str(),
                                              nullptr};
    VMCTraceInternals::reset();
    VMCTraceInternals::configure(kAppName, places);
    // Judged by the effect: the level was taken over and the log file exists.
    const bool logging = VMCTrace::m_nTrace == 2 && access(scratch.logPath().c_str(), F_OK) == 0;
    setTraceLevel(0);
    return logging;
}

void setTraceLevel(int level) {
    VMCTrace::m_nTrace = level;
}

std::string keycodeRecordBytes() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    char record[1024 + 128];
    const int head =
        VMCTraceInternals::formatRecordPrefix(record, 128, now, VMCTraceInternals::threadNumber());
    const int body = std::snprintf(record + head, sizeof record - static_cast<size_t>(head), kKeycodeFormat,
                                   kPrefix, 0LL, 10);
    return std::string(record, static_cast<size_t>(head + body));
}

bool bareRecord(const char *path, const std::string &bytes) {
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // A short write counts as a failure.
    ok = ok && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close stands first so that the descriptor is released even when an earlier step failed.
    return close(fd) == 0 && ok;
}

void truncateFile(const std::string &path) {
    // A file that does not exist yet has nothing to empty.
    if (truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "truncate %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

} // namespace qbench
