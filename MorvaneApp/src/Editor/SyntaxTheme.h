#pragma once

// The editor's colours: one palette per kind of colour vision, each colour with a light and a
// dark value that the view resolves for the appearance it draws in. Built once, on first use.

#include "MorvaneAppRules/SyntaxScanner.h"
#include "Theme/AppPalette.h"

namespace morvane {

namespace SyntaxTheme {

struct Palette {
    ThemeColour keyword, string, comment, number, type, plain;
    const ThemeColour& colour(SyntaxToken token) const;
};

const Palette& standard();
const Palette& redGreenSafe();
const Palette& blueYellowSafe();

// `standard` for standard vision, `redGreenSafe` for deuteranopia and protanopia,
// `blueYellowSafe` for tritanopia.
const Palette& forMode(ColorVisionMode mode);

} // namespace SyntaxTheme

} // namespace morvane
