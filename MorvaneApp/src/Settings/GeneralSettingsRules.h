#pragma once

// What the General pane says, decided without Qt: the version footer, the update button and the
// status beside it, and when the power helper's set-up line shows.

#include <optional>
#include <string>
#include <string_view>

#include "Power/PowerHelperState.h"
#include "Updates/UpdateStates.h"

namespace morvane {

struct BuildInfo;

namespace GeneralSettingsRules {

inline constexpr std::string_view smartSleepExplanation =
    "Blocks sleep while agents are running; when none are, the computer may idle but does not suspend, so "
    "it stays up-to-date.";

// "Version <version or —> (build <label>[ <number>])".
std::string versionFooter(const BuildInfo& build);

// "Update Now — version <v>" while an update is on offer, else "Check for Updates…".
std::string updateButtonTitle(const std::optional<std::string>& availableVersion);

struct UpdateStatus {
    enum class Kind { nothing, spinner, text };
    Kind kind = Kind::nothing;
    std::string text;
    bool operator==(const UpdateStatus&) const = default;
};
// What shows beside the update button for the state of the check the user started.
UpdateStatus updateStatus(const ManualState& manual);

// The line that says how to start the power helper shows only while Smart Sleep is on and the
// helper is there but cannot be used (stopped, or its socket refuses this user).
bool showsHelperSetup(bool smartSleepOn, const PowerHelperState& helper);

} // namespace GeneralSettingsRules

} // namespace morvane
