// Draws docs/keymap.svg from the scan code table: a Mac keyboard (ANSI, with the ISO and JIS keys
// and the other key codes beside it), each key with its name and the scan code the remote computer
// receives. Names and codes come from keyboard/ScanCodeTable.h only; this file holds where each key
// code sits. Every row of the table must have a place and every place a row, or nothing is written.
//
//   qvel_keymap [FILE]    writes the picture to FILE, or to standard output
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "keyboard/ScanCodeTable.h"

namespace {

// Positions and sizes in quarter keys: a plain key is 4 by 4.
struct Place {
    unsigned keyCode;
    int x, y, w, h;
};

constexpr int kGroupY = 28; // the ISO, JIS and other keys, below the keyboard

// clang-format off
const Place kPlaces[] = {
    // Function row
    {53, 0, 0, 4, 4},
    {122, 8, 0, 4, 4}, {120, 12, 0, 4, 4}, {99, 16, 0, 4, 4}, {118, 20, 0, 4, 4},
    {96, 26, 0, 4, 4}, {97, 30, 0, 4, 4}, {98, 34, 0, 4, 4}, {100, 38, 0, 4, 4},
    {101, 44, 0, 4, 4}, {109, 48, 0, 4, 4}, {103, 52, 0, 4, 4}, {111, 56, 0, 4, 4},
    {105, 62, 0, 4, 4}, {107, 66, 0, 4, 4}, {113, 70, 0, 4, 4},
    {106, 76, 0, 4, 4}, {64, 80, 0, 4, 4}, {79, 84, 0, 4, 4}, {80, 88, 0, 4, 4},
    // Digits
    {50, 0, 6, 4, 4}, {18, 4, 6, 4, 4}, {19, 8, 6, 4, 4}, {20, 12, 6, 4, 4}, {21, 16, 6, 4, 4},
    {23, 20, 6, 4, 4}, {22, 24, 6, 4, 4}, {26, 28, 6, 4, 4}, {28, 32, 6, 4, 4}, {25, 36, 6, 4, 4},
    {29, 40, 6, 4, 4}, {27, 44, 6, 4, 4}, {24, 48, 6, 4, 4}, {51, 52, 6, 8, 4},
    {114, 62, 6, 4, 4}, {115, 66, 6, 4, 4}, {116, 70, 6, 4, 4},
    {71, 76, 6, 4, 4}, {81, 80, 6, 4, 4}, {75, 84, 6, 4, 4}, {67, 88, 6, 4, 4},
    // Q row
    {48, 0, 10, 6, 4}, {12, 6, 10, 4, 4}, {13, 10, 10, 4, 4}, {14, 14, 10, 4, 4}, {15, 18, 10, 4, 4},
    {17, 22, 10, 4, 4}, {16, 26, 10, 4, 4}, {32, 30, 10, 4, 4}, {34, 34, 10, 4, 4}, {31, 38, 10, 4, 4},
    {35, 42, 10, 4, 4}, {33, 46, 10, 4, 4}, {30, 50, 10, 4, 4}, {42, 54, 10, 6, 4},
    {117, 62, 10, 4, 4}, {119, 66, 10, 4, 4}, {121, 70, 10, 4, 4},
    {89, 76, 10, 4, 4}, {91, 80, 10, 4, 4}, {92, 84, 10, 4, 4}, {78, 88, 10, 4, 4},
    // A row
    {57, 0, 14, 7, 4}, {0, 7, 14, 4, 4}, {1, 11, 14, 4, 4}, {2, 15, 14, 4, 4}, {3, 19, 14, 4, 4},
    {5, 23, 14, 4, 4}, {4, 27, 14, 4, 4}, {38, 31, 14, 4, 4}, {40, 35, 14, 4, 4}, {37, 39, 14, 4, 4},
    {41, 43, 14, 4, 4}, {39, 47, 14, 4, 4}, {36, 51, 14, 9, 4},
    {86, 76, 14, 4, 4}, {87, 80, 14, 4, 4}, {88, 84, 14, 4, 4}, {69, 88, 14, 4, 4},
    // Z row
    {56, 0, 18, 9, 4}, {6, 9, 18, 4, 4}, {7, 13, 18, 4, 4}, {8, 17, 18, 4, 4}, {9, 21, 18, 4, 4},
    {11, 25, 18, 4, 4}, {45, 29, 18, 4, 4}, {46, 33, 18, 4, 4}, {43, 37, 18, 4, 4}, {47, 41, 18, 4, 4},
    {44, 45, 18, 4, 4}, {60, 49, 18, 11, 4},
    {126, 66, 18, 4, 4},
    {83, 76, 18, 4, 4}, {84, 80, 18, 4, 4}, {85, 84, 18, 4, 4}, {76, 88, 18, 4, 8},
    // Space row
    {59, 0, 22, 6, 4}, {58, 6, 22, 5, 4}, {55, 11, 22, 6, 4}, {49, 17, 22, 26, 4}, {54, 43, 22, 6, 4},
    {61, 49, 22, 5, 4}, {62, 54, 22, 6, 4},
    {123, 62, 22, 4, 4}, {125, 66, 22, 4, 4}, {124, 70, 22, 4, 4},
    {82, 76, 22, 8, 4}, {65, 84, 22, 4, 4},
    // ISO and JIS keys
    {10, 0, kGroupY, 4, 4},
    {93, 8, kGroupY, 4, 4}, {94, 12, kGroupY, 4, 4}, {95, 16, kGroupY, 4, 4}, {102, 20, kGroupY, 4, 4},
    {104, 24, kGroupY, 4, 4},
    // Other key codes
    {63, 32, kGroupY, 4, 4}, {110, 36, kGroupY, 4, 4}, {72, 40, kGroupY, 4, 4}, {73, 44, kGroupY, 4, 4},
    {74, 48, kGroupY, 4, 4}, {90, 52, kGroupY, 4, 4}, {52, 56, kGroupY, 4, 4}, {144, 60, kGroupY, 4, 4},
    {145, 64, kGroupY, 4, 4}, {154, 68, kGroupY, 4, 4},
};
// clang-format on

constexpr int kQuarter = 16; // pixels
constexpr int kGap = 4;
constexpr int kMargin = 16;
constexpr int kTitleHeight = 36;
constexpr int kWidth = kMargin * 2 + 92 * kQuarter;

const char kShared[] = "#f5c76b";
const char kOwn[] = "#fbfbf8";
const char kNone[] = "#d4d4d4";

int px(int quarters) {
    return quarters * kQuarter;
}

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string hex(unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

// The name in lines that fit the key, a word never broken.
std::vector<std::string> linesOf(const std::string &name, int widthPx) {
    const std::size_t fit = static_cast<std::size_t>((widthPx - 6) / 6);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t end = name.find(' ', at);
        std::string word = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!lines.empty() && lines.back().size() + 1 + word.size() <= fit) {
            lines.back() += " " + word;
        } else {
            lines.push_back(word);
        }
        at = end == std::string::npos ? name.size() : end + 1;
    }
    return lines;
}

