#pragma once

// The settings window's panes, their sidebar groups and the pane it opens on, decided without
// Qt. The pane's number is what "morvane.settings.selectedPane" keeps across launches, so the
// numbers never change; the sidebar shows the panes in group order, not in number order.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morvane {

class SettingsStore;

enum class SettingsPane : int {
    general = 0,
    appearance = 1,
    notifications = 2,
    chats = 3,
    agents = 4,
    intelligence = 5,
    sandbox = 6,
    virtualMachines = 7,
    control = 8,
    git = 9,
    spanfield = 10,
    usage = 11,
    daveva = 12,
};

inline constexpr int settingsPaneCount = 13;

// The pane of that number, for 0 to 12 only.
std::optional<SettingsPane> settingsPaneFromRaw(std::int64_t raw);
constexpr int rawValue(SettingsPane pane) {
    return static_cast<int>(pane);
}
// The sidebar label and the symbol beside it.
std::string_view title(SettingsPane pane);
std::string_view symbol(SettingsPane pane);
// Every pane, in number order.
std::span<const SettingsPane> allSettingsPanes();

struct SettingsGroup {
    std::string_view title;
    std::span<const SettingsPane> panes;
};

// The sidebar's five groups, top to bottom, each with its panes in display order.
std::span<const SettingsGroup> settingsGroups();

namespace SettingsWindowRules {

inline constexpr std::string_view selectedPaneKey = "morvane.settings.selectedPane";
inline constexpr std::string_view windowTitle = "Morvane Settings";
// Logical pixels: the window's width is fixed, its height only has a floor; the sidebar column
// keeps one width whatever the window's height.
inline constexpr int windowWidth = 840;
inline constexpr int minimumWindowHeight = 560;
inline constexpr int sidebarWidth = 214;

// The pane the window opens on: the stored one, General when none is stored or the number (or
// value) names no pane.
SettingsPane paneToRestore(const SettingsStore& defaults);

// What the window configurator is handed: the selected pane's number, 0 while none is.
constexpr int reapplyToken(std::optional<SettingsPane> selection) {
    return selection ? rawValue(*selection) : 0;
}

} // namespace SettingsWindowRules

} // namespace morvane
