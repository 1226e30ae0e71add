#pragma once

// One entry of a device's activity feed: a feed event with the cast that brought it. It stays on
// the device and has no wire form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

struct ActivityFeedItem {
    std::string originHostID; // the cast's origin
    std::uint64_t castSeq = 0;
    FeedEvent event;

    // What tells entries apart: the origin, "#" and the sequence number in decimal ("a1b2#17").
    std::string id() const;

    // The entry a cast gives: nothing unless it is on channel "activity" with the feed event's
    // type and its payload is exactly one CBOR item that reads as a feed event. Whether the cast
    // is a tombstone does not matter.
    static std::optional<ActivityFeedItem> item(const WireCast& cast);

    // `existing` (oldest first) with the entries of `casts` that it does not hold yet, by id: a
    // cast already in the feed is never taken twice, even with another payload, and casts that
    // give no entry are skipped. Without a new entry the list comes back exactly as given;
    // otherwise sorted stably by event time, equal times by id (code point order), and cut to
    // the newest `cap` entries. `cap` must not be negative.
    static std::vector<ActivityFeedItem> merged(const std::vector<ActivityFeedItem>& existing,
                                                const std::vector<WireCast>& casts, std::int64_t cap);
};
BOOST_DESCRIBE_STRUCT(ActivityFeedItem, (), (originHostID, castSeq, event))

} // namespace morvane
