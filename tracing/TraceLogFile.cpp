// Opening the log file. The log holds every key the user types, so it is ours alone: never
// reached through a symlink, created 0600, and used only when it is a regular file that belongs
// to us and has no other name (a hard link planted by someone else would lead to a file of ours
// elsewhere).
#include "tracing/VMCTraceInternals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int VMCTraceInternals::openLogFd() {
    // Only the first opening, made during construction, may empty the file. m_first is written
    // only while it is true, so the trace calls that follow never write shared state.
    bool empty = false;
    if (m_first) {
        m_first = false;
        empty = (VMCTrace::m_nTrace & 8) != 0;
    }
    // O_NONBLOCK: a FIFO planted at the path must not block the caller; it fails the checks below.
    const int fd =
        open(m_szLogFileName, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
             S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return -1;
    }
    const uid_t owner = m_uid != static_cast<uid_t>(-1) ? m_uid : geteuid();
    struct stat st;
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1;
    // A log of ours that others may read or write is tightened before anything goes into it.
    const mode_t loose = S_ISUID | S_ISGID | S_ISVTX | S_IRWXG | S_IRWXO;
    if (usable && (st.st_mode & loose) != 0) {
        usable = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    }
    // Emptied only now, on the file that passed the checks.
    if (usable && empty) {
        usable = ftruncate(fd, 0) == 0;
    }
    if (!usable) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *VMCTraceInternals::openLogFile() {
    const int fd = openLogFd();
    if (fd < 0) {
        return nullptr;
    }
    FILE *stream = fdopen(fd, "a+");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}
