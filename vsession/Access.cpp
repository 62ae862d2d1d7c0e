// The Accessibility permission as the user and the system handle it: the consent dialog (a prompt,
// shown asynchronously while the asking call returns the answer of that moment), the user's switch in
// System Settings, what an untrusted process's active tap is given, the 10.15 event-access calls,
// and the few Core Foundation pieces the asking takes (a dictionary of options, the booleans).
#include "Access.h"

#include "Object.h"

#include <atomic>
#include <vector>

struct __CFString {
    const char *text;
};

struct __CFBoolean : vs::Object {
    explicit __CFBoolean(bool v) : vs::Object(vs::Kind::Boolean), value(v) {}
    const bool value;
};

struct __CFDictionary : vs::Counted {
    __CFDictionary() : vs::Counted(vs::Kind::Dictionary) {}
    std::vector<std::pair<const void *, const void *>> entries;
    bool retains = false; // made with the CFType call-backs: it holds a reference to each
};

namespace {

const __CFString g_promptOption{"AXTrustedCheckOptionPrompt"};
const __CFBoolean g_true{true};
const __CFBoolean g_false{false};

std::atomic<std::int32_t> g_accessibilityPrompts{0};
std::atomic<std::int32_t> g_inputMonitoringPrompts{0};
std::atomic<bool> g_keysCleared{false};
std::atomic<bool> g_tapPromptShown{false};
std::atomic<bool> g_inputMonitoring{true};

constexpr CGEventMask kKeyBits = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp);

bool prompts(CFDictionaryRef options) {
    const void *value = CFDictionaryGetValue(options, kAXTrustedCheckOptionPrompt);
    return value == kCFBooleanTrue;
}

} // namespace

namespace vs {

bool permitActiveTap(CGEventMask &mask) {
    if (AXIsProcessTrusted()) {
        return true;
    }
    // As from 10.15: the first keyboard tap of a process without the permission fails while the
    // system shows its dialog.
    if ((mask & kKeyBits) != 0 && !g_tapPromptShown.exchange(true)) {
        g_accessibilityPrompts.fetch_add(1);
    }
    if (!g_keysCleared.load()) {
        return false;
    }
    mask &= ~kKeyBits;
    return mask != 0;
}

void freeDictionary(Counted *object) {
    auto *dictionary = static_cast<__CFDictionary *>(object);
    if (dictionary->retains) {
        for (const auto &[key, value] : dictionary->entries) {
            CFRelease(key);
            CFRelease(value);
        }
    }
    delete dictionary;
}

} // namespace vs

extern "C" {

const CFStringRef kAXTrustedCheckOptionPrompt = &g_promptOption;
const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) {
    if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) {
        return nullptr;
    }
    auto *dictionary = new __CFDictionary;
    dictionary->retains =
        keyCallBacks == &kCFTypeDictionaryKeyCallBacks && valueCallBacks == &kCFTypeDictionaryValueCallBacks;
    for (CFIndex i = 0; i < numValues; ++i) {
        if (dictionary->retains) {
            CFRetain(keys[i]);
            CFRetain(values[i]);
        }
        dictionary->entries.emplace_back(keys[i], values[i]);
    }
    return dictionary;
}

const void *CFDictionaryGetValue(CFDictionaryRef dictionary, const void *key) {
    if (dictionary == nullptr) {
        return nullptr;
    }
    for (const auto &[k, v] : dictionary->entries) {
        if (k == key) {
            return v;
        }
    }
    return nullptr;
}

bool CFBooleanGetValue(CFBooleanRef boolean) {
    return boolean != nullptr && boolean->value;
}

bool AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
    const bool trusted = AXIsProcessTrusted();
    if (!trusted && prompts(options)) {
        g_accessibilityPrompts.fetch_add(1);
    }
    return trusted;
}

bool CGPreflightPostEventAccess(void) {
    return AXIsProcessTrusted();
}

bool CGRequestPostEventAccess(void) {
    const bool granted = AXIsProcessTrusted();
    if (!granted) {
        g_accessibilityPrompts.fetch_add(1);
    }
    return granted;
}

bool CGPreflightListenEventAccess(void) {
    return g_inputMonitoring.load();
}

bool CGRequestListenEventAccess(void) {
    const bool granted = g_inputMonitoring.load();
    if (!granted) {
        g_inputMonitoringPrompts.fetch_add(1);
    }
    return granted;
}

void VirtualSessionUserSetsAccessibility(bool granted) {
    VirtualSessionSetAccessibility(granted, AXAPIEnabled());
}

void VirtualSessionUserSetsInputMonitoring(bool granted) {
    g_inputMonitoring.store(granted);
}

void VirtualSessionSetUntrustedTapKeysCleared(bool cleared) {
    g_keysCleared.store(cleared);
}

int32_t VirtualSessionTakeAccessibilityPrompts(void) {
    return g_accessibilityPrompts.exchange(0);
}

int32_t VirtualSessionTakeInputMonitoringPrompts(void) {
    return g_inputMonitoringPrompts.exchange(0);
}

} // extern "C"
