#pragma once

// The records with which a host streams one chat to a device that follows it: the snapshot sent
// when the device subscribes, the event batches that follow, and the notice that the chat's
// transcript was rewound; beside them the strategy a device asks an integration to use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

// What the owning Mac sends a device that starts following one of its chats: the chat's row,
// its latest events, the approvals waiting for a decision, the position the stream goes on
// from, and the summary lines of its tool-call blocks.
struct SessionSnapshot {
    // The most events a snapshot carries when the follower holds none.
    static constexpr std::size_t recentEventLimit = 200;

    wire::SessionSummary summary;
    std::vector<AgentEvent> recentEvents;          // in the owner's order, with the owner's numbers
    std::vector<ApprovalRequest> pendingApprovals; // oldest first
    std::uint64_t cursor = 0;                      // the newest `seq` the host holds for the chat
    std::vector<ToolSummaryLine> toolSummaries;    // only for the chat open in the host's window

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "toolSummaries" ? FieldRule::omitWhenEmpty : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(SessionSnapshot, (), (summary, recentEvents, pendingApprovals, cursor, toolSummaries))

// The events a snapshot carries and the cursor it names, from the chat's history in memory (in
// sequence order): without `sinceSeq` the last `recentEventLimit` events, with it every event
// after it. The cursor is the last event of the whole history, or the session's `lastSeq` when
// the history is empty.
struct SnapshotStream {
    std::vector<AgentEvent> recentEvents;
    std::uint64_t cursor = 0;
};
SnapshotStream snapshotStream(const std::vector<AgentEvent>& history, std::optional<std::uint64_t> sinceSeq,
                              std::uint64_t lastSeq);

// New events of one chat, in sequence order.
struct EventBatch {
    SessionID sessionID;
    std::vector<AgentEvent> events;
};
BOOST_DESCRIBE_STRUCT(EventBatch, (), (sessionID, events))

// A chat's transcript was rewound: every event after `throughSeq` is gone.
struct TranscriptReverted {
    SessionID sessionID;
    std::uint64_t throughSeq = 0;
    std::optional<std::uint64_t> revertEpoch; // the epoch after the rewind; a Mac host always sends it
};
BOOST_DESCRIBE_STRUCT(TranscriptReverted, (), (sessionID, throughSeq, revertEpoch))

// The integration strategy a device asks the host to use for a chat's branch.
MORVANE_ENUM(IntegrationMode, merge, squash, rebase)

} // namespace morvane
