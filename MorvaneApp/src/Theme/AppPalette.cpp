/*
 * Builds the light and dark colours the interface draws with and picks among them by colour-vision
 * mode and session status. Status colours start from one light value each; a pass through hue,
 * saturation and brightness derives the dark one, and the pairs fill a palette shared for each
 * set. Callers get a copy of such a palette and ask it for the colour of a status. The surface and
 * text colours further down skip that derivation and state both values outright. The shared
 * objects are never changed after they are built.
 */
#include "Theme/AppPalette.h"

#include <algorithm>
#include <cmath>

namespace morvane {

std::optional<ColorVisionMode> colorVisionModeFromRaw(std::string_view raw) {
    return enumFromRaw<ColorVisionMode>(raw);
}

namespace {

constexpr RGBA opaqueRGB(double red, double green, double blue) {
    return {red, green, blue, 1};
}

struct HSB {
    double hue = 0, saturation = 0, brightness = 0; // each 0 to 1
};

// Hue is measured in sixths of the colour circle, starting from the sector of the strongest
// channel, then scaled to 0 to 1. For (0.04, 0.52, 0.50) the top is 0.52 and the range 0.48, so
// the saturation is 0.923, the sixths (0.50 - 0.04) / 0.48 + 2 = 2.958 and the hue 0.493.
HSB toHSB(const RGBA& c) {
    const double top = std::max({c.red, c.green, c.blue});
    const double bottom = std::min({c.red, c.green, c.blue});
    const double range = top - bottom;
    // Black has a top of 0, so its saturation is set to 0 instead of dividing by it.
    HSB out{.hue = 0, .saturation = top > 0 ? range / top : 0, .brightness = top};
    // A grey has no hue; leaving here keeps the hue at 0 and avoids dividing by a zero range
    // below.
    if (range <= 0) return out;
    double sixths = 0;
    // Exact comparison works because top is a copy of one of the channels. In this branch the
    // difference can be negative, so 6 is added before the remainder is taken: -0.5 becomes 5.5.
    if (top == c.red)
        sixths = std::fmod((c.green - c.blue) / range + 6, 6);
    else if (top == c.green)
        sixths = (c.blue - c.red) / range + 2;
    else
        sixths = (c.red - c.green) / range + 4;
    out.hue = sixths / 6;
    return out;
}

// The inverse of toHSB. Within a sector one channel stays at v, one at the floor p, and the third
// either falls (q) or rises (t) with the fraction f. A hue of 1 wraps round to 0.
RGBA fromHSB(const HSB& c, double alpha) {
    const double sixths = std::fmod(c.hue, 1.0) * 6;
    const int sector = static_cast<int>(std::floor(sixths));
    const double f = sixths - sector;
    const double v = c.brightness;
    const double p = v * (1 - c.saturation);
    const double q = v * (1 - c.saturation * f);
    const double t = v * (1 - c.saturation * (1 - f));
    switch (sector % 6) {
    case 0:
        return {v, t, p, alpha};
    case 1:
        return {q, v, p, alpha};
    case 2:
        return {p, v, t, alpha};
    case 3:
        return {p, q, v, alpha};
    case 4:
        return {t, p, v, alpha};
    default:
        return {v, p, q, alpha};
    }
}

// The dark value keeps the hue and gives up a third of the saturation; the brightness is capped
// before the factor so that no status colour glows brighter than 0.656 on a dark background.
ThemeColour nightSoft(const RGBA& c) {
    // With (0.04, 0.52, 0.50) the saturation goes from 0.923 to 0.628 and the brightness from 0.52
    // to 0.426, which gives a dark value of about (0.159, 0.426, 0.415). The light value is passed
    // on unchanged.
    const HSB base = toHSB(c);
    const HSB soft{.hue = base.hue,
                   .saturation = base.saturation * 0.68,
                   .brightness = std::min(base.brightness, 0.8) * 0.82};
    return {c, fromHSB(soft, c.alpha)};
}

// The platform's standard grey, the same in every preset and never softened.
const ThemeColour standardGrey{opaqueRGB(0.557, 0.557, 0.576), opaqueRGB(0.596, 0.596, 0.616)};

// The light values a preset is made from. There is no neutral here, because preset() puts the
// standard grey in that place itself.
struct Base {
    RGBA accent, active, attention, success, paused, danger, frozen, activityBase;
};

AppPalette preset(const Base& b) {
    // The values are matched to AppPalette's fields by position. All of them have the same type,
    // so a field moved or inserted there without the same change here still compiles and mixes up
    // the colours.
    return {nightSoft(b.accent),    standardGrey,         nightSoft(b.active),
            nightSoft(b.attention), nightSoft(b.success), nightSoft(b.paused),
            nightSoft(b.danger),    nightSoft(b.frozen),  nightSoft(b.activityBase)};
}

const AppPalette& standardPreset() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the returned reference stays valid for the rest of the process.
    static const AppPalette palette = preset({.accent = opaqueRGB(0.04, 0.52, 0.50),
                                              .active = opaqueRGB(0.20, 0.55, 0.95),
                                              .attention = opaqueRGB(1.00, 0.65, 0.15),
                                              .success = opaqueRGB(0.30, 0.80, 0.45),
                                              .paused = opaqueRGB(0.62, 0.49, 0.93),
                                              .danger = opaqueRGB(0.92, 0.34, 0.34),
                                              .frozen = opaqueRGB(0.26, 0.64, 0.96),
                                              .activityBase = opaqueRGB(0.30, 0.80, 0.45)});
    return palette;
}

// Deuteranopia and protanopia confuse the same reds and greens, so they share one set.
const AppPalette& redGreenPreset() {
    // In this set activityBase equals active, whereas in the other two it equals success.
    static const AppPalette palette = preset({.accent = opaqueRGB(0.00, 0.50, 0.58),
                                              .active = opaqueRGB(0.00, 0.45, 0.70),
                                              .attention = opaqueRGB(0.90, 0.62, 0.00),
                                              .success = opaqueRGB(0.34, 0.71, 0.91),
                                              .paused = opaqueRGB(0.80, 0.47, 0.65),
                                              .danger = opaqueRGB(0.84, 0.37, 0.00),
                                              .frozen = opaqueRGB(0.20, 0.58, 0.86),
                                              .activityBase = opaqueRGB(0.00, 0.45, 0.70)});
    return palette;
}

const AppPalette& tritanopiaPreset() {
    static const AppPalette palette = preset({.accent = opaqueRGB(0.46, 0.33, 0.78),
                                              .active = opaqueRGB(0.00, 0.62, 0.45),
                                              .attention = opaqueRGB(0.85, 0.20, 0.46),
                                              .success = opaqueRGB(0.00, 0.45, 0.70),
                                              .paused = opaqueRGB(0.67, 0.36, 0.66),
                                              .danger = opaqueRGB(0.79, 0.10, 0.15),
                                              .frozen = opaqueRGB(0.30, 0.72, 0.85),
                                              .activityBase = opaqueRGB(0.00, 0.45, 0.70)});
    return palette;
}

// The one accent that make() may swap in. Its brightness of 0.82 is over the cap, so the dark
// value ends at 0.8 * 0.82 = 0.656.
const ThemeColour& controlAccent() {
    static const ThemeColour colour = nightSoft(opaqueRGB(0.45, 0.32, 0.82));
    return colour;
}

} // namespace

