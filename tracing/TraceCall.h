// The call every part of the library traces through: VMCTrace::Out with its arguments checked
// against the format at compile time. With tracing off it costs one test of the level at the call
// site, so the key-event path pays nothing for its trace lines.
#pragma once

#include "tracing/VMCTrace.h"

#define QVEL_TRACE(...)                                                                                      \
    do {                                                                                                     \
        if (false) {                                                                                         \
            VMCTrace::checkFormat(__VA_ARGS__);                                                              \
        }                                                                                                    \
        VMCTrace::Out(__VA_ARGS__);                                                                          \
    } while (0)

// The same through OutA.
#define QVEL_TRACE_A(...)                                                                                    \
    do {                                                                                                     \
        if (false) {                                                                                         \
            VMCTrace::checkFormat(__VA_ARGS__);                                                              \
        }                                                                                                    \
        VMCTrace::OutA(__VA_ARGS__);                                                                         \
    } while (0)
