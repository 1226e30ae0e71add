#pragma once

// The agent's key map: chords such as "cmd+s" as a key code with its modifier flags, and the X11
// keysyms that press them in a Linux guest. The table itself is the host's
// (MorvaneCore/Guests/MacVMKeyMap.h, header-only and free of the engine), so the host's display
// surface and the agent can never disagree about a key.
//
// In a Linux guest the command modifier is pressed as Control (agents write "cmd+s" for "save"),
// and a chord holding both presses Control once; "fn" has no key on a PC keyboard and is dropped.
// Pure constants; any thread may use them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane::vmagent {

// One key press: the macOS virtual key code and the event-flag mask of its modifiers.
struct KeyStroke {
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

namespace KeyMap {

inline constexpr std::uint64_t commandMask = 0x100000;
inline constexpr std::uint64_t controlMask = 0x40000;
inline constexpr std::uint64_t alternateMask = 0x80000;
inline constexpr std::uint64_t shiftMask = 0x20000;
inline constexpr std::uint64_t secondaryFnMask = 0x800000;

// Case is ignored; pieces between "+" that are empty vanish, blanks are kept ("cmd + s" names no
// key); the last piece is the key (aliases such as "enter" apply to it), unknown modifier words
// are ignored. Nothing for an unknown key or a chord without one.
std::optional<KeyStroke> stroke(std::string_view chord);

// The keysym of the stroke's key (0 for a code the table lacks), and the modifier keysyms to hold
// for it in the order to press them.
std::uint32_t x11Keysym(const KeyStroke& stroke);
std::vector<std::uint32_t> x11ModifierKeysyms(const KeyStroke& stroke);

// The keysym that types one Unicode code point: Latin-1 keysyms for printable Latin-1, the
// function keysyms for line feed, carriage return, tab, backspace, escape and delete, otherwise
// the Unicode keysym 0x01000000 + code point. 0 for other control characters and non-characters.
std::uint32_t x11KeysymForCodePoint(char32_t codePoint);

} // namespace KeyMap

} // namespace morvane::vmagent
