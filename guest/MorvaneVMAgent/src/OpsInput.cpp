// Pointer and keyboard input in a Linux guest, posted through XTest on the guest's X server.
//
// Buttons: left 1, middle 2, right 3; the wheel is buttons 4 (up) and 5 (down), 6 (left) and
// 7 (right), one press per line. X computes click counts from the timing itself, so a double
// click is two presses within the pause between them.
//
// Typing: each character becomes its keysym (KeyMap::x11KeysymForCodePoint) and is pressed on a
// keycode that carries it, with Shift when it is the key's second level. A character that no key
// carries (é on a US map, any emoji) is typed on a keycode without symbols that is given the
// keysym for the request, before the first key, and emptied again afterwards, after a pause:
// clients translate keycodes with the mapping they fetch when the key event arrives, so the
// mapping has to be in place before the events and outlive them. Text is paced in chunks of 16
// UTF-16 code units, as in a macOS guest; a chunk never ends inside a character, because X can
// only type whole code points.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "ConnectionHandler.h"
#include "VMAgentCore/KeyMap.h"

// Xlib last: its macros (Bool, Status, None) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "X11Display.h"
// clang-format on

namespace morvane::vmagent {

namespace {

using Millis = std::chrono::milliseconds;

constexpr Millis clickHold{40};
constexpr Millis clickGap{90};
constexpr Millis dragSettle{60};
constexpr Millis dragStep{15};
constexpr int dragSteps = 12;
constexpr Millis typeChunkPause{12};
constexpr std::size_t typeChunkUnits = 16;
constexpr Millis keyHold{30};
constexpr std::int64_t maxScrollLines = 40;
// How long a keycode lent to a character keeps its keysym after the last event that used it.
constexpr Millis lentKeycodeSettle{200};

constexpr unsigned int buttonLeft = 1, buttonMiddle = 2, buttonRight = 3;
constexpr unsigned int wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

boost::json::object inputFailure(std::string_view message) {
    return {{"ok", false}, {"error", message}};
}

std::string inputUnavailableMessage() {
    return "input synthesis (XTest on X display \"" + x11DisplayName() +
           "\") is not available to the agent — check the guest's X server";
}

// A JSON number as an integer: exact integers as they are, other numbers truncated toward zero,
// anything beyond 64 bits held at the nearest end. Nothing for a missing field or another type.
std::optional<std::int64_t> inputIntField(const boost::json::object& request, std::string_view key) {
    const boost::json::value* value = request.if_contains(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value->as_uint64(), std::numeric_limits<std::int64_t>::max()));
    if (!value->is_double()) return std::nullopt;
    const double number = std::trunc(value->as_double());
    if (number >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// X coordinates are 16-bit on the wire; XTest takes ints.
int inputCoordinate(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, -32768, 32767));
}

void inputPause(Millis duration) {
    std::this_thread::sleep_for(duration);
}

bool inputMoveTo(Display* x, int px, int py) {
    const bool posted = XTestFakeMotionEvent(x, DefaultScreen(x), px, py, CurrentTime) != 0;
    XFlush(x);
    return posted;
}

bool inputButton(Display* x, unsigned int button, bool down) {
    const bool posted = XTestFakeButtonEvent(x, button, down ? True : False, CurrentTime) != 0;
    XFlush(x);
    return posted;
}

struct InputPointer {
    int x = 0;
    int y = 0;
};

std::optional<InputPointer> inputPointerLocation(Display* x) {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    // The position is valid even when the pointer is on another screen (the call returns False).
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    if (root == 0) return std::nullopt;
    return InputPointer{rootX, rootY};
}

// The keyboard mapping of one request, with the keycodes it lends to characters no key carries.
class InputKeyboard {
public:
    explicit InputKeyboard(Display* x) : x_(x) {
        XDisplayKeycodes(x_, &minKeycode_, &maxKeycode_);
        KeySym* symbols = XGetKeyboardMapping(x_, static_cast<KeyCode>(minKeycode_),
                                              maxKeycode_ - minKeycode_ + 1, &perKeycode_);
        if (symbols == nullptr) return;
        symbols_.assign(symbols,
                        symbols + static_cast<std::size_t>(maxKeycode_ - minKeycode_ + 1) * perKeycode_);
        XFree(symbols);
        for (int keycode = minKeycode_; keycode <= maxKeycode_; ++keycode)
            if (std::all_of(row(keycode), row(keycode) + perKeycode_, [](KeySym s) { return s == NoSymbol; }))
                spare_.push_back(keycode);
    }

