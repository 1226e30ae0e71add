#pragma once

// The US keyboard of a guest as agents name its keys: a chord text such as "cmd+shift+s" or one
// typed character becomes one key press with its modifiers. Each key carries its macOS virtual
// key code (what a macOS guest's event posting takes), its X11 keysym (what XTest in a Linux
// guest resolves to a keycode) and its QEMU `qcode` (what QMP `input-send-event` and the VNC
// path take), so the one table below serves the host's display surface and the guest agent.
//
// Pure and free of anything beyond the standard library: the guest agent compiles this header
// on its own. The tables are constants; any thread may use them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// One key press: the key and the modifiers held while it goes down and up.
struct MacVMKeyStroke {
    std::uint16_t keyCode = 0; // macOS virtual key code
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;
    bool function = false;

    friend bool operator==(const MacVMKeyStroke&, const MacVMKeyStroke&) = default;
};

class MacVMKeyMap {
public:
    MacVMKeyMap() = delete;

    struct Key {
        std::string_view name;      // lower case, as chords name it
        std::uint16_t keyCode;      // macOS virtual key code; unique in the table
        std::uint32_t x11Keysym;    // the keysym of the unshifted legend; unique in the table
        std::string_view qemuQCode; // empty where QEMU has no qcode for the key
    };

    struct CharacterKey {
        char character;
        std::uint16_t keyCode; // the key that types it
        bool shift;            // shift held for it
    };

    // Linux guests have no command key. Agents write "cmd+s" meaning "save", "cmd+c" meaning
    // "copy", so there the command modifier is pressed as Control; a chord holding both presses
    // Control once. Fn has no counterpart on a PC keyboard and is left out.
    struct LinuxModifier {
        std::uint32_t x11Keysym;
        std::string_view qemuQCode;
        friend bool operator==(const LinuxModifier&, const LinuxModifier&) = default;
    };
    static constexpr LinuxModifier linuxControl{0xffe3, "ctrl"}; // Control_L
    static constexpr LinuxModifier linuxAlt{0xffe9, "alt"};      // Alt_L
    static constexpr LinuxModifier linuxShift{0xffe1, "shift"};  // Shift_L

    // The 76 named keys. No modifier keys, caps lock, keypad keys, plus key or keys above F15.
    static std::span<const Key> keyCodes() { return keyTable; }
    // The 97 characters that can be typed: the unshifted legends, space, tab and line feed, the
    // upper-case letters and the shifted symbols. Nothing outside ASCII, no carriage return.
    static std::span<const CharacterKey> characterKeys() { return characterTable; }

    // The key with this exact (lower-case) name, or with this virtual key code.
    static const Key* key(std::string_view name) {
        for (const Key& entry : keyTable)
            if (entry.name == name) return &entry;
        return nullptr;
    }
    static const Key* key(std::uint16_t keyCode) {
        for (const Key& entry : keyTable)
            if (entry.keyCode == keyCode) return &entry;
        return nullptr;
    }

