#pragma once

// What the metadata store holds of one origin's casts on one channel: where a peer catching up
// stands against it.

#include <cstdint>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

struct CastTip {
    std::string originHostID;
    std::string channel;
    // The lower mode text when the channel holds casts of both, so "state" over "stream".
    CastMode mode;
    std::uint64_t tipSeq = 0;   // the highest sequence number held
    std::uint64_t floorSeq = 0; // the lowest held
};
BOOST_DESCRIBE_STRUCT(CastTip, (), (originHostID, channel, mode, tipSeq, floorSeq))

} // namespace morvane
