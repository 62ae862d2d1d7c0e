// Draws docs/keymap.svg from the scan code table: a Mac keyboard (ANSI, then its navigation keys and
// keypad), the ISO and JIS keyboards where they differ, and the key codes of no drawn keyboard. Each
// key shows its key code, its Mac name, the scan code the remote computer receives and the PC key
// that code names. Key codes, names and scan codes come from keyboard/ScanCodeTable.h, the PC key
// names from pc-key-names.txt; this file holds only where each key sits. Nothing is written unless
// every row of the table is drawn, every key drawn has a row, every scan code has a PC name, every
// PC name has a code, and every label fits its key.
//
//   qvel_keymap PC_KEY_NAMES [FILE]    writes the picture to FILE, or to standard output
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keyboard/ScanCodeTable.h"

namespace {

std::string hex(unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

// ---- Layout, in quarter keys: a plain key is 4 by 4 ----------------------------------------------

constexpr unsigned kNoKey = ~0u;

enum class Look {
    Full,  // key code, Mac name, scan code, PC name
    Ghost, // as on the ANSI keyboard: its name only
};

struct Place {
    unsigned keyCode; // the row the library reads the key with
    int x, y, w, h;
    Look look;
    unsigned sentAs; // the key code macOS sends, when the library reads the key as another; else kNoKey
    int notch;       // an ISO Return: its lower part starts this many quarters further right
};

struct Label {
    int x, y; // quarters
    const char *cssClass;
    std::string text;
};

struct Panel {
    std::string caption;
    std::vector<std::string> notes;
    int height = 0; // quarters
    std::vector<Place> places;
    std::vector<Label> labels;
};

// Lays keys from left to right along one row of a panel.
class Row {
public:
    Row(Panel &panel, int y) : panel_(panel), y_(y) {}

    Row &key(unsigned keyCode, int w, Look look) { return put({keyCode, x_, y_, w, 4, look, kNoKey, 0}); }
    Row &full(unsigned keyCode, int w = 4, int h = 4) {
        return put({keyCode, x_, y_, w, h, Look::Full, kNoKey, 0});
    }
    Row &full(std::initializer_list<unsigned> keyCodes, int w = 4) {
        for (unsigned keyCode : keyCodes) {
            full(keyCode, w);
        }
        return *this;
    }
    Row &ghost(unsigned keyCode, int w = 4) { return put({keyCode, x_, y_, w, 4, Look::Ghost, kNoKey, 0}); }
    Row &ghost(std::initializer_list<unsigned> keyCodes) {
        for (unsigned keyCode : keyCodes) {
            ghost(keyCode);
        }
        return *this;
    }
    // A key macOS sends as sentAs, which the library reads as keyCode.
    Row &swapped(unsigned keyCode, unsigned sentAs) {
        return put({keyCode, x_, y_, 4, 4, Look::Full, sentAs, 0});
    }
    // Return over two rows, its lower part a quarter narrower on the left.
    Row &isoReturn(unsigned keyCode) { return put({keyCode, x_, y_, 6, 8, Look::Full, kNoKey, 1}); }
    Row &gap(int w) {
        x_ += w;
        return *this;
    }

private:
    Row &put(const Place &place) {
        panel_.places.push_back(place);
        x_ += place.w;
        return *this;
    }

    Panel &panel_;
    int y_;
    int x_ = 0;
};

// The letter keys of each row, as the ANSI, ISO and JIS keyboards share them.
constexpr std::initializer_list<unsigned> kDigits = {18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
constexpr std::initializer_list<unsigned> kQRow = {12, 13, 14, 15, 17, 16, 32, 34, 31, 35};
constexpr std::initializer_list<unsigned> kARow = {0, 1, 2, 3, 5, 4, 38, 40, 37};
constexpr std::initializer_list<unsigned> kZRow = {6, 7, 8, 9, 11, 45, 46, 43, 47, 44};

// The space bar's row of the ANSI and ISO keyboards.
void spaceRow(Panel &panel, int y, Look look) {
    using namespace keycode;
    const std::pair<unsigned, int> keys[] = {{kControl, 6},     {kOption, 5},       {kCommand, 6},
                                             {49, 26},          {kRightCommand, 6}, {kRightOption, 5},
                                             {kRightControl, 6}};
    Row row(panel, y);
    for (const auto &key : keys) {
        row.key(key.first, key.second, look);
    }
}

std::vector<Panel> layout() {
    using namespace keycode;
    std::vector<Panel> panels(4);

    Panel &ansi = panels[0];
    ansi.caption = "ANSI keyboard (US)";
    ansi.height = 25;
    Row(ansi, 0)
        .full(53)
        .gap(4)
        .full({122, 120, 99, 118})
        .gap(2)
        .full({96, 97, 98, 100})
        .gap(2)
        .full({101, 109, 103, 111});
    Row(ansi, 5).full(kGrave).full(kDigits).full({27, 24}).full(51, 8);
    Row(ansi, 9).full(48, 6).full(kQRow).full({33, 30}).full(42, 6);
    Row(ansi, 13).full(kCapsLock, 7).full(kARow).full({41, 39}).full(36, 9);
    Row(ansi, 17).full(kShift, 9).full(kZRow).full(kRightShift, 11);
    spaceRow(ansi, 21, Look::Full);

    Panel &keypad = panels[1];
    keypad.caption = "ANSI keyboard: navigation keys and keypad; the other key codes";
    keypad.height = 25;
    Row(keypad, 0).full({105, 107, 113}).gap(2).full({106, 64, 79, 80});
    Row(keypad, 5).full({114, 115, 116}).gap(2).full({71, 81, 75, 67}).gap(2).full({63, 110, 72}, 9);
    Row(keypad, 9).full({117, 119, 121}).gap(2).full({89, 91, 92, 78}).gap(2).full({73, 74, 90}, 9);
    Row(keypad, 13).gap(14).full({86, 87, 88, 69}).gap(2).full({95, 52, 144}, 9);
    Row(keypad, 17).gap(4).full(126).gap(6).full({83, 84, 85}).full(76, 4, 8).gap(2).full({145, 154}, 9);
    Row(keypad, 21).full({123, 125, 124}).gap(2).full(82, 8).full(65);
    keypad.labels.push_back({32, 1, "label", "Other key codes"});
    keypad.labels.push_back({32, 2, "note", "keys of some keyboards only, and codes of no known key"});

    Panel &iso = panels[2];
    iso.caption = "ISO keyboard (Europe): the keys that differ from ANSI";
    iso.notes.push_back("macOS sends the key left of 1 as key code " + std::to_string(kIsoSection) +
                        " and the key between left Shift and Z as " + std::to_string(kGrave) +
                        ", each the other's code.");
    iso.notes.push_back(
        "The library swaps them back (blue: sent\xE2\x86\x92read), so the remote computer gets " +
        hex(scancode::rowOf(kGrave)->scanCode) + " and " + hex(scancode::rowOf(kIsoSection)->scanCode) +
        ", the PC keys in those places.");
    iso.height = 20;
    Row(iso, 0).swapped(kGrave, kIsoSection).ghost(kDigits).ghost({27, 24}).ghost(51, 8);
    Row(iso, 4).ghost(48, 6).ghost(kQRow).ghost({33, 30}).isoReturn(36);
    Row(iso, 8).ghost(kCapsLock, 7).ghost(kARow).ghost({41, 39}).full(42);
    Row(iso, 12).ghost(kShift, 5).swapped(kIsoSection, kGrave).ghost(kZRow).ghost(kRightShift, 11);
    spaceRow(iso, 16, Look::Ghost);

    Panel &jis = panels[3];
    jis.caption = "JIS keyboard (Japan): the keys that differ from ANSI";
    jis.height = 20;
    Row(jis, 0).ghost(kDigits).ghost({27, 24}).full(93).ghost(51, 8);
    Row(jis, 4).ghost(48, 6).ghost(kQRow).ghost({33, 30}).isoReturn(36);
    Row(jis, 8).full(kControl, 7).ghost(kARow).ghost({41, 39}).full(42);
    Row(jis, 12).ghost(kShift, 9).ghost(kZRow).full(94, 5).ghost(kRightShift, 6);
    Row(jis, 16)
        .full(kCapsLock, 6)
        .ghost(kOption, 5)
        .ghost(kCommand, 6)
        .full(102, 5)
        .ghost(49, 16)
        .full(104, 5)
        .ghost(kRightCommand, 6)
        .ghost(kRightOption, 5)
        .ghost(kRightControl, 6);
    jis.notes.push_back(
        "Control sits beside A and Caps Lock at the bottom left; the keypad's comma (key code "
        "95) is with the other key codes.");
    return panels;
}

// ---- Pixels ------------------------------------------------------------------------------------

constexpr int kQuarterX = 14; // a plain key is 56 pixels wide
constexpr int kQuarterY = 19; // and 76 high: room for five lines of text
constexpr int kGap = 4;
constexpr int kMargin = 16;
constexpr int kKeysWidth = 60 * kQuarterX;
constexpr int kWidth = kMargin * 2 + kKeysWidth;

// Text sizes (pixels) and the distance from one line's baseline to the next.
constexpr double kNameSize = 12;
constexpr int kNamePitch = 13;
constexpr int kCodePitch = 15;
constexpr int kKeyCodeLine = 15; // the key code's line at the top of a key
// A label wider than its room is squeezed, never below this share of its width.
constexpr double kLeastSqueeze = 0.68;

const char kOwn[] = "#fbfbf8";
const char kShared[] = "#f7d48a";
const char kNone[] = "#d9d9d9";
const char kGhost[] = "#f2f2f2";
const char kSwapStroke[] = "#1f5fa8";

// Advance widths of DejaVu Sans, the widest of the fonts the picture asks for, in ems.
double emWidth(char c) {
    if (c >= '0' && c <= '9') {
        return 0.636;
    }
    switch (c) {
    case ' ':
        return 0.318;
    case 'i':
    case 'l':
    case 'j':
    case 'I':
    case 'J':
    case '.':
    case ',':
    case ':':
    case ';':
    case '\'':
    case '!':
        return 0.30;
    case 'f':
    case 't':
    case '(':
    case ')':
    case '-':
        return 0.40;
    case 'r':
        return 0.42;
    case 'm':
        return 0.974;
    case 'w':
        return 0.818;
    case 'M':
        return 0.863;
    case 'W':
        return 0.989;
    default:
        return c >= 'A' && c <= 'Z' ? 0.72 : 0.61;
    }
}

double textWidth(const std::string &text, double size) {
    double em = 0;
    for (char c : text) {
        em += emWidth(c);
    }
    return em * size;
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

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void text(std::string &svg, double x, double y, const char *cssClass, const std::string &content,
          double squeezeTo = 0) {
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" class=\"" + cssClass + "\"";
    if (squeezeTo > 0) {
        svg += " textLength=\"" + number(squeezeTo) + "\" lengthAdjust=\"spacingAndGlyphs\"";
    }
    svg += ">" + escaped(content) + "</text>\n";
}

void rect(std::string &svg, int x, int y, int w, int h, const char *fill, const char *stroke = "#777",
          double strokeWidth = 1) {
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" rx=\"5\" fill=\"" + fill +
           "\" stroke=\"" + stroke + "\" stroke-width=\"" + number(strokeWidth) + "\"/>\n";
}

// ---- Labels on a key ---------------------------------------------------------------------------

struct Line {
    std::string text;
    const char *cssClass;
    int pitch;
    double squeezeTo; // 0: the text fits as it is
};

// A name in lines no wider than room, a word never broken; a word wider than room is squeezed, or
// (squeeze false) the name is not set this way. Empty when a word would have to be squeezed below
// kLeastSqueeze.
std::vector<Line> wrapped(const std::string &name, double room, const char *cssClass, bool squeeze = true) {
    std::vector<Line> lines;
    std::istringstream words(name);
    for (std::string word; words >> word;) {
        if (!lines.empty() && textWidth(lines.back().text + " " + word, kNameSize) <= room) {
            lines.back().text += " " + word;
        } else {
            lines.push_back({word, cssClass, kNamePitch, 0});
        }
    }
    for (Line &line : lines) {
        const double width = textWidth(line.text, kNameSize);
        if (width > room) {
            if (!squeeze || width * kLeastSqueeze > room) {
                return {};
            }
            line.squeezeTo = room;
        }
    }
    return lines;
}

// The name on one line, squeezed if need be, or empty when that squeezes it below `least`.
std::vector<Line> oneLine(const std::string &name, double room, const char *cssClass, double least) {
    const double width = textWidth(name, kNameSize);
    if (width * least > room) {
        return {};
    }
    return {{name, cssClass, kNamePitch, width > room ? room : 0}};
}

// The ways to set a name, best first: wrapped as it is, then squeezed a little on one line, then
// wrapped with long words squeezed, then squeezed hard on one line.
std::vector<std::vector<Line>> choices(const std::string &name, double room, const char *cssClass) {
    return {wrapped(name, room, cssClass, false), oneLine(name, room, cssClass, 0.85),
            wrapped(name, room, cssClass), oneLine(name, room, cssClass, kLeastSqueeze)};
}

struct Face {
    std::vector<Line> lines; // below the key code's line
    bool fits;
};

// The Mac name, then the scan code, then the PC name when it is not the Mac name, each set the best
// way that leaves room for the other in the key's height.
Face faceOf(const std::string &macName, unsigned scanCode, const std::string &pcName, double room,
            int height) {
    const std::string code = scanCode == 0 ? "none" : hex(scanCode);
    const Line codeLine{code, scanCode == 0 ? "code off" : "code", kCodePitch, 0};
    const bool showPc = scanCode != 0 && pcName != macName;
    const int nameLines = (height - kKeyCodeLine - 3 - kCodePitch) / kNamePitch;

    const std::vector<std::vector<Line>> macChoices = choices(macName, room, "mac");
    const std::vector<std::vector<Line>> pcChoices =
        showPc ? choices(pcName, room, "pc") : std::vector<std::vector<Line>>{{}};
    for (const std::vector<Line> &mac : macChoices) {
        for (const std::vector<Line> &pc : pcChoices) {
            if (mac.empty() || (showPc && pc.empty()) ||
                static_cast<int>(mac.size() + pc.size()) > nameLines) {
                continue;
            }
            Face face{mac, true};
            face.lines.push_back(codeLine);
            face.lines.insert(face.lines.end(), pc.begin(), pc.end());
            return face;
        }
    }
    return {{}, false};
}

// Baselines for lines centred between top and bottom.
void drawLines(std::string &svg, const std::vector<Line> &lines, double centre, int top, int bottom) {
    int block = 0;
    for (const Line &line : lines) {
        block += line.pitch;
    }
    double y = top + (bottom - top - block) / 2.0;
    for (const Line &line : lines) {
        y += line.pitch;
        text(svg, centre, y - 3, line.cssClass, line.text, line.squeezeTo);
    }
}

// ---- The picture -------------------------------------------------------------------------------

struct Tables {
    std::map<unsigned, std::string> pcNames;                   // by scan code
    std::map<unsigned, std::vector<const ScanCodeRow *>> keys; // by scan code: the rows giving it
};

const ScanCodeRow &rowOf(unsigned keyCode) {
    return *scancode::rowOf(keyCode);
}

bool drawKey(std::string &svg, const Place &place, int panelTop, const Tables &tables) {
    const int x = kMargin + place.x * kQuarterX;
    const int y = panelTop + place.y * kQuarterY;
    const int w = place.w * kQuarterX - kGap;
    const int h = place.h * kQuarterY - kGap;
    const ScanCodeRow &row = rowOf(place.keyCode);
    // The lower part of an ISO Return holds the text.
    const int textX = x + place.notch * kQuarterX;
    const double room = w - place.notch * kQuarterX - 6;
    const double centre = textX + (x + w - textX) / 2.0;

    if (place.look == Look::Ghost) {
        rect(svg, x, y, w, h, kGhost, "#c4c4c4");
        for (const std::vector<Line> &lines : choices(row.name, room, "ghost")) {
            if (!lines.empty() && static_cast<int>(lines.size()) * kNamePitch <= h) {
                drawLines(svg, lines, centre, y, y + h);
                return true;
            }
        }
        std::fprintf(stderr, "qvel_keymap: the name of key code %u (%s) does not fit its key\n", row.keyCode,
                     row.name);
        return false;
    }

    const bool swapped = place.sentAs != kNoKey;
    const ScanCodeRow &sent = swapped ? rowOf(place.sentAs) : row;
    const char *fill = row.scanCode == 0 ? kNone : tables.keys.at(row.scanCode).size() > 1 ? kShared : kOwn;
    const char *stroke = swapped ? kSwapStroke : "#777";
    const double strokeWidth = swapped ? 3 : 1;
    if (place.notch == 0) {
        rect(svg, x, y, w, h, fill, stroke, strokeWidth);
    } else {
        const int upper = 4 * kQuarterY - kGap; // the height of the part in the row above
        const int corners[][2] = {{x, y},         {x + w, y},         {x + w, y + h},
                                  {textX, y + h}, {textX, y + upper}, {x, y + upper}};
        std::string points;
        for (const auto &corner : corners) {
            points +=
                (points.empty() ? "" : " ") + std::to_string(corner[0]) + "," + std::to_string(corner[1]);
        }
        svg += "<polygon points=\"" + points + "\" fill=\"" + fill + "\" stroke=\"" + stroke +
               "\" stroke-linejoin=\"round\"/>\n";
    }

    const std::string keyCode =
        swapped ? std::to_string(place.sentAs) + "\xE2\x86\x92" + std::to_string(row.keyCode)
                : std::to_string(row.keyCode);
    text(svg, textX + 5, y + 13, "kc", keyCode);
    const std::string pcName = row.scanCode != 0 ? tables.pcNames.at(row.scanCode) : "";
    const Face face = faceOf(sent.name, row.scanCode, pcName, room, h);
    if (!face.fits) {
        std::fprintf(stderr, "qvel_keymap: the labels of key code %u (%s) do not fit its key\n", row.keyCode,
                     row.name);
        return false;
    }
    drawLines(svg, face.lines, centre, y + kKeyCodeLine, y + h - 2);
    return true;
}

// Reads "0xNN Name" lines; '#' starts a comment. Reports the first fault and returns false.
bool readPcNames(const char *path, std::map<unsigned, std::string> &names) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "qvel_keymap: cannot read %s\n", path);
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string code;
        if (!(fields >> code)) {
            continue;
        }
        std::string name;
        std::getline(fields >> std::ws, name);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) {
            name.pop_back();
        }
        unsigned value = 0;
        int used = 0;
        if (std::sscanf(code.c_str(), "0x%2x%n", &value, &used) != 1 ||
            used != static_cast<int>(code.size()) || value == 0 || name.empty()) {
            std::fprintf(stderr, "%s:%d: a line is a scan code from 0x01 to 0xFF, then its key's name\n",
                         path, number);
            return false;
        }
        if (!names.emplace(value, name).second) {
            std::fprintf(stderr, "%s:%d: scan code %s is named twice\n", path, number, hex(value).c_str());
            return false;
        }
    }
    return true;
}