    // "cmd+shift+4", "ctrl+enter", "escape": modifiers before the last "+", the key after it.
    // Case is ignored, so "CMD+S" is command and "s" without shift. Empty pieces vanish; blanks
    // are kept, so "cmd + s" names no key. Unknown modifier words are ignored; an unknown key or
    // a chord without a key gives none.
    static std::optional<MacVMKeyStroke> strokeForChord(std::string_view chord) {
        std::string lowered(chord);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::vector<std::string_view> pieces;
        const std::string_view text(lowered);
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t plus = text.find('+', start);
            if (plus == std::string_view::npos) plus = text.size();
            if (plus > start) pieces.push_back(text.substr(start, plus - start));
            start = plus + 1;
        }
        if (pieces.empty()) return std::nullopt;
        const Key* found = key(normalizeKeyName(pieces.back()));
        if (found == nullptr) return std::nullopt;
        MacVMKeyStroke stroke{found->keyCode};
        pieces.pop_back();
        for (std::string_view piece : pieces) {
            if (piece == "cmd" || piece == "command" || piece == "meta" || piece == "super")
                stroke.command = true;
            else if (piece == "ctrl" || piece == "control")
                stroke.control = true;
            else if (piece == "alt" || piece == "opt" || piece == "option")
                stroke.option = true;
            else if (piece == "shift")
                stroke.shift = true;
            else if (piece == "fn")
                stroke.function = true;
        }
        return stroke;
    }

    // One character as typed text holds it (UTF-8, one grapheme cluster); none for anything but
    // the ASCII characters of `characterKeys`.
    static std::optional<MacVMKeyStroke> strokeForCharacter(std::string_view character) {
        if (character.size() != 1) return std::nullopt;
        for (const CharacterKey& entry : characterTable)
            if (entry.character == character.front())
                return MacVMKeyStroke{entry.keyCode, false, entry.shift};
        return std::nullopt;
    }

    // The X11 keysym and QEMU qcode of the stroke's key; 0 and empty for a code not in the table.
    static std::uint32_t x11Keysym(const MacVMKeyStroke& stroke) {
        const Key* found = key(stroke.keyCode);
        return found == nullptr ? 0 : found->x11Keysym;
    }
    static std::string_view qemuQCode(const MacVMKeyStroke& stroke) {
        const Key* found = key(stroke.keyCode);
        return found == nullptr ? std::string_view{} : found->qemuQCode;
    }

    // The modifier keys to hold for the stroke in a Linux guest, in the order to press them.
    static std::vector<LinuxModifier> linuxModifiers(const MacVMKeyStroke& stroke) {
        std::vector<LinuxModifier> held;
        if (stroke.command || stroke.control) held.push_back(linuxControl);
        if (stroke.option) held.push_back(linuxAlt);
        if (stroke.shift) held.push_back(linuxShift);
        return held;
    }

