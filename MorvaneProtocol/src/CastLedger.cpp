/*
 * Keeps received casts in one list per origin and channel, sorted by ascending castSeq with no
 * number twice. apply inserts casts one at a time and trims the list after each insertion;
 * catch-up batches go through it too. Trimming and cursors rely on that order, so code that
 * changes a list must keep it.
 */
#include "MorvaneProtocol/CastLedger.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "MorvaneProtocol/CastChannelRegistry.h"

namespace morvane {

namespace {

// The whole list of one origin and channel, trimmed as the channel's policy says, or as the
// inserted cast's own mode says where the policy names none.
std::vector<WireCast> compactedCasts(std::vector<WireCast> list, const std::string& channel,
                                     const CastMode& mode) {
    const CastChannelPolicy policy = CastChannelRegistry::policy(channel);
    const CastMode effective = policy.mode.value_or(mode);
    if (effective == CastMode::state()) {
        std::map<std::string, WireCast> byKey;
        // The list ascends by castSeq, so overwriting leaves the newest cast for each key: 1(a),
        // 2(b), 3(a) ends as 2(b), 3(a). Casts without a key share the empty one, and maxEvents
        // plays no part in this mode.
        for (WireCast& cast : list) {
            std::string key = cast.key.value_or(std::string());
            byKey.insert_or_assign(std::move(key), std::move(cast));
        }
        std::vector<WireCast> out;
        out.reserve(byKey.size());
        for (auto& [key, cast] : byKey)
            out.push_back(std::move(cast));
        // The map iterates by key, so the castSeq order has to be restored.
        std::sort(out.begin(), out.end(),
                  [](const WireCast& a, const WireCast& b) { return a.castSeq < b.castSeq; });
        return out;
    }
    // A negative limit counts as zero, which empties the list.
    const std::int64_t keep = std::max<std::int64_t>(policy.maxEvents, 0);
    if (keep < static_cast<std::int64_t>(list.size()))
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
    return list;
}

} // namespace

std::vector<WireCast> CastLedger::apply(const std::vector<WireCast>& casts) {
    std::vector<WireCast> accepted;
    for (const WireCast& cast : casts) {
        std::vector<WireCast>& list = held_[Key(cast.originHostID, cast.channel)];
        const bool duplicate = std::any_of(list.begin(), list.end(),
                                           [&](const WireCast& c) { return c.castSeq == cast.castSeq; });
        if (duplicate) continue;
        auto at = std::find_if(list.begin(), list.end(),
                               [&](const WireCast& c) { return c.castSeq > cast.castSeq; });
        list.insert(at, cast);
        list = compactedCasts(std::move(list), cast.channel, cast.mode);
        // Reported even if trimming has just removed it, as happens to a cast older than
        // everything a full stream keeps.
        accepted.push_back(cast);
    }
    // Lookups of duplicates may have left empty lists behind; they name nothing held.
    std::erase_if(held_, [](const auto& entry) { return entry.second.empty(); });
    return accepted;
}

// A reset drops the held list first, so casts with numbers already held are taken again instead of
// being skipped as duplicates.
std::vector<WireCast> CastLedger::applyCatchUp(const CastCatchUp& batch) {
    if (batch.reset) held_.erase(Key(batch.originHostID, batch.channel));
    return apply(batch.casts);
}

// The last cast of a list has its highest castSeq; deleted casts count here too.
std::vector<CastCursor> CastLedger::cursors() const {
    std::vector<CastCursor> out;
    for (const auto& [key, list] : held_)
        if (!list.empty()) out.push_back(CastCursor{key.first, key.second, list.back().castSeq});
    return out;
}

std::vector<WireCast> CastLedger::casts(const std::string& channel) const {
    std::vector<WireCast> out;
    for (const auto& [key, list] : held_) {
        if (key.second != channel) continue;
        for (const WireCast& cast : list)
            if (!cast.deleted) out.push_back(cast);
    }
    // Equal sentAt values are settled by origin and then castSeq, which makes the order definite.
    std::sort(out.begin(), out.end(), [](const WireCast& a, const WireCast& b) {
        return std::tie(a.sentAt, a.originHostID, a.castSeq) < std::tie(b.sentAt, b.originHostID, b.castSeq);
    });
    return out;
}

// casts sorts by sentAt, so the latest cast for a key wins across origins; deleted and keyless
// casts are left out.
std::map<std::string, WireCast> CastLedger::stateValues(const std::string& channel) const {
    std::map<std::string, WireCast> out;
    for (WireCast& cast : casts(channel)) {
        if (!cast.key) continue;
        std::string key = *cast.key;
        out.insert_or_assign(std::move(key), std::move(cast));
    }
    return out;
}

std::vector<WireCast> CastLedger::allCasts() const {
    std::vector<WireCast> out;
    for (const auto& [key, list] : held_)
        out.insert(out.end(), list.begin(), list.end());
    return out;
}

void CastLedger::removeOrigin(const std::string& origin) {
    std::erase_if(held_, [&](const auto& entry) { return entry.first.first == origin; });
}

bool operator==(const CastLedger& a, const CastLedger& b) {
    return a.held_ == b.held_;
}

} // namespace morvane
