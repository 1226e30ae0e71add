#pragma once

// The optional services a host announces when a client connects to it.

#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct WireCapabilities {
    // The host answers replicated-history fetches and file-lock requests.
    bool canServeDaveva = false;
    // The host can sign one of its agent tools in on the client's behalf.
    bool canBrokerAgentLogin = false;

    static constexpr FieldRule fieldRule(std::string_view) { return FieldRule::defaultWhenMissing; }
};
BOOST_DESCRIBE_STRUCT(WireCapabilities, (), (canServeDaveva, canBrokerAgentLogin))

} // namespace morvane
