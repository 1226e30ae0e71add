#pragma once

// The host settings that connected devices mirror and may change.

#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct SyncedSettings {
    // Where the host keeps `resolveApprovalsViaCloud` in its user defaults.
    static constexpr std::string_view resolveApprovalsViaCloudKey = "morvane.resolveApprovalsViaCloud";

    bool resolveApprovalsViaCloud = false;
};
BOOST_DESCRIBE_STRUCT(SyncedSettings, (), (resolveApprovalsViaCloud))

} // namespace morvane
