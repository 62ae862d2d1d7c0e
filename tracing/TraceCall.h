// The call every part of the library traces through. With tracing off it costs one test of the
// level at the call site, so the key-event path pays nothing for its trace lines.
#pragma once

#include "tracing/VMCTrace.h"

#define QVEL_TRACE(...)                                                                                      \
    do {                                                                                                     \
        if (VMCTrace::m_nTrace != 0) {                                                                       \
            VMCTrace::Out(__VA_ARGS__);                                                                      \
        }                                                                                                    \
    } while (0)
