#include "MorvaneProtocol/ActivityFeedItem.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {

std::string ActivityFeedItem::id() const {
    return originHostID + "#" + std::to_string(castSeq);
}

std::optional<ActivityFeedItem> ActivityFeedItem::item(const WireCast& cast) {
    if (cast.channel != FeedEvent::channel || cast.typeID != FeedEvent::typeID) return std::nullopt;
    // A payload that does not read is some other writer's fault; the feed goes on without it.
    try {
        FeedEvent event = CBORDecoder().decode<FeedEvent>(cast.payload);
        return ActivityFeedItem{cast.originHostID, cast.castSeq, std::move(event)};
    } catch (const CBORParseError&) {
        return std::nullopt;
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

std::vector<ActivityFeedItem> ActivityFeedItem::merged(const std::vector<ActivityFeedItem>& existing,
                                                       const std::vector<WireCast>& casts, std::int64_t cap) {
    std::vector<std::string> ids;
    ids.reserve(existing.size() + casts.size());
    for (const auto& held : existing)
        ids.push_back(held.id());
    // Views through the ids, which stay put: `ids` never grows past what was reserved.
    std::unordered_set<std::string_view> taken(ids.begin(), ids.end());

    std::vector<ActivityFeedItem> fresh;
    for (const WireCast& cast : casts) {
        std::optional<ActivityFeedItem> next = item(cast);
        if (!next) continue;
        ids.push_back(next->id());
        // One batch may repeat a cast too; views tell entries apart by id, so the first one wins.
        if (!taken.insert(ids.back()).second) {
            ids.pop_back();
            continue;
        }
        fresh.push_back(std::move(*next));
    }
    if (fresh.empty()) return existing;

    auto itemAt = [&](std::size_t i) -> const ActivityFeedItem& {
        return i < existing.size() ? existing[i] : fresh[i - existing.size()];
    };
    std::vector<std::size_t> order(ids.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Date atA = itemAt(a).event.at;
        const Date atB = itemAt(b).event.at;
        if (atA < atB) return true;
        if (atB < atA) return false;
        return ids[a] < ids[b]; // bytewise on UTF-8 is code point order
    });

    const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(cap, 0)));
    std::vector<ActivityFeedItem> out;
    out.reserve(keep);
    for (std::size_t i = order.size() - keep; i < order.size(); ++i)
        out.push_back(itemAt(order[i]));
    return out;
}

} // namespace morvane
