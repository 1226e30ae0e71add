/*
 * Holds the constant tables behind the settings sidebar and turns stored numbers into panes.
 * Labels are found by pane number, while the groups keep a display order of their own. The spans
 * handed out view static tables, so they stay valid for the whole run.
 */
#include "Settings/SettingsWindowRules.h"

#include <array>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {

struct PaneLabel {
    std::string_view title;
    std::string_view symbol;
};

// By number.
constexpr std::array<PaneLabel, settingsPaneCount> paneLabels = {{
    {"General", "gearshape"},
    {"Appearance", "paintbrush"},
    {"Notifications", "bell.badge"},
    {"Chats", "bubble.left.and.bubble.right"},
    {"Agents", "cpu"},
    {"Intelligence", "sparkles"},
    {"Sandbox", "shippingbox"},
    {"Virtual Machines", "desktopcomputer"},
    {"Control", "lock.shield"},
    {"Git", "arrow.triangle.branch"},
    {"Spanfield", "circle.dotted.and.circle"},
    {"Usage", "gauge.with.dots.needle.67percent"},
    {"Daveva", "atom"},
}};

// Each entry's index equals its pane's number, as with git at index 9.
constexpr std::array<SettingsPane, settingsPaneCount> panesInOrder = {
    SettingsPane::general, SettingsPane::appearance,      SettingsPane::notifications,
    SettingsPane::chats,   SettingsPane::agents,          SettingsPane::intelligence,
    SettingsPane::sandbox, SettingsPane::virtualMachines, SettingsPane::control,
    SettingsPane::git,     SettingsPane::spanfield,       SettingsPane::usage,
    SettingsPane::daveva,
};

// The group arrays are named constants with static storage because SettingsGroup holds only a span
// over them.
constexpr std::array interfacePanes = {SettingsPane::general, SettingsPane::appearance,
                                       SettingsPane::notifications, SettingsPane::chats};
// Display order departs from number order here: usage, number 11, stands between agents, 4, and
// intelligence, 5.
constexpr std::array agentPanes = {SettingsPane::agents, SettingsPane::usage, SettingsPane::intelligence};
constexpr std::array environmentPanes = {SettingsPane::sandbox, SettingsPane::virtualMachines};
constexpr std::array connectivityPanes = {SettingsPane::git};
constexpr std::array corePanes = {SettingsPane::daveva, SettingsPane::spanfield, SettingsPane::control};

constexpr std::array<SettingsGroup, 5> settingsGroupTable = {{
    {"Interface", interfacePanes},
    {"Agents & AI", agentPanes},
    {"Environments", environmentPanes},
    {"Connectivity", connectivityPanes},
    {"Core", corePanes},
}};

// Compares sizes, 4 + 3 + 2 + 1 + 3 against 13, so raising the pane count without extending a
// group stops the build.
static_assert(interfacePanes.size() + agentPanes.size() + environmentPanes.size() + connectivityPanes.size() +
                      corePanes.size() ==
                  settingsPaneCount,
              "every pane is in exactly one group");

} // namespace

// The check runs on the 64-bit value before the cast, so a huge number cannot shrink into a valid
// one. 12 passes; -1 and 13 give nothing.
std::optional<SettingsPane> settingsPaneFromRaw(std::int64_t raw) {
    if (raw < 0 || raw >= settingsPaneCount) return std::nullopt;
    return static_cast<SettingsPane>(raw);
}

// The index is not checked, so the pane must be one of the enumerators; settingsPaneFromRaw yields
// no others.
std::string_view title(SettingsPane pane) {
    return paneLabels[static_cast<std::size_t>(rawValue(pane))].title;
}

std::string_view symbol(SettingsPane pane) {
    return paneLabels[static_cast<std::size_t>(rawValue(pane))].symbol;
}

std::span<const SettingsPane> allSettingsPanes() {
    return panesInOrder;
}

std::span<const SettingsGroup> settingsGroups() {
    return settingsGroupTable;
}

namespace SettingsWindowRules {

// A stored 9 opens Git, while a stored 13 fails the range check and opens General. The stored
// number is left as it was.
SettingsPane paneToRestore(const SettingsStore& defaults) {
    const std::optional<std::int64_t> stored = defaults.integerValue(selectedPaneKey);
    if (!stored) return SettingsPane::general;
    return settingsPaneFromRaw(*stored).value_or(SettingsPane::general);
}

} // namespace SettingsWindowRules

} // namespace morvane
