/*
 * Builds the shell command lines that carry out computer-use actions in a macOS guest, and parses
 * the cursor position that comes back. Nothing here runs a command: each builder returns a string
 * for the caller to run. Pointer, key, scroll, typing and drag commands pass through one helper
 * that adds the user-session prefix and the tool's path, while screenshots and app launches add
 * the prefix themselves. Typed text and app names go through shellQuoted before they join a
 * command line.
 */
#include <algorithm>
#include <charconv>
#include <span>

#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MacVMComputerCommands {

namespace {

// The guest's shell expands $(id -u), so the finished command has to be run by a shell. The
// trailing space matters, because callers append the program directly.
constexpr std::string_view computerCommandsAsUser = "launchctl asuser $(id -u) ";
constexpr std::string_view computerCommandsCliclickPath = "/usr/local/bin/cliclick ";
// The shell replaces $$ with its process id, so every use within one command line names the same
// file. Single quotes around it would stop that expansion.
constexpr std::string_view computerCommandsShot = "/tmp/morvane-shot-$$.jpg";

struct ComputerCommandsName {
    std::string_view name;
    std::string_view term;
};

// Names are matched exactly, so new entries must be lowercase: keyCommand lowercases the chord
// before looking it up.
constexpr ComputerCommandsName computerCommandsKeys[] = {
    {"return", "return"},
    {"enter", "return"},
    {"tab", "tab"},
    {"space", "space"},
    {"esc", "esc"},
    {"escape", "esc"},
    {"delete", "delete"},
    {"backspace", "delete"},
    {"up", "arrow-up"},
    {"down", "arrow-down"},
    {"left", "arrow-left"},
    {"right", "arrow-right"},
    {"arrowup", "arrow-up"},
    {"arrowdown", "arrow-down"},
    {"arrowleft", "arrow-left"},
    {"arrowright", "arrow-right"},
    {"home", "home"},
    {"end", "end"},
    {"pageup", "page-up"},
    {"pagedown", "page-down"},
};

constexpr ComputerCommandsName computerCommandsModifiers[] = {
    {"cmd", "cmd"},    {"command", "cmd"},  {"meta", "cmd"}, {"super", "cmd"},
    {"ctrl", "ctrl"},  {"control", "ctrl"}, {"alt", "alt"},  {"opt", "alt"},
    {"option", "alt"}, {"shift", "shift"},  {"fn", "fn"},
};

std::optional<std::string_view> computerCommandsLookUp(std::span<const ComputerCommandsName> table,
                                                       std::string_view name) {
    for (const ComputerCommandsName& entry : table)
        if (entry.name == name) return entry.term;
    return std::nullopt;
}

// The whole text must be a number: "12" gives 12, while "", "12px", " 12" and a value too large
// for 64 bits give nothing.
std::optional<std::int64_t> computerCommandsInteger(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The pieces are views into the caller's text, which must outlive them. Empty pieces are dropped,
// so "cmd++s" gives "cmd" and "s".
std::vector<std::string_view> computerCommandsPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        const std::string_view piece = text.substr(start, at == std::string_view::npos ? at : at - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

std::string computerCommandsCliclick(std::string_view terms) {
    return std::string(computerCommandsAsUser) + std::string(computerCommandsCliclickPath) +
           std::string(terms);
}

} // namespace

std::string pointerCommand(std::string_view action, std::int64_t x, std::int64_t y) {
    // A left click is the default: any action not matched below gets it.
    std::string_view verb = "c:";
    if (action == "right_click") verb = "rc:";
    if (action == "double_click") verb = "dc:";
    if (action == "mouse_move") verb = "m:";
    return computerCommandsCliclick(std::string(verb) + std::to_string(x) + "," + std::to_string(y));
}

// Tries the key table first, then function keys; whatever is left is typed as quoted text.
std::string keyTerm(std::string_view name) {
    if (const auto key = computerCommandsLookUp(computerCommandsKeys, name)) return "kp:" + std::string(*key);
    // Function keys ("f5", "f12") by name; "f" alone or "fx" is ordinary text.
    const bool functionKey = name.size() > 1 && name.front() == 'f' &&
                             name.find_first_not_of("0123456789", 1) == std::string_view::npos;
    if (functionKey) return "kp:" + std::string(name);
    return "t:" + shellQuoted(name);
}

std::string keyCommand(std::string_view chord) {
    const std::string lowered = text::lowercased(chord);
    const std::vector<std::string_view> pieces = computerCommandsPieces(lowered, '+');
    if (pieces.empty()) return computerCommandsCliclick("kp:return");
    std::vector<std::string> modifiers;
    // Stops one short of the end, because the last piece is the key itself. A piece missing from
    // the modifier table adds nothing to the command.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        if (const auto modifier = computerCommandsLookUp(computerCommandsModifiers, pieces[i]))
            modifiers.emplace_back(*modifier);
    const std::string term = keyTerm(pieces.back());
    if (modifiers.empty()) return computerCommandsCliclick(term);
    const std::string held = text::joined(modifiers, ",");
    // The modifiers are released after the key, or they would stay held for later input.
    // "cmd+shift+up" becomes "kd:cmd,shift kp:arrow-up ku:cmd,shift".
    return computerCommandsCliclick("kd:" + held + " " + term + " ku:" + held);
}

std::string scrollCommand(std::string_view direction, std::int64_t amount) {
    const std::string lowered = text::lowercased(direction);
    std::string_view arrow = "arrow-down";
    if (lowered == "up") arrow = "arrow-up";
    if (lowered == "left") arrow = "arrow-left";
    if (lowered == "right") arrow = "arrow-right";
    std::string terms;
    // One arrow press per unit, and at least one: 3 gives three presses, 0 or a negative amount
    // gives one.
    for (std::int64_t i = 0; i < std::max<std::int64_t>(amount, 1); ++i) {
        if (i > 0) terms += ' ';
        terms += "kp:" + std::string(arrow);
    }
    return computerCommandsCliclick(terms);
}

std::string typeCommand(std::string_view text) {
    return computerCommandsCliclick("-w 20 t:" + shellQuoted(text));
}

std::string dragCommand(Point from, Point to) {
    return computerCommandsCliclick("dd:" + std::to_string(from.x) + "," + std::to_string(from.y) +
                                    " du:" + std::to_string(to.x) + "," + std::to_string(to.y));
}

std::string screenshotCommand() {
    const std::string shot(computerCommandsShot);
    // Capture output is discarded so that only base64 reaches standard output. The semicolons let
    // the file be removed even when an earlier step fails.
    return std::string(computerCommandsAsUser) + "/usr/sbin/screencapture -x -t jpg " + shot +
           " >/dev/null 2>&1; base64 -i " + shot + " 2>/dev/null; rm -f " + shot;
}

std::string openAppCommand(std::string_view app) {
    return std::string(computerCommandsAsUser) + "/usr/bin/open -a " + shellQuoted(app);
}

// Accepts exactly two integers around a comma, so "812,440" gives that point and other output
// gives nothing.
std::optional<Point> parseCursor(std::string_view output) {
    const std::string trimmed = text::trimmed(output);
    const std::vector<std::string_view> pieces = computerCommandsPieces(trimmed, ',');
    if (pieces.size() != 2) return std::nullopt;
    const auto x = computerCommandsInteger(pieces[0]);
    const auto y = computerCommandsInteger(pieces[1]);
    if (!x || !y) return std::nullopt;
    return Point{*x, *y};
}

// Returns horizontal, then vertical movement, with up and left positive. "right" with 3 gives {-3,
// 0}; an unrecognised direction counts as down.
std::pair<std::int64_t, std::int64_t> scrollDeltas(std::string_view direction, std::int64_t amount) {
    const std::string lowered = text::lowercased(direction);
    if (lowered == "up") return {0, amount};
    if (lowered == "left") return {amount, 0};
    if (lowered == "right") return {-amount, 0};
    return {0, -amount};
}

const std::vector<KnownBrowser>& knownBrowsers() {
    // Built once, on the first call, so references to it stay valid afterwards. An empty last list
    // marks a browser that a Linux guest can't start.
    static const std::vector<KnownBrowser> browsers{
        {"safari", "Safari", {}},
        {"chrome",
         "Google Chrome",
         {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}},
        {"firefox", "Firefox", {"firefox", "firefox-esr"}},
        {"edge", "Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}},
    };
    return browsers;
}

} // namespace morvane::MacVMComputerCommands