void text(std::string &svg, int x, int y, const char *attributes, const std::string &content) {
    svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" " + attributes + ">" +
           escaped(content) + "</text>\n";
}

void rect(std::string &svg, int x, int y, int w, int h, const char *fill) {
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" rx=\"5\" fill=\"" + fill +
           "\" stroke=\"#777\"/>\n";
}

void drawKey(std::string &svg, const Place &place, const ScanCodeRow &row, bool shared) {
    const int x = kMargin + px(place.x);
    const int y = kTitleHeight + px(place.y);
    const int w = px(place.w) - kGap;
    const int h = px(place.h) - kGap;
    const bool none = row.scanCode == 0;
    rect(svg, x, y, w, h, none ? kNone : shared ? kShared : kOwn);
    text(svg, x + 4, y + 10, "class=\"kc\"", std::to_string(row.keyCode));
    const std::vector<std::string> lines = linesOf(row.name, w);
    const int top = y + h / 2 - static_cast<int>(lines.size()) * 5 + 2;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text(svg, x + w / 2, top + static_cast<int>(i) * 10, none ? "class=\"name off\"" : "class=\"name\"",
             lines[i]);
    }
    text(svg, x + w / 2, y + h - 6, none ? "class=\"code off\"" : "class=\"code\"",
         none ? "none" : hex(row.scanCode));
}

} // namespace

