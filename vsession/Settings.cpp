// What the session answers about itself: the accessibility answers, secure event input, the AppKit
// facts, the tap time-out, and the NSLog stand-in.
#include "Settings.h"

#include "VirtualSession.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_processTrusted{true};
std::atomic<bool> g_apiEnabled{true};
std::atomic<std::int64_t> g_mainWindowNumber{0};
std::atomic<std::int32_t> g_tapTimeoutMs{1000};
std::atomic<bool> g_secureInput{false};
std::atomic<std::int32_t> g_secureInputChecks{0};
// Apple's USB keyboard with the ANSI layout.
std::atomic<std::int16_t> g_keyboardType{204};

void writeAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

namespace vs {

std::chrono::milliseconds tapTimeout() {
    return std::chrono::milliseconds(g_tapTimeoutMs.load());
}

bool secureInput() {
    return g_secureInput.load(std::memory_order_relaxed);
}

int16_t keyboardType() {
    return g_keyboardType.load(std::memory_order_relaxed);
}

} // namespace vs

extern "C" {

// A current macOS's AppKit.
double NSAppKitVersionNumber = 2487.0;

bool AXIsProcessTrusted(void) {
    return g_processTrusted.load();
}

bool AXAPIEnabled(void) {
    return g_apiEnabled.load();
}

bool IsSecureEventInputEnabled(void) {
    g_secureInputChecks.fetch_add(1, std::memory_order_relaxed);
    return vs::secureInput();
}

// The gestalt keyboard types of Apple's USB keyboards: 205 ISO, 206 JIS, 204 (and every other) ANSI.
PhysicalKeyboardLayoutType KBGetLayoutType(int16_t iKeyboardType) {
    switch (iKeyboardType) {
    case 205:
        return kKeyboardISO;
    case 206:
        return kKeyboardJIS;
    default:
        return kKeyboardANSI;
    }
}

void VirtualSessionSetKeyboardType(int16_t keyboardType) {
    g_keyboardType.store(keyboardType, std::memory_order_relaxed);
}

int32_t VirtualSessionSecureInputChecks(void) {
    return g_secureInputChecks.load(std::memory_order_relaxed);
}

void VirtualSessionSetSecureInput(bool on) {
    g_secureInput.store(on);
}

int64_t VirtualSessionMainWindowNumber(void) {
    return g_mainWindowNumber.load();
}

void VirtualSessionLog(const char *message) {
    // NSLog's shape: local date and time with milliseconds, process name, process and thread id, the
    // message. One write per line, so that lines of several threads never mix.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "%s.%03ld %s[%ld:%ld] ", stamp,
                  static_cast<long>(now.tv_usec / 1000), program_invocation_short_name,
                  static_cast<long>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    std::string line(prefix);
    line += message == nullptr ? "(null)" : message;
    line += '\n';
    writeAll(STDERR_FILENO, line.data(), line.size());
}

void VirtualSessionSetAccessibility(bool processTrusted, bool apiEnabled) {
    g_processTrusted.store(processTrusted);
    g_apiEnabled.store(apiEnabled);
}

void VirtualSessionSetAppKitVersion(double version) {
    NSAppKitVersionNumber = version;
}

void VirtualSessionSetMainWindowNumber(int64_t windowNumber) {
    g_mainWindowNumber.store(windowNumber);
}

void VirtualSessionSetTapTimeout(int32_t milliseconds) {
    g_tapTimeoutMs.store(milliseconds < 0 ? 0 : milliseconds);
}

} // extern "C"
