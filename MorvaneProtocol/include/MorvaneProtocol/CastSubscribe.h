#pragma once

// The subscription side of casts: where a subscriber stands, what it asks a host for, and the
// batches a host answers with, caught up per origin and channel and then live.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace CastFormat {
// The version of the cast messages this side speaks; a host ignores a subscription above its own.
inline constexpr std::int64_t version = 1;
} // namespace CastFormat

// What a subscriber holds of one origin and channel: the host sends only casts after `afterSeq`
// (0 asks for everything). All three keys are required.
struct CastCursor {
    std::string originHostID;
    std::string channel;
    std::uint64_t afterSeq = 0;
};
BOOST_DESCRIBE_STRUCT(CastCursor, (), (originHostID, channel, afterSeq))

// A subscription. Missing or null "cursors" read as none and a missing "formatVersion" as 1, so
// a bare map subscribes to everything from the start.
struct CastSubscribe {
    std::optional<std::vector<std::string>> channels; // absent: every channel; empty: none
    std::vector<CastCursor> cursors;                  // an origin and channel without one starts at 0
    std::int64_t formatVersion = CastFormat::version;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "channels" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(CastSubscribe, (), (channels, cursors, formatVersion))

// One batch of the catch-up of one origin and channel. Every key is written; all but "reset"
// are required, and a missing "reset" reads false.
struct CastCatchUp {
    static constexpr std::int64_t maxCastsPerBatch = 200;

    std::string originHostID;
    std::string channel;
    CastMode mode;               // the mode the host applied when it cut the catch-up
    std::int64_t batchIndex = 0; // from 0
    std::vector<WireCast> casts; // ascending `castSeq`
    bool complete = false;       // on the last batch only
    std::uint64_t tipSeq = 0;    // the host's highest held `castSeq` when it cut; the same on every batch
    bool reset = false;          // drop what is held of this origin and channel first; batch 0 only

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "reset" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }

    // The batches a host sends a subscriber standing at `afterSeq`, from `held`: every cast the
    // host holds of that origin and channel in ascending `castSeq`, `mode` the mode recorded
    // with them. The channel's policy mode, when it names one, wins over `mode`. A subscriber
    // at or past the tip gets one empty complete batch; a state channel, or a stream whose
    // oldest held cast is past what the subscriber missed, is sent whole with `reset`; any
    // other stream sends what follows `afterSeq`. Empty when nothing is held.
    static std::vector<CastCatchUp> batches(const std::string& originHostID, const std::string& channel,
                                            const CastMode& mode, std::uint64_t afterSeq,
                                            const std::vector<WireCast>& held);
};
BOOST_DESCRIBE_STRUCT(CastCatchUp, (),
                      (originHostID, channel, mode, batchIndex, casts, complete, tipSeq, reset))

// Live casts pushed to a subscriber.
struct CastBatch {
    std::vector<WireCast> casts;
};
BOOST_DESCRIBE_STRUCT(CastBatch, (), (casts))

} // namespace morvane

template <> struct std::hash<morvane::CastCursor> {
    std::size_t operator()(const morvane::CastCursor& c) const noexcept;
};
