/*
 * Turns plain values into the wording and yes-or-no answers of the General pane. The functions
 * keep no state and touch no widget, so the pane can call them again on each redraw.
 */
#include "Settings/GeneralSettingsRules.h"

#include <cmath>

#include "MorvaneAppRules/BuildInfo.h"

namespace morvane::GeneralSettingsRules {

std::string versionFooter(const BuildInfo& build) {
    std::string joined = build.buildLabel;
    // Label abc with number 42 gives "(build abc 42)"; without a number it is "(build abc)".
    if (build.buildNumber) joined += " " + *build.buildNumber;
    return "Version " + build.version.value_or("\u2014") + " (build " + joined + ")";
}

std::string updateButtonTitle(const std::optional<std::string>& availableVersion) {
    // An empty version string counts as no offer, so the title never ends in a bare "version".
    if (availableVersion && !availableVersion->empty())
        return "Update Now \u2014 version " + *availableVersion;
    return "Check for Updates\u2026";
}

UpdateStatus updateStatus(const ManualState& manual) {
    using Kind = UpdateStatus::Kind;
    switch (manual.kind) {
    case ManualState::Case::idle:
    case ManualState::Case::found:
        return {};
    case ManualState::Case::checking:
        return {Kind::spinner, {}};
    case ManualState::Case::upToDate:
        return {Kind::text, "You're up to date"};
    case ManualState::Case::downloading:
        // Written as a negation so that NaN also lands here, as lround has no usable result for
        // it. A fraction of 0.426 gives 43%.
        if (!(manual.fraction > 0)) return {Kind::text, "Updating\u2026"};
        return {Kind::text, "Updating\u2026 " + std::to_string(std::lround(manual.fraction * 100)) + "%"};
    case ManualState::Case::error:
        return {Kind::text, manual.text};
    }
    return {};
}

bool showsHelperSetup(bool smartSleepOn, const PowerHelperState& helper) {
    if (!smartSleepOn) return false;
    return helper.kind == PowerHelperState::Kind::notRegistered ||
           helper.kind == PowerHelperState::Kind::requiresApproval;
}

} // namespace morvane::GeneralSettingsRules
