/*
 * Builds the sentence shown for each kind of failure; the setup instruction also serves
 * SleepBlocker directly, when its probe finds no usable helper.
 */
#include "Power/PowerHelperError.h"

#include "MorvanePowerProtocol/PowerHelperConstants.h"

namespace morvane {

std::string powerHelperSetupInstruction() {
    return "In a terminal, run \"systemctl --user enable --now " +
           MorvanePowerHelperConstants::serviceName() + ".socket\", then switch back to Morvane.";
}

std::string PowerHelperError::errorDescription() const {
    switch (kind_) {
    case Kind::connection:
        return "Could not connect to Morvane's power helper: " + text_;
    case Kind::remote:
        return remote_ ? remote_->description : std::string();
    case Kind::unavailable:
        return powerHelperSetupInstruction();
    }
    // Each Kind returns above; this only gives the function a value on its last path.
    return {};
}

} // namespace morvane
