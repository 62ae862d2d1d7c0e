// Arbitrary bytes as a configuration file: the look-up always ends, reads nothing out of bounds,
// gives 0..99, and gives what the line rules, restated plainly below, say.
#include "tracing/VMCTraceInternals.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The rules over the whole input at once: lines ended by a line feed, each seen through its
// first 31 characters.
int expectedLevel(const uint8_t *data, size_t size, const std::string &key) {
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') {
            continue;
        }
        const std::string line(reinterpret_cast<const char *>(data) + start, std::min<size_t>(i - start, 31));
        start = i + 1;
        if (line.empty() || static_cast<unsigned char>(line[0]) < 32 ||
            static_cast<unsigned char>(line[0]) >= 128) {
            continue;
        }
        if (line.size() < key.size() || line.compare(0, key.size(), key) != 0) {
            continue;
        }
        size_t at = line.size() - 2;
        if (line[at] == '=') {
            ++at;
        }
        int level = 0;
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
            level = level * 10 + (line[at] - '0');
        }
        return level;
    }
    return 0;
}

// The bytes as a file: the look-up reads it through the same read loop as a file on disk.
int fileOf(const uint8_t *data, size_t size) {
    static const int fd = memfd_create("qveldebug.cfg", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0) {
        abort();
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) {
            abort();
        }
        done += static_cast<size_t>(n);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = fileOf(data, size);
    for (const std::string key : {"qvelKVMIO", "k="}) {
        if (lseek(fd, 0, SEEK_SET) != 0) {
            abort();
        }
        const int fromFile = VMCTraceInternals::profileIntFromFd(fd, key.c_str());
        const int fromBuffer =
            VMCTraceInternals::profileIntFromBuffer(reinterpret_cast<const char *>(data), size, key.c_str());
        const int expected = expectedLevel(data, size, key);
        if (fromFile < 0 || fromFile > 99 || fromFile != expected || fromBuffer != expected) {
            abort();
        }
    }
    return 0;
}