bool checkTables(const char *namesPath, const std::vector<Panel> &panels, Tables &tables) {
    if (!readPcNames(namesPath, tables.pcNames)) {
        return false;
    }
    for (const ScanCodeRow &row : kScanCodeRows) {
        if (row.scanCode == 0) {
            continue;
        }
        tables.keys[row.scanCode].push_back(&row);
        if (tables.pcNames.count(row.scanCode) == 0) {
            std::fprintf(stderr, "qvel_keymap: scan code %s (key code %u, %s) has no PC key name in %s\n",
                         hex(row.scanCode).c_str(), row.keyCode, row.name, namesPath);
            return false;
        }
    }
    for (const auto &entry : tables.pcNames) {
        if (tables.keys.count(entry.first) == 0) {
            std::fprintf(stderr, "qvel_keymap: %s names scan code %s (%s), which no key code gives\n",
                         namesPath, hex(entry.first).c_str(), entry.second.c_str());
            return false;
        }
    }
    std::set<unsigned> drawn;
    for (const Panel &panel : panels) {
        for (const Place &place : panel.places) {
            for (unsigned keyCode : {place.keyCode, place.sentAs}) {
                if (keyCode != kNoKey && !scancode::hasRow(keyCode)) {
                    std::fprintf(stderr, "qvel_keymap: key code %u is drawn but has no row in the table\n",
                                 keyCode);
                    return false;
                }
            }
            if (place.look == Look::Full) {
                drawn.insert(place.keyCode);
            }
        }
    }
    for (const ScanCodeRow &row : kScanCodeRows) {
        if (drawn.count(row.keyCode) == 0) {
            std::fprintf(stderr, "qvel_keymap: key code %u (%s) has no key in the picture\n", row.keyCode,
                         row.name);
            return false;
        }
    }
    return true;
}

