#pragma once

// The failures of a call to the power helper, each with the sentence the settings window shows.

#include <optional>
#include <string>

#include "MorvanePowerProtocol/PowerHelperProtocol.h"

namespace morvane {

// What to do when the power helper is not running: enable and start its user socket unit.
std::string powerHelperSetupInstruction();

class PowerHelperError {
public:
    enum class Kind { connection, remote, unavailable };

    // The helper could not be reached, or the connection broke before it answered.
    static PowerHelperError connection(std::string text) { return {Kind::connection, std::move(text), {}}; }
    // The helper answered with an error of its own.
    static PowerHelperError remote(MorvanePowerHelperProtocol::RemoteError error) {
        return {Kind::remote, {}, std::move(error)};
    }
    static PowerHelperError unavailable() { return {Kind::unavailable, {}, {}}; }

    Kind kind() const { return kind_; }
    // The payload of `connection`.
    const std::string& connectionText() const { return text_; }
    // The payload of `remote`.
    const std::optional<MorvanePowerHelperProtocol::RemoteError>& remoteError() const { return remote_; }

    // "Could not connect to Morvane's power helper: " and the payload for `connection`, the
    // helper's own description for `remote`, the setup instruction for `unavailable`.
    std::string errorDescription() const;

    bool operator==(const PowerHelperError&) const = default;

private:
    PowerHelperError(Kind kind, std::string text,
                     std::optional<MorvanePowerHelperProtocol::RemoteError> remote)
        : kind_(kind), text_(std::move(text)), remote_(std::move(remote)) {}

    Kind kind_;
    std::string text_;
    std::optional<MorvanePowerHelperProtocol::RemoteError> remote_;
};

} // namespace morvane