int main(int argc, char **argv) {
    std::map<unsigned, const Place *> placeOf;
    for (const Place &place : kPlaces) {
        if (!placeOf.emplace(place.keyCode, &place).second) {
            std::fprintf(stderr, "qvel_keymap: key code %u has two places\n", place.keyCode);
            return 1;
        }
        if (scancode::rowOf(place.keyCode) == nullptr) {
            std::fprintf(stderr, "qvel_keymap: key code %u has a place but no row in the table\n",
                         place.keyCode);
            return 1;
        }
    }
    std::map<std::uint16_t, std::vector<const ScanCodeRow *>> keysOf;
    for (const ScanCodeRow &row : kScanCodeRows) {
        if (placeOf.count(row.keyCode) == 0) {
            std::fprintf(stderr, "qvel_keymap: key code %u (%s) has no place in the picture\n", row.keyCode,
                         row.name);
            return 1;
        }
        if (row.scanCode != 0) {
            keysOf[row.scanCode].push_back(&row);
        }
    }

    const int legendY = kTitleHeight + px(kGroupY + 4) + 24;
    int sharedCount = 0;
    for (const auto &entry : keysOf) {
        sharedCount += entry.second.size() > 1 ? 1 : 0;
    }
    const int height = legendY + 62 + (sharedCount + 1) / 2 * 18 + kMargin;

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
           std::to_string(height) + "\">\n";
    svg += "<style>\n"
           "text { font-family: 'DejaVu Sans', Helvetica, Arial, sans-serif; fill: #222; }\n"
           ".title { font-size: 18px; font-weight: bold; }\n"
           ".caption { font-size: 13px; fill: #444; }\n"
           ".kc { font-size: 8px; fill: #888; }\n"
           ".name { font-size: 9px; text-anchor: middle; }\n"
           ".code { font-size: 12px; font-weight: bold; font-family: 'DejaVu Sans Mono', Menlo, monospace; "
           "text-anchor: middle; }\n"
           ".off { fill: #777; font-weight: normal; }\n"
           ".legend { font-size: 12px; }\n"
           "</style>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    text(svg, kMargin, 24, "class=\"title\"",
         "Mac key code \xE2\x86\x92 PC scan code the remote computer receives (g_aDarwinToSet1)");
    text(svg, kMargin, kTitleHeight + px(kGroupY) - 6, "class=\"caption\"", "ISO and JIS keys");
    text(svg, kMargin + px(32), kTitleHeight + px(kGroupY) - 6, "class=\"caption\"", "Other key codes");

    for (const ScanCodeRow &row : kScanCodeRows) {
        drawKey(svg, *placeOf[row.keyCode], row, row.scanCode != 0 && keysOf[row.scanCode].size() > 1);
    }

    // Legend: the three fills, then each shared code with its keys.
    const char *fills[] = {kOwn, kShared, kNone};
    const char *meanings[] = {"its own scan code", "a scan code shared with other keys", "no scan code"};
    for (int i = 0; i < 3; ++i) {
        const int x = kMargin + i * 300;
        rect(svg, x, legendY, 24, 16, fills[i]);
        text(svg, x + 32, legendY + 13, "class=\"legend\"", meanings[i]);
    }
    text(svg, kMargin + 920, legendY + 13, "class=\"legend\"",
         "Small number: key code. Bold: scan code (hex).");
    text(svg, kMargin, legendY + 44, "class=\"caption\"",
         "Scan codes shared by more than one key (the remote computer cannot tell those keys apart):");
    int line = 0;
    for (const auto &entry : keysOf) {
        if (entry.second.size() < 2) {
            continue;
        }
        std::string keys;
        for (const ScanCodeRow *row : entry.second) {
            keys += (keys.empty() ? "" : ", ") + std::string(row->name) + " (" +
                    std::to_string(row->keyCode) + ")";
        }
        const int x = kMargin + (line % 2) * 740;
        const int y = legendY + 64 + (line / 2) * 18;
        text(svg, x, y, "class=\"legend\"", hex(entry.first) + "  " + keys);
        ++line;
    }
    svg += "</svg>\n";

    FILE *out = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    if ((out != stdout ? std::fclose(out) : std::fflush(out)) != 0 || !written) {
        std::fprintf(stderr, "qvel_keymap: could not write the picture\n");
        return 1;
    }
    return 0;
}