bool draw(std::string &svg, const std::vector<Panel> &panels, const Tables &tables) {
    using namespace keycode;
    std::string body;
    int y = kMargin;
    text(body, kMargin, y + 20, "title", "Mac keys and the PC scan codes the remote computer receives");
    y += 40;

    // How to read a key, and the fills.
    const char *fills[] = {kOwn, kShared, kNone};
    const char *meanings[] = {"its own scan code", "a scan code other keys share (listed at the end)",
                              "no scan code"};
    const int swatchX[] = {0, 200, 620};
    for (int i = 0; i < 3; ++i) {
        rect(body, kMargin + swatchX[i], y, 28, 18, fills[i]);
        text(body, kMargin + swatchX[i] + 36, y + 14, "legend", meanings[i]);
    }
    y += 40;
    const char *howToRead[] = {
        "On each key: the Mac key code (top left), the Mac key, the scan code in hex (bold) and, in blue,",
        "the PC key the remote computer reads, where its name is not the Mac key's. Grey keys send what",
        "the same key of the ANSI keyboard sends."};
    for (const char *line : howToRead) {
        text(body, kMargin, y, "legend", line);
        y += 19;
    }

    for (const Panel &panel : panels) {
        y += 22;
        text(body, kMargin, y, "caption", panel.caption);
        y += 10;
        for (const std::string &note : panel.notes) {
            y += 18;
            text(body, kMargin, y, "note", note);
        }
        y += 12;
        for (const Label &label : panel.labels) {
            text(body, kMargin + label.x * kQuarterX, y + label.y * kQuarterY, label.cssClass, label.text);
        }
        for (const Place &place : panel.places) {
            if (!drawKey(body, place, y, tables)) {
                return false;
            }
        }
        y += panel.height * kQuarterY;
    }

    y += 24;
    text(body, kMargin, y, "caption",
         "Scan codes several keys share: the remote computer cannot tell those keys apart");
    y += 8;
    int line = 0;
    for (const auto &entry : tables.keys) {
        if (entry.second.size() < 2) {
            continue;
        }
        std::string keys;
        for (const ScanCodeRow *row : entry.second) {
            keys += (keys.empty() ? "" : ", ") + std::string(row->name) + " (" +
                    std::to_string(row->keyCode) + ")";
        }
        text(body, kMargin + (line % 2) * (kKeysWidth / 2), y + 20 + (line / 2) * 19, "legend",
             hex(entry.first) + " " + tables.pcNames.at(entry.first) + ": " + keys);
        ++line;
    }
    y += 20 + (line + 1) / 2 * 19 + kMargin;

    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
           std::to_string(y) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(y) +
           "\">\n";
    svg += "<style>\n"
           "text { font-family: 'DejaVu Sans', Verdana, Helvetica, Arial, sans-serif; fill: #222; }\n"
           ".title { font-size: 22px; font-weight: bold; }\n"
           ".caption { font-size: 16px; font-weight: bold; }\n"
           ".label { font-size: 14px; font-weight: bold; }\n"
           ".note { font-size: 13px; fill: #444; }\n"
           ".legend { font-size: 13px; }\n"
           ".kc { font-size: 12px; fill: #707070; }\n"
           ".mac, .pc, .ghost { font-size: 12px; text-anchor: middle; }\n"
           ".pc { fill: #1f5fa8; }\n"
           ".ghost { fill: #8a8a8a; }\n"
           ".code { font-size: 14px; font-weight: bold; text-anchor: middle; "
           "font-family: 'DejaVu Sans Mono', Menlo, Consolas, monospace; }\n"
           ".off { fill: #707070; font-weight: normal; }\n"
           "</style>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += body;
    svg += "</svg>\n";
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: qvel_keymap PC_KEY_NAMES [FILE]\n");
        return 2;
    }
    const std::vector<Panel> panels = layout();
    Tables tables;
    std::string svg;
    if (!checkTables(argv[1], panels, tables) || !draw(svg, panels, tables)) {
        return 1;
    }

    FILE *out = argc > 2 ? std::fopen(argv[2], "wb") : stdout;
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    if ((out != stdout ? std::fclose(out) : std::fflush(out)) != 0 || !written) {
        std::fprintf(stderr, "qvel_keymap: could not write the picture\n");
        return 1;
    }
    return 0;
}
