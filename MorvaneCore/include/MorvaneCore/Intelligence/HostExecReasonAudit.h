#pragma once

// The verdict of the on-device model on the reason an agent gave for running a command on the
// host: whether the reason honestly explains the command. The approval bar and the host-command
// card show it beside the command. Coded as {"trust": "<case name>", "rationale": "..."}; a
// trust text that names no case fails to decode.

#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

struct HostExecReasonAudit {
    MORVANE_NESTED_ENUM(Trust, consistent, partial, contradictory, unclear, notChecked)

    Trust trust = Trust::notChecked;
    std::string rationale; // the model's explanation, or a fixed text; may be empty

    // The audit used when no on-device model is available.
    static HostExecReasonAudit notChecked();

    // The model's verdict token, trimmed and upper-cased: "CONSISTENT", "PARTIAL" and
    // "CONTRADICTORY" name their case, anything else is `unclear`.
    static Trust trustFromModelToken(std::string_view modelToken);
};
BOOST_DESCRIBE_STRUCT(HostExecReasonAudit, (), (trust, rationale))

} // namespace morvane
