#include "KeyMap.h"

#include "MorvaneCore/Guests/MacVMKeyMap.h"

namespace morvane::vmagent::KeyMap {

namespace {

MacVMKeyStroke hostStroke(const KeyStroke& stroke) {
    MacVMKeyStroke out{stroke.keyCode};
    out.command = (stroke.flags & commandMask) != 0;
    out.control = (stroke.flags & controlMask) != 0;
    out.option = (stroke.flags & alternateMask) != 0;
    out.shift = (stroke.flags & shiftMask) != 0;
    out.function = (stroke.flags & secondaryFnMask) != 0;
    return out;
}

} // namespace

std::optional<KeyStroke> stroke(std::string_view chord) {
    const std::optional<MacVMKeyStroke> found = MacVMKeyMap::strokeForChord(chord);
    if (!found) return std::nullopt;
    KeyStroke out{found->keyCode, 0};
    if (found->command) out.flags |= commandMask;
    if (found->control) out.flags |= controlMask;
    if (found->option) out.flags |= alternateMask;
    if (found->shift) out.flags |= shiftMask;
    if (found->function) out.flags |= secondaryFnMask;
    return out;
}

std::uint32_t x11Keysym(const KeyStroke& stroke) {
    return MacVMKeyMap::x11Keysym(hostStroke(stroke));
}

std::vector<std::uint32_t> x11ModifierKeysyms(const KeyStroke& stroke) {
    std::vector<std::uint32_t> keysyms;
    for (const MacVMKeyMap::LinuxModifier& modifier : MacVMKeyMap::linuxModifiers(hostStroke(stroke)))
        keysyms.push_back(modifier.x11Keysym);
    return keysyms;
}

std::uint32_t x11KeysymForCodePoint(char32_t codePoint) {
    switch (codePoint) {
    case U'\n':
    case U'\r':
        return 0xff0d; // Return
    case U'\t':
        return 0xff09; // Tab
    case U'\b':
        return 0xff08; // BackSpace
    case 0x1b:
        return 0xff1b; // Escape
    case 0x7f:
        return 0xffff; // Delete
    default:
        break;
    }
    if (codePoint < 0x20 || (codePoint >= 0x80 && codePoint < 0xa0)) return 0;
    if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    if (codePoint < 0x100) return static_cast<std::uint32_t>(codePoint);
    return 0x01000000u + static_cast<std::uint32_t>(codePoint);
}

} // namespace morvane::vmagent::KeyMap
