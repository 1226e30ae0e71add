#pragma once

// One cast: a value a device publishes on a named channel of the mesh, which every other device
// that may see the channel ends up holding. Its origin, channel and sequence number identify it on
// every device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

// How receivers keep a channel's casts. Any text is a mode and is kept unchanged; only "state"
// is told apart, every other mode behaves as a stream.
class CastMode : public Identifier<CastMode> {
public:
    using Identifier::Identifier;
    // Current values by key: a newer cast replaces the older one with the same key.
    static CastMode state() { return CastMode("state"); }
    // An append-only log, trimmed by retention.
    static CastMode stream() { return CastMode("stream"); }
};

// Coded as a map keyed by the field names. "key" is written only when present; "deleted" is
// always written and reads false when missing or null.
struct WireCast {
    std::string originHostID; // host identifier of the publishing device
    std::string channel;
    std::uint64_t castSeq = 0; // from 1, per origin and channel
    CastMode mode;
    std::optional<std::string> key;    // the value a state cast sets or deletes
    std::string typeID;                // tag of the payload's type
    std::vector<std::uint8_t> payload; // the payload's CBOR encoding
    bool deleted = false;              // a tombstone of `key`
    Date sentAt;                       // by the origin's clock

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "deleted" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(WireCast, (),
                      (originHostID, channel, castSeq, mode, key, typeID, payload, deleted, sentAt))

} // namespace morvane
