#pragma once

// The look the user chose, as stored in the user defaults, and what each choice means when it is
// applied. Free of Qt. A stored value that names no case reads as the default case and is never
// rewritten; these functions only read.

#include <cstdint>
#include <optional>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"
#include "Theme/AppPalette.h"

namespace morvane {

class SettingsStore;

namespace ThemeKeys {
inline constexpr std::string_view appearance = "morvane.appearance";
inline constexpr std::string_view textSize = "morvane.textSize";
inline constexpr std::string_view colorVision = "morvane.colorVision";
inline constexpr std::string_view ultraGlass = "morvane.appearance.ultraGlass";
inline constexpr std::string_view singularityPreparation = "morvane.singularityPreparation.enabled";

// Whether a write of `key` changes what the theme applies.
bool affectsTheme(std::string_view key);
} // namespace ThemeKeys

// `system` follows the desktop's colour scheme; the others force theirs.
MORVANE_ENUM(AppAppearance, system, light, dark)
MORVANE_ENUM(AppTextSize, small, medium, large, xLarge, xxLarge)

// Dark when absent or naming no case: a fresh installation draws dark.
AppAppearance storedAppearance(const SettingsStore& defaults);
// Medium (the standard size) when absent or naming no case.
AppTextSize storedTextSize(const SettingsStore& defaults);
// Standard when absent or naming no mode.
ColorVisionMode storedColorVisionMode(const SettingsStore& defaults);
// Off when absent or not a Bool.
bool storedUltraGlass(const SettingsStore& defaults);

// The application font's point size, one step per case: 9, 10 (the desktop's usual size), 12,
// 14, 16.
int pointSize(AppTextSize size);

// What the desktop says about its colour scheme (the portal's "color-scheme").
enum class DesktopColorScheme { noPreference, dark, light };
// The portal's number: 1 dark, 2 light; 0 and anything else no preference.
DesktopColorScheme desktopColorSchemeFromPortal(std::uint32_t value);

// Whether to draw dark: light and dark force it; system takes the desktop's preference, and
// without one (no portal, or no preference) the lightness of the desktop's own palette.
bool drawsDark(AppAppearance appearance, std::optional<DesktopColorScheme> desktop,
               bool desktopPaletteIsDark);

} // namespace morvane