private:
    static std::string_view normalizeKeyName(std::string_view name) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> aliases{{
            {"enter", "return"},
            {"escape", "esc"},
            {"backspace", "delete"},
            {"arrowup", "up"},
            {"arrowdown", "down"},
            {"arrowleft", "left"},
            {"arrowright", "right"},
            {"spacebar", "space"},
        }};
        for (const auto& [alias, canonical] : aliases)
            if (alias == name) return canonical;
        return name;
    }

    // clang-format off
    static constexpr std::array<Key, 76> keyTable{{
        {"a", 0, 0x61, "a"},   {"b", 11, 0x62, "b"}, {"c", 8, 0x63, "c"},   {"d", 2, 0x64, "d"},
        {"e", 14, 0x65, "e"},  {"f", 3, 0x66, "f"},  {"g", 5, 0x67, "g"},   {"h", 4, 0x68, "h"},
        {"i", 34, 0x69, "i"},  {"j", 38, 0x6a, "j"}, {"k", 40, 0x6b, "k"},  {"l", 37, 0x6c, "l"},
        {"m", 46, 0x6d, "m"},  {"n", 45, 0x6e, "n"}, {"o", 31, 0x6f, "o"},  {"p", 35, 0x70, "p"},
        {"q", 12, 0x71, "q"},  {"r", 15, 0x72, "r"}, {"s", 1, 0x73, "s"},   {"t", 17, 0x74, "t"},
        {"u", 32, 0x75, "u"},  {"v", 9, 0x76, "v"},  {"w", 13, 0x77, "w"},  {"x", 7, 0x78, "x"},
        {"y", 16, 0x79, "y"},  {"z", 6, 0x7a, "z"},

        {"0", 29, 0x30, "0"},  {"1", 18, 0x31, "1"}, {"2", 19, 0x32, "2"},  {"3", 20, 0x33, "3"},
        {"4", 21, 0x34, "4"},  {"5", 23, 0x35, "5"}, {"6", 22, 0x36, "6"},  {"7", 26, 0x37, "7"},
        {"8", 28, 0x38, "8"},  {"9", 25, 0x39, "9"},

        {"-", 27, 0x2d, "minus"},        {"=", 24, 0x3d, "equal"},
        {"[", 33, 0x5b, "bracket_left"}, {"]", 30, 0x5d, "bracket_right"},
        {";", 41, 0x3b, "semicolon"},    {"'", 39, 0x27, "apostrophe"},
        {",", 43, 0x2c, "comma"},        {".", 47, 0x2e, "dot"},
        {"/", 44, 0x2f, "slash"},        {"\\", 42, 0x5c, "backslash"},
        {"`", 50, 0x60, "grave_accent"},

        {"return", 36, 0xff0d, "ret"},            {"tab", 48, 0xff09, "tab"},
        {"space", 49, 0x20, "spc"},
        {"delete", 51, 0xff08, "backspace"},      // erases to the left
        {"esc", 53, 0xff1b, "esc"},
        {"home", 115, 0xff50, "home"},            {"end", 119, 0xff57, "end"},
        {"pageup", 116, 0xff55, "pgup"},          {"pagedown", 121, 0xff56, "pgdn"},
        {"forwarddelete", 117, 0xffff, "delete"},
        {"left", 123, 0xff51, "left"},            {"right", 124, 0xff53, "right"},
        {"down", 125, 0xff54, "down"},            {"up", 126, 0xff52, "up"},

        {"f1", 122, 0xffbe, "f1"},   {"f2", 120, 0xffbf, "f2"},   {"f3", 99, 0xffc0, "f3"},
        {"f4", 118, 0xffc1, "f4"},   {"f5", 96, 0xffc2, "f5"},    {"f6", 97, 0xffc3, "f6"},
        {"f7", 98, 0xffc4, "f7"},    {"f8", 100, 0xffc5, "f8"},   {"f9", 101, 0xffc6, "f9"},
        {"f10", 109, 0xffc7, "f10"}, {"f11", 103, 0xffc8, "f11"}, {"f12", 111, 0xffc9, "f12"},
        // The QEMU on this platform names no key above F12; these reach a Linux guest via XTest only.
        {"f13", 105, 0xffca, ""},    {"f14", 107, 0xffcb, ""},    {"f15", 113, 0xffcc, ""},
    }};

    static constexpr std::array<CharacterKey, 97> characterTable{{
        // The unshifted legends, then space, tab and line feed.
        {'a', 0, false},  {'b', 11, false}, {'c', 8, false},  {'d', 2, false},  {'e', 14, false},
        {'f', 3, false},  {'g', 5, false},  {'h', 4, false},  {'i', 34, false}, {'j', 38, false},
        {'k', 40, false}, {'l', 37, false}, {'m', 46, false}, {'n', 45, false}, {'o', 31, false},
        {'p', 35, false}, {'q', 12, false}, {'r', 15, false}, {'s', 1, false},  {'t', 17, false},
        {'u', 32, false}, {'v', 9, false},  {'w', 13, false}, {'x', 7, false},  {'y', 16, false},
        {'z', 6, false},
        {'0', 29, false}, {'1', 18, false}, {'2', 19, false}, {'3', 20, false}, {'4', 21, false},
        {'5', 23, false}, {'6', 22, false}, {'7', 26, false}, {'8', 28, false}, {'9', 25, false},
        {'-', 27, false}, {'=', 24, false}, {'[', 33, false}, {']', 30, false}, {';', 41, false},
        {'\'', 39, false}, {',', 43, false}, {'.', 47, false}, {'/', 44, false}, {'\\', 42, false},
        {'`', 50, false},
        {' ', 49, false}, {'\t', 48, false}, {'\n', 36, false},
        // Upper-case letters: the letter's key with shift.
        {'A', 0, true},  {'B', 11, true}, {'C', 8, true},  {'D', 2, true},  {'E', 14, true},
        {'F', 3, true},  {'G', 5, true},  {'H', 4, true},  {'I', 34, true}, {'J', 38, true},
        {'K', 40, true}, {'L', 37, true}, {'M', 46, true}, {'N', 45, true}, {'O', 31, true},
        {'P', 35, true}, {'Q', 12, true}, {'R', 15, true}, {'S', 1, true},  {'T', 17, true},
        {'U', 32, true}, {'V', 9, true},  {'W', 13, true}, {'X', 7, true},  {'Y', 16, true},
        {'Z', 6, true},
        // Shifted symbols: the key of the legend beneath them with shift.
        {'!', 18, true}, {'@', 19, true}, {'#', 20, true}, {'$', 21, true}, {'%', 23, true},
        {'^', 22, true}, {'&', 26, true}, {'*', 28, true}, {'(', 25, true}, {')', 29, true},
        {'_', 27, true}, {'+', 24, true}, {'{', 33, true}, {'}', 30, true}, {'|', 42, true},
        {':', 41, true}, {'"', 39, true}, {'<', 43, true}, {'>', 47, true}, {'?', 44, true},
        {'~', 50, true},
    }};
    // clang-format on
};

} // namespace morvane
