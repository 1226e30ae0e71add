#pragma once

// The anonymous install heartbeat: what a daily report says about an installation in use, and
// nothing more. One JSON object of eight text fields, all always present, written in this order.

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct Heartbeat {
    std::string installId;
    std::string platform;
    std::string osVersion;
    std::string channel;
    std::string appVersion;
    std::string build;
    std::string arch;
    std::string locale;

    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
BOOST_DESCRIBE_STRUCT(Heartbeat, (),
                      (installId, platform, osVersion, channel, appVersion, build, arch, locale))

} // namespace morvane
