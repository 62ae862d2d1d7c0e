// The trace configuration look-up: the level under a key in a small text file of lines.
#include "tracing/VMCTraceInternals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Judges the file line by line as its bytes arrive, in pieces of any size. A line is seen through
// a 32-byte buffer: its first 31 characters; the rest of a longer line is passed over, so it is
// never taken for a line of its own. Only a line ended by a line feed is judged. The search looks
// at no more than the first kMaxConfigBytes: the file is a few lines, and the look-up runs while
// the library is being loaded, so a huge file must not hold the load up.
class ProfileScanner {
public:
    static constexpr size_t kMaxBytes = VMCTraceInternals::kMaxConfigBytes;

    explicit ProfileScanner(const char *key) : m_key(key), m_keyLength(std::strlen(key)) {}

    // Takes the next bytes; true once the search has ended.
    bool feed(const char *data, size_t size) {
        if (size >= kMaxBytes - m_seen) {
            size = kMaxBytes - m_seen;
            m_done = true; // whatever comes after the bound is not read
        }
        m_seen += size;
        bool found = false;
        for (size_t i = 0; i < size && !found; ++i) {
            const char c = data[i];
            if (c == '\n') {
                found = judgeLine();
                m_length = 0;
            } else if (m_length < kVisible) {
                m_line[m_length++] = c;
            }
        }
        m_done = m_done || found;
        return m_done;
    }

    int result() const { return m_result; }

private:
    static constexpr size_t kVisible = 31;

    // True when this line ends the search (it begins with the key), with m_result set.
    bool judgeLine() {
        if (m_length == 0) {
            return false;
        }
        const auto first = static_cast<unsigned char>(m_line[0]);
        if (first < 32 || first >= 128) {
            return false;
        }
        if (m_length < m_keyLength || std::memcmp(m_line, m_key, m_keyLength) != 0) {
            return false;
        }
        if (m_length < 2) {
            return true; // only for a one-character key: no second-to-last character
        }
        // The value sits at the end of the line: its last character after '=', else its last two.
        size_t at = m_length - 2;
        if (m_line[at] == '=') {
            ++at;
        }
        int value = 0;
        for (; at < m_length && m_line[at] >= '0' && m_line[at] <= '9'; ++at) {
            value = value * 10 + (m_line[at] - '0');
        }
        m_result = value;
        return true;
    }

    const char *m_key;
    size_t m_keyLength;
    char m_line[kVisible + 1] = {};
    size_t m_length = 0;
    size_t m_seen = 0;
    bool m_done = false;
    int m_result = 0;
};

// The configuration decides whether keystrokes are logged, so a file counts only when no other
// local user can have planted or changed it: a regular file of ours or root's, writable by its
// owner alone. No symlink is followed, and a FIFO planted at the path must not block the load.
int openConfigFile(const char *path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_uid == geteuid() || st.st_uid == 0) &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int VMCTraceInternals::profileIntFromBuffer(const char *data, size_t size, const char *key) {
    ProfileScanner scanner(key);
    scanner.feed(data, size);
    return scanner.result();
}

int VMCTraceInternals::profileIntFromFd(int fd, const char *key) {
    ProfileScanner scanner(key);
    char chunk[512];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file, or a read error: what is pending was not ended by a line feed.
        if (n <= 0 || scanner.feed(chunk, static_cast<size_t>(n))) {
            return scanner.result();
        }
    }
}

int VMCTraceInternals::GetPrivateProfileInt(const char *, const char *key, int, const char *path) {
    const int savedErrno = errno;
    int level = 0;
    const int fd = openConfigFile(path);
    if (fd >= 0) {
        level = profileIntFromFd(fd, key);
        close(fd);
    }
    errno = savedErrno;
    return level;
}
