#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

// The casts this computer published and those it received from the mesh, kept for peers that
// catch up. A metadata store offers it beside SessionMetadataStore; the engine keeps casts only
// where its store does. Each write runs as one transaction and compacts what it touched by the
// channel's policy (CastChannelRegistry): a state channel keeps the latest cast of each key, a
// stream channel an origin's latest sequence numbers, received not too long ago. Every
// operation blocks for its transaction and may throw the database's error (SQLiteError); a
// failed write stores nothing. Safe to call from any thread: writes are serialised, so two
// publishes on one origin and channel always get consecutive numbers.
class CastPersisting {
public:
    virtual ~CastPersisting() = default;

    // Stores a new cast numbered one above the highest the store holds for the origin and
    // channel (1 when it holds none) and returns it.
    virtual WireCast publishCast(const std::string& origin, const std::string& channel, const CastMode& mode,
                                 const std::optional<std::string>& key, const std::string& typeID,
                                 const std::vector<std::uint8_t>& payload, bool deleted, Date sentAt) = 0;
    // Stores the casts it does not hold yet (by origin, channel and number; a held one is kept
    // as it is) and returns those, in the given order, as given.
    virtual std::vector<WireCast> ingestCasts(const std::vector<WireCast>& casts) = 0;
    // What is held of the origin and channel becomes the given casts of that origin and
    // channel; the others in the list are skipped. Nothing is compacted.
    virtual void replaceCasts(const std::string& origin, const std::string& channel,
                              const std::vector<WireCast>& casts) = 0;
    // One tip per origin and channel held, in no particular order.
    virtual std::vector<CastTip> castTips() = 0;
    // The casts of the origin and channel numbered above afterSeq, lowest first.
    virtual std::vector<WireCast> castsAfter(const std::string& origin, const std::string& channel,
                                             std::uint64_t afterSeq) = 0;
    // Every cast held of the origin and channel (numbered from 1), lowest first.
    virtual std::vector<WireCast> castStateSnapshot(const std::string& origin,
                                                    const std::string& channel) = 0;
    // Forgets the origin on every channel.
    virtual void removeCasts(const std::string& origin) = 0;
};

} // namespace morvane
