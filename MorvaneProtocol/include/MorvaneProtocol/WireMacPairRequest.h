#pragma once

// Another Mac asking this host to pair, shown to the user on every controlling device so that
// it can be approved or declined from any of them.

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct WireMacPairRequest {
    std::string deviceID; // the Mac that asks
    std::string label;    // its display name
};
BOOST_DESCRIBE_STRUCT(WireMacPairRequest, (), (deviceID, label))

} // namespace morvane
