// The scan code the remote computer receives for each macOS virtual key code, one named row a key.
//
// Rows are looked up by key code, not by position: buildDarwinToSet1 places each row at its own key
// code, and the compiler refuses rows out of order, repeated or beyond key code 154. A key code with
// no row has no scan code (0). Every key is one byte, never an E0-prefixed pair. Letters, digits,
// punctuation, the main editing keys, the modifiers, F1 to F12 and the keypad digits carry their
// set 1 make codes; the other keys carry this table's own values. "Unknown" rows are key codes with
// no known key that still report a code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct ScanCodeRow {
    unsigned keyCode;
    const char *name;
    std::uint16_t scanCode; // 0: the key reports no scan code
};

// One past the last key code with a scan code.
constexpr unsigned kScanCodeKeyCodes = 155;

inline constexpr ScanCodeRow kScanCodeRows[] = {
    {0, "A", 0x1E},
    {1, "S", 0x1F},
    {2, "D", 0x20},
    {3, "F", 0x21},
    {4, "H", 0x23},
    {5, "G", 0x22},
    {6, "Z", 0x2C},
    {7, "X", 0x2D},
    {8, "C", 0x2E},
    {9, "V", 0x2F},
    {10, "ISO Section", 0x56},
    {11, "B", 0x30},
    {12, "Q", 0x10},
    {13, "W", 0x11},
    {14, "E", 0x12},
    {15, "R", 0x13},
    {16, "Y", 0x15},
    {17, "T", 0x14},
    {18, "1", 0x02},
    {19, "2", 0x03},
    {20, "3", 0x04},
    {21, "4", 0x05},
    {22, "6", 0x07},
    {23, "5", 0x06},
    {24, "Equal", 0x0D},
    {25, "9", 0x0A},
    {26, "7", 0x08},
    {27, "Minus", 0x0C},
    {28, "8", 0x09},
    {29, "0", 0x0B},
    {30, "Right Bracket", 0x1B},
    {31, "O", 0x18},
    {32, "U", 0x16},
    {33, "Left Bracket", 0x1A},
    {34, "I", 0x17},
    {35, "P", 0x19},
    {36, "Return", 0x1C},
    {37, "L", 0x26},
    {38, "J", 0x24},
    {39, "Quote", 0x28},
    {40, "K", 0x25},
    {41, "Semicolon", 0x27},
    {42, "Backslash", 0x2B},
    {43, "Comma", 0x33},
    {44, "Slash", 0x35},
    {45, "N", 0x31},
    {46, "M", 0x32},
    {47, "Period", 0x34},
    {48, "Tab", 0x0F},
    {49, "Space", 0x39},
    {50, "Grave", 0x29},
    {51, "Delete (backspace)", 0x0E},
    {52, "Unknown", 0x9C},
    {53, "Escape", 0x01},
    {54, "Right Command", 0x6C},
    {55, "Command", 0x6B},
    {56, "Shift", 0x2A},
    {57, "Caps Lock", 0x3A},
    {58, "Option", 0x38},
    {59, "Control", 0x1D},
    {60, "Right Shift", 0x36},
    {61, "Right Option", 0x38},
    {62, "Right Control", 0x1D},
    {63, "Function", 0x00},
    {64, "F17", 0x80},
    {65, "Keypad Decimal", 0x53},
    {67, "Keypad Multiply", 0x37},
    {69, "Keypad Plus", 0x4E},
    {71, "Keypad Clear", 0x45},
    {72, "Volume Up", 0x00},
    {73, "Volume Down", 0x00},
    {74, "Mute", 0x00},
    {75, "Keypad Divide", 0x35},
    {76, "Keypad Enter", 0x1C},
    {78, "Keypad Minus", 0x4A},
    {79, "F18", 0x81},
    {80, "F19", 0x82},
    {81, "Keypad Equals", 0x0D},
    {82, "Keypad 0", 0x52},
    {83, "Keypad 1", 0x4F},
    {84, "Keypad 2", 0x50},
    {85, "Keypad 3", 0x51},
    {86, "Keypad 4", 0x4B},
    {87, "Keypad 5", 0x4C},
    {88, "Keypad 6", 0x4D},
    {89, "Keypad 7", 0x47},
    {90, "F20", 0x00},
    {91, "Keypad 8", 0x48},
    {92, "Keypad 9", 0x49},
    {93, "JIS Yen", 0x7D},
    {94, "JIS Underscore", 0x73},
    {95, "JIS Keypad Comma", 0x00},
    {96, "F5", 0x3F},
    {97, "F6", 0x40},
    {98, "F7", 0x41},
    {99, "F3", 0x3D},
    {100, "F8", 0x42},
    {101, "F9", 0x43},
    {102, "JIS Eisu", 0x29},
    {103, "F11", 0x57},
    {104, "JIS Kana", 0x29},
    {105, "F13", 0x7C},
    {106, "F16", 0x7F},
    {107, "F14", 0x46},
    {109, "F10", 0x44},
    {110, "Contextual Menu", 0x5D},
    {111, "F12", 0x58},
    {113, "F15", 0x7E},
    {114, "Help", 0x52},
    {115, "Home", 0x59},
    {116, "Page Up", 0x5B},
    {117, "Forward Delete", 0x63},
    {118, "F4", 0x3E},
    {119, "End", 0x5F},
    {120, "F2", 0x3C},
    {121, "Page Down", 0x61},
    {122, "F1", 0x3B},
    {123, "Left Arrow", 0x5C},
    {124, "Right Arrow", 0x5E},
    {125, "Down Arrow", 0x60},
    {126, "Up Arrow", 0x5A},
    {144, "Unknown", 0x3C},
    {145, "Unknown", 0x3B},
    {154, "Unknown", 0x3D},
};

