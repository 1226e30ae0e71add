/*
 * Turns stored settings into typed look choices, and those choices into concrete values: a point
 * size and a dark-or-light answer. The stored readers fall back to a fixed default, so callers get
 * a usable case whatever string the store holds. The rest are pure functions of their arguments,
 * so the chosen appearance and the desktop's report must be fetched first and passed in.
 */
#include "Theme/ThemePreferences.h"

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace ThemeKeys {
bool affectsTheme(std::string_view key) {
    return key == appearance || key == textSize || key == colorVision || key == ultraGlass;
}
} // namespace ThemeKeys

namespace {
// An absent value and a string naming no case both come back empty, so a caller covers the two
// with one value_or.
template <class E> std::optional<E> storedCase(const SettingsStore& defaults, std::string_view key) {
    const std::optional<std::string> raw = defaults.stringValue(key);
    if (!raw) return std::nullopt;
    return enumFromRaw<E>(*raw);
}
} // namespace

AppAppearance storedAppearance(const SettingsStore& defaults) {
    return storedCase<AppAppearance>(defaults, ThemeKeys::appearance).value_or(AppAppearance::dark);
}

AppTextSize storedTextSize(const SettingsStore& defaults) {
    return storedCase<AppTextSize>(defaults, ThemeKeys::textSize).value_or(AppTextSize::medium);
}

ColorVisionMode storedColorVisionMode(const SettingsStore& defaults) {
    return storedCase<ColorVisionMode>(defaults, ThemeKeys::colorVision).value_or(ColorVisionMode::standard);
}

bool storedUltraGlass(const SettingsStore& defaults) {
    return defaults.boolValue(ThemeKeys::ultraGlass).value_or(false);
}

int pointSize(AppTextSize size) {
    switch (size) {
    case AppTextSize::small:
        return 9;
    case AppTextSize::medium:
        return 10;
    case AppTextSize::large:
        return 12;
    case AppTextSize::xLarge:
        return 14;
    case AppTextSize::xxLarge:
        return 16;
    }
    // Reached only by a value outside the named cases, such as one cast from an integer.
    return 10;
}

DesktopColorScheme desktopColorSchemeFromPortal(std::uint32_t value) {
    if (value == 1) return DesktopColorScheme::dark;
    if (value == 2) return DesktopColorScheme::light;
    return DesktopColorScheme::noPreference;
}

bool drawsDark(AppAppearance appearance, std::optional<DesktopColorScheme> desktop,
               bool desktopPaletteIsDark) {
    switch (appearance) {
    case AppAppearance::light:
        return false;
    case AppAppearance::dark:
        return true;
    case AppAppearance::system:
        break;
    }
    // Only system gets here. An empty desktop equals neither case, so it falls through to the
    // palette just as noPreference does.
    if (desktop == DesktopColorScheme::dark) return true;
    if (desktop == DesktopColorScheme::light) return false;
    return desktopPaletteIsDark;
}

} // namespace morvane
