#include "Power/PowerHelperError.h"

#include "MorvanePowerProtocol/PowerHelperConstants.h"

namespace morvane {

std::string powerHelperSetupInstruction() {
    return "In a terminal, run \"sudo systemctl enable --now " + MorvanePowerHelperConstants::unitName() +
           "\", then switch back to Morvane.";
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
    return {};
}

} // namespace morvane