namespace AppTheme {
// From here on both values are written by hand, so changing a light value does not move its dark
// counterpart.
const ThemeColour& background() {
    static const ThemeColour c{opaqueRGB(0.97, 0.97, 0.98), opaqueRGB(0.04, 0.045, 0.055)};
    return c;
}
const ThemeColour& sidebar() {
    static const ThemeColour c{opaqueRGB(0.92, 0.925, 0.94), opaqueRGB(0.06, 0.065, 0.075)};
    return c;
}
const ThemeColour& surface() {
    static const ThemeColour c{opaqueRGB(1, 1, 1), opaqueRGB(0.12, 0.13, 0.15)};
    return c;
}
const ThemeColour& selection() {
    // The decimal point in the divisions matters: with whole numbers 155 / 255 would be 0 and the
    // colour black.
    static const ThemeColour c{opaqueRGB(155.0 / 255, 158.0 / 255, 165.0 / 255), opaqueRGB(0.34, 0.35, 0.38)};
    return c;
}
const ThemeColour& hairline() {
    // Translucent black or white, not a fixed grey, so the line takes its tone from whatever it is
    // drawn over.
    static const ThemeColour c{{0, 0, 0, 0.10}, {1, 1, 1, 0.12}};
    return c;
}
const ThemeColour& usageBar() {
    static const ThemeColour c{opaqueRGB(0.42, 0.60, 0.64), opaqueRGB(0.52, 0.74, 0.78)};
    return c;
}
const ThemeColour& primaryText() {
    static const ThemeColour c{opaqueRGB(0.24, 0.24, 0.27), opaqueRGB(0.80, 0.81, 0.83)};
    return c;
}
const ThemeColour& orchestra() {
    static const ThemeColour c{opaqueRGB(0.80, 0.57, 0.09), opaqueRGB(1.00, 0.82, 0.34)};
    return c;
}
} // namespace AppTheme

AppPalette AppPalette::make(ColorVisionMode mode, bool controlled) {
    switch (mode) {
    case ColorVisionMode::deuteranopia:
    case ColorVisionMode::protanopia:
        return redGreenPreset();
    case ColorVisionMode::tritanopia:
        return tritanopiaPreset();
    // The standard mode leaves the switch instead of returning, because only its palette can still
    // be changed by `controlled`.
    case ColorVisionMode::standard:
        break;
    }
    // This has to be a copy: the accent is replaced in it, and the shared preset must stay as it
    // is for other callers.
    AppPalette palette = standardPreset();
    if (controlled) palette.accent = controlAccent();
    return palette;
}

// The result refers to a field of this palette, so it must not outlive it. make() returns a
// temporary, and a reference taken from status() on that temporary dangles once the statement
// ends.
const ThemeColour& AppPalette::status(SessionStatus status,
                                      std::optional<TurnDisposition> disposition) const {
    switch (status) {
    case SessionStatus::awaitingInput:
        // A missing disposition compares unequal to both values, so it ends at the accent like any
        // other disposition.
        if (disposition == TurnDisposition::completed) return success;
        if (disposition == TurnDisposition::waitingBackground) return active;
        return accent;
    case SessionStatus::idle:
    case SessionStatus::provisioning:
        return neutral;
    case SessionStatus::running:
        return active;
    case SessionStatus::awaitingApproval:
        return attention;
    case SessionStatus::finished:
        return success;
    case SessionStatus::interrupted:
        return paused;
    case SessionStatus::error:
        return danger;
    }
    // Reached only by a value outside the listed cases. With no default in the switch, the
    // compiler can warn when a new status is not handled.
    return neutral;
}

} // namespace morvane
