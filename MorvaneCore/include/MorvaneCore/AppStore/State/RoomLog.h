#pragma once

// The relay's log of this computer's relay room, as the mesh diagnostics report reads it
// (MeshDiagnostics::RoomLog). Only ever decoded: the store never writes one.

#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane::app_store {

struct RoomLogEntry {
    double at = 0; // milliseconds since 1970-01-01 00:00:00 UTC
    std::string ev;
};
BOOST_DESCRIBE_STRUCT(RoomLogEntry, (), (at, ev))

struct RoomLog {
    using Entry = RoomLogEntry;
    std::vector<Entry> events; // in the order the relay sent them
};
BOOST_DESCRIBE_STRUCT(RoomLog, (), (events))

} // namespace morvane::app_store
