// Placeholder bodies until the theme lands.
#include "Theme/AppPalette.h"

namespace morvane {

std::optional<ColorVisionMode> colorVisionModeFromRaw(std::string_view raw) {
    if (raw == "standard") return ColorVisionMode::standard;
    return std::nullopt;
}

namespace AppTheme {
namespace {
const ThemeColour grey{{0.5, 0.5, 0.5, 1}, {0.5, 0.5, 0.5, 1}};
}
const ThemeColour& background() {
    return grey;
}
const ThemeColour& sidebar() {
    return grey;
}
const ThemeColour& surface() {
    return grey;
}
const ThemeColour& selection() {
    return grey;
}
const ThemeColour& hairline() {
    return grey;
}
const ThemeColour& usageBar() {
    return grey;
}
const ThemeColour& primaryText() {
    return grey;
}
const ThemeColour& orchestra() {
    return grey;
}
} // namespace AppTheme

AppPalette AppPalette::make(ColorVisionMode, bool) {
    const ThemeColour& g = AppTheme::background();
    return {g, g, g, g, g, g, g, g, g};
}

const ThemeColour& AppPalette::status(SessionStatus, std::optional<TurnDisposition>) const {
    return neutral;
}

} // namespace morvane
