#pragma once

// The credentials a host hands a connected device for reaching it through the cloud relay.

#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct WireRelayMembership {
    std::string roomID;             // the host identifier derived from the host's static public key
    std::string token;              // minted by the relay service for this device
    std::optional<std::string> url; // absolute base URL; absent: the default relay service
    // When the token expires, in seconds since 1970 (not the reference date the coder's dates
    // use), as the relay service reported it.
    std::optional<double> exp;
};
BOOST_DESCRIBE_STRUCT(WireRelayMembership, (), (roomID, token, url, exp))

} // namespace morvane
