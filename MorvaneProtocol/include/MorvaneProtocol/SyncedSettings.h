#pragma once

// The host settings that connected devices mirror and may change.

#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct SyncedSettings {
    // Where the host keeps `resolveApprovalsViaCloud` in its user defaults.
    static constexpr std::string_view resolveApprovalsViaCloudKey = "morvane.resolveApprovalsViaCloud";

    bool resolveApprovalsViaCloud = false;

    static constexpr SyncedSettings defaults() { return SyncedSettings{}; }

    // A host older than the flag sends an empty map; that is the flag off.
    static constexpr FieldRule fieldRule(std::string_view) { return FieldRule::defaultWhenMissing; }

    bool operator==(const SyncedSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(SyncedSettings, (), (resolveApprovalsViaCloud))

} // namespace morvane
