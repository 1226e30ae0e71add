#pragma once

// What holds the machine awake for the daemon. The coordinator only asks whether sleep is held
// off now and to hold it off or let it go; which facility does it stays behind this.

#include <optional>
#include <string>
#include <variant>

#include "MorvanePowerProtocol/PowerHelperProtocol.h"

namespace morvane::powerhelper {

using MorvanePowerHelperProtocol::RemoteError;

class SleepControl {
public:
    virtual ~SleepControl() = default;

    // Whether system sleep is disabled now, or the error that kept it from being read.
    virtual std::variant<bool, RemoteError> readDisabled() = 0;
    // Disables (true) or enables (false) system sleep; nothing on success.
    virtual std::optional<RemoteError> setDisabled(bool disabled) = 0;
};

} // namespace morvane::powerhelper
