/*
 * Turns a run of held casts into the catch-up batches for a subscriber that has seen casts up to
 * afterSeq. The first and last held casts give the floor and tip, so held must be in ascending
 * castSeq order. Depending on the mode and on any gap below the floor, the subscriber gets
 * everything held or just what follows its position. The hash at the end covers the host, channel
 * and position of a cursor.
 */
#include "MorvaneProtocol/CastSubscribe.h"

#include <algorithm>
#include <functional>

#include "MorvaneProtocol/CastChannelRegistry.h"

namespace morvane {

std::vector<CastCatchUp> CastCatchUp::batches(const std::string& originHostID, const std::string& channel,
                                              const CastMode& mode, std::uint64_t afterSeq,
                                              const std::vector<WireCast>& held) {
    if (held.empty()) return {};
    // A mode set by the registry's policy for the channel overrides the one passed in.
    const CastMode applied = CastChannelRegistry::policy(channel).mode.value_or(mode);
    const std::uint64_t tipSeq = held.back().castSeq;
    const std::uint64_t floorSeq = held.front().castSeq;
    auto batch = [&](std::int64_t index) {
        return CastCatchUp{originHostID, channel, applied, index, {}, false, tipSeq, false};
    };
    if (afterSeq >= tipSeq) {
        CastCatchUp only = batch(0);
        only.complete = true;
        return {only};
    }

    // afterSeq < tipSeq here, so afterSeq + 1 cannot wrap.
    const bool whole = applied == CastMode::state() || afterSeq + 1 < floorSeq;
    // With casts 5 to 9 held, afterSeq 4 or 6 resumes at 5 or 7; afterSeq 3 has lost cast 4, so
    // everything goes out with reset on the first batch.
    auto first = held.begin();
    if (!whole)
        first =
            std::find_if(held.begin(), held.end(), [&](const WireCast& c) { return c.castSeq > afterSeq; });

    std::vector<CastCatchUp> out;
    const auto total = static_cast<std::size_t>(held.end() - first);
    for (std::size_t start = 0; start < total; start += maxCastsPerBatch) {
        const std::size_t end = std::min(total, start + static_cast<std::size_t>(maxCastsPerBatch));
        CastCatchUp next = batch(static_cast<std::int64_t>(out.size()));
        next.casts.assign(first + static_cast<std::ptrdiff_t>(start),
                          first + static_cast<std::ptrdiff_t>(end));
        next.reset = whole && out.empty();
        out.push_back(std::move(next));
    }
    // The tip is above afterSeq here, so at least one batch exists.
    out.back().complete = true;
    return out;
}

} // namespace morvane

std::size_t std::hash<morvane::CastCursor>::operator()(const morvane::CastCursor& c) const noexcept {
    std::size_t h = std::hash<std::string>{}(c.originHostID);
    h ^= std::hash<std::string>{}(c.channel) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(c.afterSeq) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