    ~InputKeyboard() {
        if (lent_.empty()) return;
        inputPause(lentKeycodeSettle);
        std::vector<KeySym> empty(static_cast<std::size_t>(perKeycode_), NoSymbol);
        for (const Lent& lent : lent_)
            XChangeKeyboardMapping(x_, lent.keycode, perKeycode_, empty.data(), 1);
        XSync(x_, False);
    }
    InputKeyboard(const InputKeyboard&) = delete;
    InputKeyboard& operator=(const InputKeyboard&) = delete;

    struct Key {
        int keycode = 0;
        bool shift = false;
    };

    // Lends keycodes to all of `keysyms` that no key carries, as far as spare keycodes go, before
    // any of them is pressed: a mapping that changes while keys are arriving can reach a client
    // after the key it was meant for.
    void prepare(const std::vector<KeySym>& keysyms) {
        bool lentAny = false;
        for (KeySym keysym : keysyms) {
            if (lent_.size() == spare_.size()) break;
            if (carried(keysym)) continue;
            lentAny = lend(keysym).has_value() || lentAny;
        }
        if (lentAny) inputPause(lentKeycodeSettle);
    }

    // A keycode that types `keysym`, lending a spare one when no key carries it.
    std::optional<Key> keyFor(KeySym keysym) {
        if (const auto key = carried(keysym)) return key;
        return lend(keysym);
    }

private:
    struct Lent {
        int keycode;
        KeySym keysym;
    };

    std::optional<Key> carried(KeySym keysym) const {
        for (int level = 0; level < std::min(perKeycode_, 2); ++level)
            for (int keycode = minKeycode_; keycode <= maxKeycode_; ++keycode)
                if (row(keycode)[level] == keysym) return Key{keycode, level == 1};
        for (const Lent& lent : lent_)
            if (lent.keysym == keysym) return Key{lent.keycode, false};
        return std::nullopt;
    }

    const KeySym* row(int keycode) const {
        return symbols_.data() + static_cast<std::size_t>(keycode - minKeycode_) * perKeycode_;
    }

    std::optional<Key> lend(KeySym keysym) {
        if (spare_.empty() || perKeycode_ <= 0) return std::nullopt;
        // With every spare keycode lent, the oldest is taken back once its events have settled.
        if (lent_.size() == spare_.size()) {
            inputPause(lentKeycodeSettle);
            lent_.erase(lent_.begin());
        }
        int keycode = spare_.front();
        for (int candidate : spare_)
            if (std::none_of(lent_.begin(), lent_.end(),
                             [&](const Lent& l) { return l.keycode == candidate; })) {
                keycode = candidate;
                break;
            }
        // Both levels carry it, so a held Shift cannot turn it into something else.
        std::vector<KeySym> symbols(static_cast<std::size_t>(perKeycode_), NoSymbol);
        symbols[0] = keysym;
        if (perKeycode_ > 1) symbols[1] = keysym;
        XChangeKeyboardMapping(x_, keycode, perKeycode_, symbols.data(), 1);
        XSync(x_, False);
        lent_.push_back({keycode, keysym});
        return Key{keycode, false};
    }

