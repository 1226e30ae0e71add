#pragma once

// The benchmarks' transcript as the open chat shows it: the corpus's turns projected into
// transcript items, with resolved sign-in artefacts hidden, cut to `count` items.

#include <cstddef>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "TranscriptBenchCorpus.h"

namespace morvane::benchcorpus {

inline std::vector<TranscriptItem> projectedItems(std::size_t count) {
    constexpr std::string_view root = "/work/project";
    std::vector<AgentEvent> oneTurn;
    addTurn(oneTurn, 0);
    const std::size_t perTurn = TranscriptProjection::items(shareEvents(oneTurn), root).items.size();
    std::vector<AgentEvent> events;
    for (std::size_t turn = 0; turn * perTurn < count + perTurn; ++turn)
        addTurn(events, int(turn));
    std::vector<TranscriptItem> items = TranscriptDisplay::hidingResolvedAuthArtifacts(
        TranscriptProjection::items(shareEvents(std::move(events)), root).items);
    if (items.size() > count) items.erase(items.begin() + std::ptrdiff_t(count), items.end());
    return items;
}

} // namespace morvane::benchcorpus