constexpr std::size_t kScanCodeRowCount = sizeof(kScanCodeRows) / sizeof(kScanCodeRows[0]);

namespace scancode {

constexpr bool rowsAreInKeyCodeOrder() {
    for (std::size_t i = 0; i < kScanCodeRowCount; ++i) {
        if (kScanCodeRows[i].keyCode >= kScanCodeKeyCodes ||
            (i > 0 && kScanCodeRows[i - 1].keyCode >= kScanCodeRows[i].keyCode)) {
            return false;
        }
    }
    return true;
}
static_assert(rowsAreInKeyCodeOrder(), "rows in ascending key code order, each once, 0 to 154");

constexpr bool everyCodeIsOneByte() {
    for (const ScanCodeRow &row : kScanCodeRows) {
        if (row.scanCode > 0xFF) {
            return false;
        }
    }
    return true;
}
static_assert(everyCodeIsOneByte(), "no E0-prefixed pairs");

constexpr std::array<std::uint16_t, kScanCodeKeyCodes> buildDarwinToSet1() {
    std::array<std::uint16_t, kScanCodeKeyCodes> table{};
    for (const ScanCodeRow &row : kScanCodeRows) {
        table[row.keyCode] = row.scanCode;
    }
    return table;
}

// Where the key code's row stands in kScanCodeRows, or -1 when it has none. An index, not a pointer:
// with AddressSanitizer GCC will not compare the address of a table row at compile time.
constexpr int indexOf(unsigned keyCode) {
    for (std::size_t i = 0; i < std::size(kScanCodeRows); ++i) {
        if (kScanCodeRows[i].keyCode == keyCode) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

constexpr bool hasRow(unsigned keyCode) {
    return indexOf(keyCode) >= 0;
}

// The row of a key code, or null.
constexpr const ScanCodeRow *rowOf(unsigned keyCode) {
    return hasRow(keyCode) ? &kScanCodeRows[indexOf(keyCode)] : nullptr;
}

constexpr bool isNamed(unsigned keyCode, std::string_view name) {
    return hasRow(keyCode) && name == kScanCodeRows[indexOf(keyCode)].name;
}

} // namespace scancode

// macOS virtual key code -> the PC scan code the remote computer receives; 0 means no code.
inline constexpr std::array<std::uint16_t, kScanCodeKeyCodes> g_aDarwinToSet1 = scancode::buildDarwinToSet1();

// The key codes the filter handles by name. Those with a row must carry that row's name.
namespace keycode {
// On an ISO keyboard macOS delivers the key left of 1 as ISO Section and the key between left
// Shift and Z as Grave: each under the other's code (see the filter's asPrinted).
constexpr unsigned kIsoSection = 10;
constexpr unsigned kGrave = 50;
constexpr unsigned kRightCommand = 54;
constexpr unsigned kCommand = 55;
constexpr unsigned kShift = 56;
constexpr unsigned kCapsLock = 57;
constexpr unsigned kOption = 58;
constexpr unsigned kControl = 59;
constexpr unsigned kRightShift = 60;
constexpr unsigned kRightOption = 61;
constexpr unsigned kRightControl = 62;
// Without a scan code: the Mac's Dashboard and Mission Control keys, which stay local while
// pass-through is off.
constexpr unsigned kDashboard = 130;
constexpr unsigned kMissionControl = 160;
} // namespace keycode

static_assert(scancode::isNamed(keycode::kIsoSection, "ISO Section") &&
                  scancode::isNamed(keycode::kGrave, "Grave") &&
                  scancode::isNamed(keycode::kRightCommand, "Right Command") &&
                  scancode::isNamed(keycode::kCommand, "Command") &&
                  scancode::isNamed(keycode::kShift, "Shift") &&
                  scancode::isNamed(keycode::kCapsLock, "Caps Lock") &&
                  scancode::isNamed(keycode::kOption, "Option") &&
                  scancode::isNamed(keycode::kControl, "Control") &&
                  scancode::isNamed(keycode::kRightShift, "Right Shift") &&
                  scancode::isNamed(keycode::kRightOption, "Right Option") &&
                  scancode::isNamed(keycode::kRightControl, "Right Control"),
              "each named key code is the row of that name");
static_assert(!scancode::hasRow(keycode::kDashboard) && keycode::kMissionControl >= kScanCodeKeyCodes,
              "the local-only keys have no scan code");
