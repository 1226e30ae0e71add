#pragma once

// What the store tells every connected device when something changes on this Mac. It is a
// plain value copied into each connection's delivery and never coded itself: each connection
// turns it into the host message of the same name.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
#include "MorvaneProtocol/WireMacPairRequest.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

struct HostBroadcastEvents {
    SessionID sessionID;
    std::vector<AgentEvent> events;
};
BOOST_DESCRIBE_STRUCT(HostBroadcastEvents, (), (sessionID, events))

struct HostBroadcastSessionList {
    std::vector<wire::SessionSummary> sessions; // every local chat
};
BOOST_DESCRIBE_STRUCT(HostBroadcastSessionList, (), (sessions))

struct HostBroadcastToolSummaries {
    SessionID sessionID;
    std::vector<ToolSummaryLine> lines;
};
BOOST_DESCRIBE_STRUCT(HostBroadcastToolSummaries, (), (sessionID, lines))

struct HostBroadcastTranscriptReverted {
    SessionID sessionID;
    std::uint64_t throughSeq = 0;
    std::optional<std::uint64_t> revertEpoch;
};
BOOST_DESCRIBE_STRUCT(HostBroadcastTranscriptReverted, (), (sessionID, throughSeq, revertEpoch))

struct HostBroadcastMacPairResolved {
    std::string deviceID;
    bool approved = false;
};
BOOST_DESCRIBE_STRUCT(HostBroadcastMacPairResolved, (), (deviceID, approved))

// The sign-in state of each agent provider on this Mac; never sent empty.
struct HostBroadcastAgentAuthStatus {
    std::vector<WireProviderAuthStatus> authStatus;
};
BOOST_DESCRIBE_STRUCT(HostBroadcastAgentAuthStatus, (), (authStatus))

struct HostBroadcast
    : TaggedUnion<Case<"events", HostBroadcastEvents>, Case<"approvalRequested", ApprovalRequest>,
                  Case<"approvalResolved", ApprovalResolved>, Case<"sessionUpdated", wire::SessionSummary>,
                  Case<"sessionList", HostBroadcastSessionList>, Case<"dashboard", DashboardSnapshot>,
                  Case<"toolSummaries", HostBroadcastToolSummaries>,
                  Case<"transcriptReverted", HostBroadcastTranscriptReverted>,
                  Case<"macPairRequested", WireMacPairRequest>,
                  Case<"macPairResolved", HostBroadcastMacPairResolved>, Case<"settings", SyncedSettings>,
                  Case<"agentAuthStatus", HostBroadcastAgentAuthStatus>> {
    using Events = Case<"events", HostBroadcastEvents>;
    using ApprovalRequested = Case<"approvalRequested", ApprovalRequest>;
    using ApprovalResolvedCase = Case<"approvalResolved", ApprovalResolved>;
    using SessionUpdated = Case<"sessionUpdated", wire::SessionSummary>;
    using SessionList = Case<"sessionList", HostBroadcastSessionList>;
    using Dashboard = Case<"dashboard", DashboardSnapshot>;
    using ToolSummaries = Case<"toolSummaries", HostBroadcastToolSummaries>;
    using TranscriptReverted = Case<"transcriptReverted", HostBroadcastTranscriptReverted>;
    using MacPairRequested = Case<"macPairRequested", WireMacPairRequest>;
    using MacPairResolved = Case<"macPairResolved", HostBroadcastMacPairResolved>;
    using Settings = Case<"settings", SyncedSettings>;
    using AgentAuthStatus = Case<"agentAuthStatus", HostBroadcastAgentAuthStatus>;

    using TaggedUnion::TaggedUnion;
    MORVANE_OUT_OF_LINE_UNION_MEMBERS(HostBroadcast);

    static HostBroadcast events(SessionID session, std::vector<AgentEvent> events) {
        return Events{{std::move(session), std::move(events)}};
    }
    static HostBroadcast approvalRequested(ApprovalRequest request) {
        return ApprovalRequested{std::move(request)};
    }
    static HostBroadcast approvalResolved(ApprovalResolved resolved) {
        return ApprovalResolvedCase{std::move(resolved)};
    }
    static HostBroadcast sessionUpdated(wire::SessionSummary summary) {
        return SessionUpdated{std::move(summary)};
    }
    static HostBroadcast sessionList(std::vector<wire::SessionSummary> sessions) {
        return SessionList{{std::move(sessions)}};
    }
    static HostBroadcast dashboard(DashboardSnapshot snapshot) { return Dashboard{std::move(snapshot)}; }
    static HostBroadcast toolSummaries(SessionID session, std::vector<ToolSummaryLine> lines) {
        return ToolSummaries{{std::move(session), std::move(lines)}};
    }
    static HostBroadcast transcriptReverted(SessionID session, std::uint64_t throughSeq,
                                            std::optional<std::uint64_t> revertEpoch) {
        return TranscriptReverted{{std::move(session), throughSeq, revertEpoch}};
    }
    static HostBroadcast macPairRequested(WireMacPairRequest request) {
        return MacPairRequested{std::move(request)};
    }
    static HostBroadcast macPairResolved(std::string deviceID, bool approved) {
        return MacPairResolved{{std::move(deviceID), approved}};
    }
    static HostBroadcast settings(SyncedSettings settings) { return Settings{settings}; }
    static HostBroadcast agentAuthStatus(std::vector<WireProviderAuthStatus> statuses) {
        return AgentAuthStatus{{std::move(statuses)}};
    }
};
MORVANE_EXTERN_VALUE_EQUALITY(HostBroadcast);

// The host message a connection sends for a broadcast: the case of the same name.
HostMsg hostMessage(const HostBroadcast& broadcast);

} // namespace morvane
