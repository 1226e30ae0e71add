#pragma once

// What the store tells every connected device when something changes on this computer. It is a
// plain value copied into each connection's delivery and never coded itself: each connection
// turns it into the host message of the same name.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
#include "MorvaneProtocol/WireCast.h"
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

// Casts published on this computer or relayed from another device, in the order they arrived.
struct HostBroadcastCasts {
    std::vector<WireCast> casts;
};
BOOST_DESCRIBE_STRUCT(HostBroadcastCasts, (), (casts))

// The sign-in state of the agents is not a broadcast: the host sends it to every connection
// itself, so that an empty list is never sent.
struct HostBroadcast
    : TaggedUnion<Case<"events", HostBroadcastEvents>, Case<"approvalRequested", ApprovalRequest>,
                  Case<"approvalResolved", ApprovalResolved>, Case<"sessionUpdated", wire::SessionSummary>,
                  Case<"sessionList", HostBroadcastSessionList>, Case<"dashboard", DashboardSnapshot>,
                  Case<"toolSummaries", HostBroadcastToolSummaries>,
                  Case<"transcriptReverted", HostBroadcastTranscriptReverted>,
                  Case<"macPairRequested", WireMacPairRequest>,
                  Case<"macPairResolved", HostBroadcastMacPairResolved>, Case<"casts", HostBroadcastCasts>,
                  Case<"settings", SyncedSettings>, Case<"davevaHeadAdvanced", DavevaHead>,
                  Case<"davevaLockLedgerAdvanced", DavevaHead>> {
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
    using Casts = Case<"casts", HostBroadcastCasts>;
    using Settings = Case<"settings", SyncedSettings>;
    using DavevaHeadAdvanced = Case<"davevaHeadAdvanced", DavevaHead>;
    using DavevaLockLedgerAdvanced = Case<"davevaLockLedgerAdvanced", DavevaHead>;

    using TaggedUnion::TaggedUnion;
    MORVANE_OUT_OF_LINE_UNION_MEMBERS(HostBroadcast);

    // Defined in HostBroadcast.cpp: building the union from one case instantiates its converting
    // constructor over every case, which every unit including this header paid for.
    static HostBroadcast events(SessionID session, std::vector<AgentEvent> events);
    static HostBroadcast approvalRequested(ApprovalRequest request);
    static HostBroadcast approvalResolved(ApprovalResolved resolved);
    static HostBroadcast sessionUpdated(wire::SessionSummary summary);
    static HostBroadcast sessionList(std::vector<wire::SessionSummary> sessions);
    static HostBroadcast dashboard(DashboardSnapshot snapshot);
    static HostBroadcast toolSummaries(SessionID session, std::vector<ToolSummaryLine> lines);
    static HostBroadcast transcriptReverted(SessionID session, std::uint64_t throughSeq,
                                            std::optional<std::uint64_t> revertEpoch);
    static HostBroadcast macPairRequested(WireMacPairRequest request);
    static HostBroadcast macPairResolved(std::string deviceID, bool approved);
    static HostBroadcast casts(std::vector<WireCast> casts);
    static HostBroadcast settings(SyncedSettings settings);
    static HostBroadcast davevaHeadAdvanced(DavevaHead head);
    static HostBroadcast davevaLockLedgerAdvanced(DavevaHead head);
};
MORVANE_EXTERN_VALUE_EQUALITY(HostBroadcast);

// The host message a connection sends for a broadcast: the case of the same name.
HostMsg hostMessage(const HostBroadcast& broadcast);

} // namespace morvane