    Display* x_;
    int minKeycode_ = 8;
    int maxKeycode_ = 8;
    int perKeycode_ = 0;
    std::vector<KeySym> symbols_;
    std::vector<int> spare_;
    std::vector<Lent> lent_;
};

bool inputKeyEvent(Display* x, int keycode, bool down) {
    return XTestFakeKeyEvent(x, static_cast<unsigned int>(keycode), down ? True : False, CurrentTime) != 0;
}

// Down and up of one key with `held` pressed around it, released in reverse order.
bool inputPressKey(Display* x, InputKeyboard& keyboard, KeySym keysym, const std::vector<KeySym>& held,
                   std::optional<Millis> hold) {
    std::vector<int> heldCodes;
    for (KeySym modifier : held) {
        const auto key = keyboard.keyFor(modifier);
        if (!key) return false;
        heldCodes.push_back(key->keycode);
    }
    const auto key = keyboard.keyFor(keysym);
    if (!key) return false;
    if (key->shift) {
        const auto shift = keyboard.keyFor(XK_Shift_L);
        if (!shift) return false;
        if (std::find(heldCodes.begin(), heldCodes.end(), shift->keycode) == heldCodes.end())
            heldCodes.push_back(shift->keycode);
    }
    bool posted = true;
    for (int code : heldCodes)
        posted = inputKeyEvent(x, code, true) && posted;
    posted = inputKeyEvent(x, key->keycode, true) && posted;
    if (hold) {
        XFlush(x);
        inputPause(*hold);
    }
    posted = inputKeyEvent(x, key->keycode, false) && posted;
    for (auto code = heldCodes.rbegin(); code != heldCodes.rend(); ++code)
        posted = inputKeyEvent(x, *code, false) && posted;
    XFlush(x);
    return posted;
}

// The code points of UTF-8 text (the JSON parser has checked it); a carriage return before a line
// feed is dropped, so "\r\n" is one line break.
std::vector<char32_t> inputCodePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
        char32_t point = length == 1   ? byte
                         : length == 2 ? byte & 0x1f
                         : length == 3 ? byte & 0x0f
                                       : byte & 0x07;
        for (int k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += length;
        if (point == U'\r' && i < text.size() && text[i] == '\n') continue;
        out.push_back(point);
    }
    return out;
}

} // namespace

