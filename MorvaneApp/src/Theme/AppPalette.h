#pragma once

// The fixed interface colours and the status palette every view draws with, free of Qt. Each
// colour has a light and a dark value; the view resolves it for the appearance it draws in.
//
// Every colour here is built once, on first use, and lives for the process; the first use may
// come from any thread.

#include <optional>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

struct RGBA {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const RGBA&) const = default;
};

struct ThemeColour {
    RGBA light;
    RGBA dark;
    const RGBA& resolved(bool darkAppearance) const { return darkAppearance ? dark : light; }
    bool operator==(const ThemeColour&) const = default;
};

// Which palette preset the status colours come from, so that they stay apart for viewers with
// a colour-vision deficiency. The raw value of each case is its name.
MORVANE_ENUM(ColorVisionMode, standard, deuteranopia, protanopia, tritanopia)
// The stored "morvane.colorVision" value; none when it names no mode.
std::optional<ColorVisionMode> colorVisionModeFromRaw(std::string_view raw);

namespace AppTheme {
const ThemeColour& background();
const ThemeColour& sidebar();
const ThemeColour& surface();
const ThemeColour& selection();
const ThemeColour& hairline();
const ThemeColour& usageBar();
const ThemeColour& primaryText();
const ThemeColour& orchestra();
} // namespace AppTheme

// Nine status colours. Every one but `neutral` is softer and darker in the dark appearance.
struct AppPalette {
    ThemeColour accent, neutral, active, attention, success, paused, danger, frozen, activityBase;

    // A copy of the mode's shared preset; `controlled` (the project in context is a Morvane
    // Control project) gives the standard preset the violet Control accent and changes nothing
    // in the others.
    static AppPalette make(ColorVisionMode mode, bool controlled);
    // The colour of a chat's status light and badges. The disposition counts only while the chat
    // awaits input; `frozen` and `activityBase` are never the answer.
    const ThemeColour& status(SessionStatus status, std::optional<TurnDisposition> disposition) const;
    bool operator==(const AppPalette&) const = default;
};

} // namespace morvane
