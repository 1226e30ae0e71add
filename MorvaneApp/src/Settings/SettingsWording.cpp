/*
 * Picks the wording by a switch on the state's kind; the failure reason is read for the failed
 * kind alone.
 */
#include "Settings/SettingsWording.h"

namespace morvane {

std::string powerHelperStateText(const PowerHelperState& state) {
    std::string text = "Power helper: ";
    switch (state.kind) {
    case PowerHelperState::Kind::notRegistered:
        return text + "not registered";
    case PowerHelperState::Kind::requiresApproval:
        return text + "waiting for your approval";
    case PowerHelperState::Kind::enabled:
        return text + "enabled";
    case PowerHelperState::Kind::notFound:
        return text + "not installed";
    case PowerHelperState::Kind::failed:
        // With the reason "timeout" this gives "Power helper: failed: timeout"; with an empty
        // reason the colon is dropped too.
        return text + "failed" + (state.failure.empty() ? "" : ": " + state.failure);
    }
    // Reached only by a value outside the listed kinds, which leaves the bare prefix.
    return text;
}

} // namespace morvane
