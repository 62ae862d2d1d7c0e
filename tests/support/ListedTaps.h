// The taps the session's window server lists now (CGGetEventTapList), for the tests that check
// which taps a registration leaves in the system.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "VirtualSession.h"

namespace testsupport {

inline std::vector<CGEventTapInformation> listedTaps() {
    std::uint32_t count = 0;
    EXPECT_EQ(CGGetEventTapList(0, nullptr, &count), kCGErrorSuccess);
    std::vector<CGEventTapInformation> taps(count);
    EXPECT_EQ(CGGetEventTapList(count, taps.data(), &count), kCGErrorSuccess);
    taps.resize(count);
    return taps;
}

} // namespace testsupport