boost::json::object ConnectionHandler::opClick(const boost::json::object& request) {
    const X11Display display;
    if (!display.hasXTest()) return inputFailure(inputUnavailableMessage());
    const auto px = inputIntField(request, "x"), py = inputIntField(request, "y");
    if (!px || !py) return inputFailure("click requires x and y");
    const boost::json::value* buttonName = request.if_contains("button");
    unsigned int button = buttonLeft;
    if (buttonName != nullptr && buttonName->is_string()) {
        if (buttonName->as_string() == "right") button = buttonRight;
        if (buttonName->as_string() == "middle") button = buttonMiddle;
    }
    const std::int64_t count = std::clamp<std::int64_t>(inputIntField(request, "count").value_or(1), 1, 3);
    Display* x = display.get();
    X11ErrorTrap trap(display);
    inputMoveTo(x, inputCoordinate(*px), inputCoordinate(*py));
    for (std::int64_t i = 1; i <= count; ++i) {
        if (!inputButton(x, button, true)) return inputFailure("could not create the mouse event");
        inputPause(clickHold);
        if (!inputButton(x, button, false)) return inputFailure("could not create the mouse event");
        if (i < count) inputPause(clickGap);
    }
    if (trap.errors() > 0) return inputFailure("could not create the mouse event");
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opMove(const boost::json::object& request) {
    const X11Display display;
    if (!display.hasXTest()) return inputFailure(inputUnavailableMessage());
    const auto px = inputIntField(request, "x"), py = inputIntField(request, "y");
    if (!px || !py) return inputFailure("move requires x and y");
    inputMoveTo(display.get(), inputCoordinate(*px), inputCoordinate(*py));
    display.sync();
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opDrag(const boost::json::object& request) {
    const X11Display display;
    if (!display.hasXTest()) return inputFailure(inputUnavailableMessage());
    const auto toX = inputIntField(request, "toX"), toY = inputIntField(request, "toY");
    if (!toX || !toY) return inputFailure("drag requires toX and toY");
    Display* x = display.get();
    const InputPointer current = inputPointerLocation(x).value_or(InputPointer{});
    const std::int64_t startX = inputIntField(request, "fromX").value_or(current.x);
    const std::int64_t startY = inputIntField(request, "fromY").value_or(current.y);
    const std::int64_t endX = inputCoordinate(*toX), endY = inputCoordinate(*toY);
    const std::int64_t fromX = inputCoordinate(startX), fromY = inputCoordinate(startY);
    inputMoveTo(x, static_cast<int>(fromX), static_cast<int>(fromY));
    inputPause(dragSettle);
    inputButton(x, buttonLeft, true);
    for (int i = 1; i <= dragSteps; ++i) {
        inputPause(dragStep);
        inputMoveTo(x, static_cast<int>(fromX + (endX - fromX) * i / dragSteps),
                    static_cast<int>(fromY + (endY - fromY) * i / dragSteps));
    }
    inputPause(dragSettle);
    inputButton(x, buttonLeft, false);
    display.sync();
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opType(const boost::json::object& request) {
    const X11Display display;
    if (!display.hasXTest()) return inputFailure(inputUnavailableMessage());
    const boost::json::value* text = request.if_contains("text");
    if (text == nullptr || !text->is_string() || text->as_string().empty())
        return inputFailure("type requires non-empty \"text\"");
    Display* x = display.get();
    X11ErrorTrap trap(display);
    InputKeyboard keyboard(x);
    const std::vector<char32_t> points = inputCodePoints(text->as_string());
    std::vector<KeySym> keysyms;
    for (const char32_t point : points)
        keysyms.push_back(KeyMap::x11KeysymForCodePoint(point));
    keyboard.prepare(keysyms);
    std::size_t chunkUnits = 0;
    for (const char32_t point : points) {
        const std::size_t units = point >= 0x10000 ? 2 : 1;
        if (chunkUnits + units > typeChunkUnits) {
            inputPause(typeChunkPause);
            chunkUnits = 0;
        }
        chunkUnits += units;
        const KeySym keysym = KeyMap::x11KeysymForCodePoint(point);
        // Control characters without a key of their own have nothing to type.
        if (keysym == 0) continue;
        if (!inputPressKey(x, keyboard, keysym, {}, std::nullopt))
            return inputFailure("could not create the keyboard event");
    }
    inputPause(typeChunkPause);
    if (trap.errors() > 0) return inputFailure("could not create the keyboard event");
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opKey(const boost::json::object& request) {
    const X11Display display;
    if (!display.hasXTest()) return inputFailure(inputUnavailableMessage());
    const boost::json::value* chord = request.if_contains("chord");
    if (chord == nullptr || !chord->is_string() || chord->as_string().empty())
        return inputFailure("key requires a \"chord\" (e.g. \"cmd+s\")");
    const std::string_view chordText = chord->as_string();
    const std::optional<KeyStroke> stroke = KeyMap::stroke(chordText);
    if (!stroke) return inputFailure("unrecognized key in chord \"" + std::string(chordText) + "\"");
    std::vector<KeySym> held;
    for (std::uint32_t modifier : KeyMap::x11ModifierKeysyms(*stroke))
        held.push_back(modifier);
    Display* x = display.get();
    X11ErrorTrap trap(display);
    InputKeyboard keyboard(x);
    if (!inputPressKey(x, keyboard, KeyMap::x11Keysym(*stroke), held, keyHold) || trap.errors() > 0)
        return inputFailure("could not create the keyboard event");
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opScroll(const boost::json::object& request) {
    const X11Display display;
    if (!display.hasXTest()) return inputFailure(inputUnavailableMessage());
    const std::int64_t dy =
        std::clamp<std::int64_t>(inputIntField(request, "dy").value_or(0), -maxScrollLines, maxScrollLines);
    const std::int64_t dx =
        std::clamp<std::int64_t>(inputIntField(request, "dx").value_or(0), -maxScrollLines, maxScrollLines);
    if (dy == 0 && dx == 0) return inputFailure("scroll requires dx and/or dy");
    Display* x = display.get();
    X11ErrorTrap trap(display);
    bool posted = true;
    const auto clicks = [&](unsigned int button, std::int64_t lines) {
        for (std::int64_t i = 0; i < lines; ++i)
            posted = inputButton(x, button, true) && inputButton(x, button, false) && posted;
    };
    clicks(dy > 0 ? wheelUp : wheelDown, dy > 0 ? dy : -dy);
    clicks(dx > 0 ? wheelLeft : wheelRight, dx > 0 ? dx : -dx);
    if (!posted || trap.errors() > 0) return inputFailure("could not create the scroll event");
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opCursorPosition() {
    const X11Display display;
    const std::optional<InputPointer> pointer =
        display.ok() ? inputPointerLocation(display.get()) : std::nullopt;
    if (!pointer) return inputFailure("could not read the cursor position (no event source)");
    return {{"x", pointer->x}, {"y", pointer->y}, {"ok", true}};
}

} // namespace morvane::vmagent
