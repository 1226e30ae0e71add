#pragma once

// A device's holdings of casts in memory: per origin and channel, the casts received so far in
// sequence order, trimmed by the channel's policy. It takes in live and catch-up batches, drops
// copies it holds already, gives the cursors of the next subscription, and answers the two reads
// the channels' features need. A plain value: copies are independent, and an owner that shares
// one between threads serialises the calls itself.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

class CastLedger {
public:
    CastLedger() = default;
    explicit CastLedger(const std::vector<WireCast>& casts) { apply(casts); }

    // Applies the casts in turn and returns those accepted, in input order: every cast whose
    // origin, channel and sequence number is not held yet, even one the channel's trimming
    // drops again at once. A held sequence number is a duplicate whatever else differs.
    std::vector<WireCast> apply(const std::vector<WireCast>& casts);
    // A reset batch first forgets its own origin and channel; each cast is then filed under its
    // own origin and channel, whatever the batch names.
    std::vector<WireCast> applyCatchUp(const CastCatchUp& batch);

    // One cursor per origin and channel held, at its highest sequence number.
    std::vector<CastCursor> cursors() const;
    // The channel's casts that are not deletions, from every origin, by send time, then origin,
    // then sequence number.
    std::vector<WireCast> casts(const std::string& channel) const;
    // The current value of each key of the channel: the last of `casts(channel)` under it.
    // Deletions are left out before, so a deletion does not hide an older value still held.
    std::map<std::string, WireCast> stateValues(const std::string& channel) const;
    std::vector<WireCast> allCasts() const;
    void removeOrigin(const std::string& origin);

    friend bool operator==(const CastLedger& a, const CastLedger& b);

private:
    using Key = std::pair<std::string, std::string>; // origin, channel
    std::map<Key, std::vector<WireCast>> held_;
};

} // namespace morvane
