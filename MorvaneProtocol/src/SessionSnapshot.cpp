#include "MorvaneProtocol/SessionSnapshot.h"

#include <algorithm>

namespace morvane {

SnapshotStream snapshotStream(const std::vector<AgentEvent>& history, std::optional<std::uint64_t> sinceSeq,
                              std::uint64_t lastSeq) {
    SnapshotStream out;
    out.cursor = history.empty() ? lastSeq : history.back().seq;
    if (sinceSeq) {
        // The follower holds everything up to sinceSeq and wants all the rest, however much.
        std::copy_if(history.begin(), history.end(), std::back_inserter(out.recentEvents),
                     [&](const AgentEvent& e) { return e.seq > *sinceSeq; });
    } else {
        const std::size_t keep = std::min(history.size(), SessionSnapshot::recentEventLimit);
        out.recentEvents.assign(history.end() - static_cast<std::ptrdiff_t>(keep), history.end());
    }
    return out;
}

} // namespace morvane
