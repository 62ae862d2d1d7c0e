// A library planted where a careless loader would look for libqvelKVMIO.so: loading it ends the
// process at once, saying so, so that no test can pass once it has been loaded.
#include <cstdio>
#include <unistd.h>

__attribute__((constructor)) static void planted() {
    std::fputs("PLANTED LIBRARY LOADED\n", stderr);
    _exit(97);
}
