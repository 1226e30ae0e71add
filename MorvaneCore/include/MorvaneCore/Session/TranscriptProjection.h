#pragma once

// Turning a chat's events into its display rows. Streamed chunks of one message become one row,
// a tool call's start, completion and result one card, consecutive tool calls one group, a
// sub-agent's work nests under the call that spawned it, diagnostic rows move behind the group
// they interrupt, lock notes fold onto the calls that edited the files, and thinking-token
// reports become one updating count.
//
// Every operation is a pure function of its arguments: no clock, no input or output, no state
// kept between calls; any thread may call any of them at any time. Rows share the events'
// payloads (see TranscriptItem.h), so the events may be dropped once projected.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "MorvaneCore/Session/LockNoteFolding.h"
#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane {

// The projection of one stretch of a transcript.
struct SegmentFold {
    std::vector<TranscriptItem> items;
    LockLines lockLines;
    // The file edits of the stretch's top-level tool calls, in transcript order: what later
    // stretches receive as prior edits.
    std::vector<PriorEdit> edits;
};

// A tool call or group of a transcript, as the tool summaries count them.
struct SummarizableUnit {
    std::int64_t signature = 0;
    std::vector<std::shared_ptr<const ToolCall>> calls;
    bool allFinished = false;
};

struct ThinkingTokenReport {
    std::int64_t total = 0;
    std::int64_t delta = 0;
};

// Null events in any list are skipped.
struct TranscriptProjection {
    struct ItemsWithLockLines {
        std::vector<TranscriptItem> items;
        LockLines lockLines;
    };

    // The rows of a list, without lock folding.
    static std::vector<TranscriptItem> items(std::span<const SharedAgentEvent> events);
    // The rows of a whole list with its lock notes folded; the root only makes edited paths
    // relative.
    static ItemsWithLockLines items(std::span<const SharedAgentEvent> events,
                                    std::optional<std::string_view> worktreeRoot);
    // The full projection of one contiguous stretch; priorEdits are the edits of the stretches
    // before it.
    static SegmentFold buildSegment(std::span<const SharedAgentEvent> events,
                                    std::optional<std::string_view> worktreeRoot,
                                    const std::vector<PriorEdit>& priorEdits);

    // Folds runs of consecutive tool rows of one spawn class into groups; diagnostic rows inside
    // a run move behind it.
    static std::vector<TranscriptItem> coalesceToolRuns(std::vector<TranscriptItem> items);
    // The key of a group's content: each call's name and canonical input, hashed. Stable within
    // one run of the application only.
    static std::int64_t toolGroupSignature(std::span<const std::shared_ptr<const ToolCall>> calls);
    static std::int64_t toolGroupSignature(std::span<const TranscriptToolEntry> entries);

    // Every top-level tool row and group, unfolded by narration or locks.
    static std::vector<SummarizableUnit> summarizableUnits(std::span<const SharedAgentEvent> events);
    // The groups alone.
    static std::vector<SummarizableUnit> toolGroups(std::span<const SharedAgentEvent> events);

    // The total and delta of a thinking-token report; nothing for any other event.
    static std::optional<ThinkingTokenReport> parseThinkingTokens(const AgentEvent& event);
    // Whether the call spawns a sub-agent whose work nests under it ("Task", "Agent").
    static bool isSubagentSpawn(const ToolCall& call);

    // Sub-agent levels below the top level that are projected; spawn calls at the last keep no
    // children, which also bounds the work on a cyclic parent map.
    static constexpr int maxSubagentDepth = 4;
};

} // namespace morvane
