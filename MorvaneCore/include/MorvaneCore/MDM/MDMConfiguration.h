#pragma once

// The identity of one embedded MDM server as its guests see it: where they reach it, the push
// topic that binds an enrolled device to it, and the names its profiles and device identity
// carry. One per VM base, made once and never changed; stored as "config" in the MDM state file.

#include <cstdint>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct MDMConfiguration {
    static constexpr std::string_view topicPrefix = "com.apple.mgmt.External.";

    std::string serverDNSName; // inserted into the URLs unchanged
    std::int64_t port = 0;
    std::string topic; // topicPrefix + a lower-case UUID
    std::string organization;
    std::string deviceName;

    // `topic` is topicPrefix + topicUUID in lower case; the caller draws the UUID.
    static MDMConfiguration generate(std::string serverDNSName, std::int64_t port, std::string organization,
                                     std::string deviceName, std::string_view topicUUID);

    // "https://" + serverDNSName + ":" + port; the same + "/server"; the same + "/checkin".
    std::string baseURL() const;
    std::string serverURL() const;
    std::string checkInURL() const;

    friend bool operator==(const MDMConfiguration&, const MDMConfiguration&) = default;
};
BOOST_DESCRIBE_STRUCT(MDMConfiguration, (), (serverDNSName, port, topic, organization, deviceName))

} // namespace morvane
