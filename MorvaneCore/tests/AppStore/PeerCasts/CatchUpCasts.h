/*
 * Builds numbered casts for one origin and channel, singly or as an unbroken run, and reads the
 * sequence numbers back out of a catch-up batch so that a test can compare by number alone. The
 * run is made with the single-cast builder, so both give the same cast for the same arguments.
 */
#pragma once

// Casts of one origin and channel as a peer's cast store holds them, for the catch-up tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane::testing {

inline WireCast catchUpCast(const std::string& origin, const std::string& channel, std::uint64_t seq,
                            CastMode mode = CastMode::stream(),
                            std::optional<std::string> key = std::nullopt) {
    // The payload is the low byte of the sequence number, so 1 and 257 carry the same byte; the
    // fixed date keeps repeated calls equal.
    return WireCast{.originHostID = origin,
                    .channel = channel,
                    .castSeq = seq,
                    .mode = std::move(mode),
                    .key = std::move(key),
                    .typeID = "test.value.v1",
                    .payload = {static_cast<std::uint8_t>(seq)},
                    .deleted = false,
                    .sentAt = Date::fromReferenceSeconds(800000000)};
}

// Casts `first` to `last` of one origin's stream.
inline std::vector<WireCast> catchUpRun(const std::string& origin, const std::string& channel,
                                        std::uint64_t first, std::uint64_t last,
                                        CastMode mode = CastMode::stream()) {
    std::vector<WireCast> casts;
    // Both ends are included, and a `first` above `last` gives an empty run.
    for (std::uint64_t seq = first; seq <= last; ++seq)
        casts.push_back(catchUpCast(origin, channel, seq, mode));
    return casts;
}

inline std::vector<std::uint64_t> catchUpSeqs(const CastCatchUp& batch) {
    std::vector<std::uint64_t> seqs;
    for (const WireCast& cast : batch.casts)
        seqs.push_back(cast.castSeq);
    return seqs;
}

} // namespace morvane::testing
