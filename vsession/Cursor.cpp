// The cursor: one point, moved by CGWarpMouseCursorPosition and read by every new event, and whether
// the local mouse moves it. The session has no displays, so a position is never clamped.
#include "Cursor.h"

#include <mutex>

namespace {

std::mutex g_cursorMutex;
CGPoint g_cursor{0.0, 0.0};
bool g_mouseAssociated = true;

} // namespace

namespace vs {

CGPoint cursorPosition() {
    std::lock_guard<std::mutex> guard(g_cursorMutex);
    return g_cursor;
}

} // namespace vs

extern "C" CGError CGWarpMouseCursorPosition(CGPoint newCursorPosition) {
    std::lock_guard<std::mutex> guard(g_cursorMutex);
    g_cursor = newCursorPosition;
    g_mouseAssociated = false;
    return kCGErrorSuccess;
}

extern "C" CGError CGAssociateMouseAndMouseCursorPosition(bool connected) {
    std::lock_guard<std::mutex> guard(g_cursorMutex);
    g_mouseAssociated = connected;
    return kCGErrorSuccess;
}

extern "C" bool VirtualSessionMouseAssociated(void) {
    std::lock_guard<std::mutex> guard(g_cursorMutex);
    return g_mouseAssociated;
}
