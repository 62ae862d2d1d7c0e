// Writes N logged trace records (level 2) of the filter's keycode line and nothing else, so that
// `strace -c -f` over a run with N records and one with none gives the system calls of a record.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "BenchTrace.h"

int main(int argc, char **argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    qbench::TraceScratch scratch;
    if (count < 0 || !qbench::configureLogging(scratch)) {
        std::fprintf(stderr, "usage: %s [records]; the trace log could not be set up\n", argv[0]);
        return 2;
    }
    qbench::setTraceLevel(2);
    for (long i = 0; i < count; ++i) {
        qbench::traceKeycodeLine();
    }
    qbench::setTraceLevel(0);
    // Every record reached the file: its size is the records' bytes.
    struct stat st;
    const long expected = count * static_cast<long>(qbench::keycodeRecordBytes().size());
    if (stat(scratch.logPath().c_str(), &st) != 0 || st.st_size != expected) {
        std::fprintf(stderr, "the log holds %lld bytes, not %ld\n", static_cast<long long>(st.st_size),
                     expected);
        return 1;
    }
    return 0;
}
