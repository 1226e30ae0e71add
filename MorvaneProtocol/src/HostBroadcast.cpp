/*
 * Builds one value for each kind of news a host announces and turns that value into the HostMsg
 * that carries it. The static factories wrap their arguments in a case type of the union, and
 * hostMessage later picks the matching HostMsg factory from the type held. hostMessage reads a
 * const broadcast and copies out of it, so one broadcast can be converted repeatedly. A new case
 * needs a branch in hostMessage before that function compiles.
 */
#include "MorvaneProtocol/HostBroadcast.h"

#include <type_traits>
#include <variant>

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(HostBroadcast);
MORVANE_DEFINE_VALUE_EQUALITY(HostBroadcast);

HostBroadcast HostBroadcast::events(SessionID session, std::vector<AgentEvent> events) {
    // The inner braces fill the payload's fields by position, session first and then events, so a
    // reordering of those fields has to be followed here.
    return Events{{std::move(session), std::move(events)}};
}

HostBroadcast HostBroadcast::approvalRequested(ApprovalRequest request) {
    return ApprovalRequested{std::move(request)};
}

HostBroadcast HostBroadcast::approvalResolved(ApprovalResolved resolved) {
    return ApprovalResolvedCase{std::move(resolved)};
}

HostBroadcast HostBroadcast::sessionUpdated(wire::SessionSummary summary) {
    return SessionUpdated{std::move(summary)};
}

HostBroadcast HostBroadcast::sessionList(std::vector<wire::SessionSummary> sessions) {
    return SessionList{{std::move(sessions)}};
}

HostBroadcast HostBroadcast::dashboard(DashboardSnapshot snapshot) {
    return Dashboard{std::move(snapshot)};
}

HostBroadcast HostBroadcast::toolSummaries(SessionID session, std::vector<ToolSummaryLine> lines) {
    return ToolSummaries{{std::move(session), std::move(lines)}};
}

HostBroadcast HostBroadcast::transcriptReverted(SessionID session, std::uint64_t throughSeq,
                                                std::optional<std::uint64_t> revertEpoch) {
    // An empty revertEpoch stays empty in this payload and in the message hostMessage makes from
    // it; absence is not replaced by zero.
    return TranscriptReverted{{std::move(session), throughSeq, revertEpoch}};
}

HostBroadcast HostBroadcast::macPairRequested(WireMacPairRequest request) {
    return MacPairRequested{std::move(request)};
}

HostBroadcast HostBroadcast::macPairResolved(std::string deviceID, bool approved) {
    return MacPairResolved{{std::move(deviceID), approved}};
}

HostBroadcast HostBroadcast::casts(std::vector<WireCast> casts) {
    return Casts{{std::move(casts)}};
}

HostBroadcast HostBroadcast::settings(SyncedSettings settings) {
    return Settings{settings};
}

HostBroadcast HostBroadcast::davevaHeadAdvanced(DavevaHead head) {
    return DavevaHeadAdvanced{std::move(head)};
}

HostBroadcast HostBroadcast::davevaLockLedgerAdvanced(DavevaHead head) {
    // Carries the same DavevaHead type as davevaHeadAdvanced. The case type alone tells the two
    // apart, so swapped calls would still compile.
    return DavevaLockLedgerAdvanced{std::move(head)};
}

HostMsg hostMessage(const HostBroadcast& broadcast) {
    // std::visit instantiates the lambda once per case type. The branch is settled at compile time
    // within each instance, and just the choice of instance happens at run time.
    return std::visit(
        [](const auto& c) -> HostMsg {
            using C = std::decay_t<decltype(c)>;
            const auto& p = c.payload;
            // The test needs if constexpr, since payloads differ: p.events would not compile for a
            // case that has no such field. The final static_assert depends on C, so it fails only
            // when a case type reaches it without a branch.
            if constexpr (std::is_same_v<C, HostBroadcast::Events>)
                return HostMsg::events(EventBatch{.sessionID = p.sessionID, .events = p.events});
            else if constexpr (std::is_same_v<C, HostBroadcast::ApprovalRequested>)
                return HostMsg::approvalRequested(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::ApprovalResolvedCase>)
                return HostMsg::approvalResolved(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::SessionUpdated>)
                return HostMsg::sessionUpdated(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::SessionList>)
                return HostMsg::sessionList(p.sessions);
            else if constexpr (std::is_same_v<C, HostBroadcast::Dashboard>)
                return HostMsg::dashboard(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::ToolSummaries>)
                return HostMsg::toolSummaries(
                    ToolSummaryBatch{.sessionID = p.sessionID, .summaries = p.lines});
            else if constexpr (std::is_same_v<C, HostBroadcast::TranscriptReverted>)
                return HostMsg::transcriptReverted(morvane::TranscriptReverted{
                    .sessionID = p.sessionID, .throughSeq = p.throughSeq, .revertEpoch = p.revertEpoch});
            else if constexpr (std::is_same_v<C, HostBroadcast::MacPairRequested>)
                return HostMsg::macPairRequested(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::MacPairResolved>)
                return HostMsg::macPairResolved(p.deviceID, p.approved);
            else if constexpr (std::is_same_v<C, HostBroadcast::Casts>)
                return HostMsg::casts(CastBatch{.casts = p.casts});
            else if constexpr (std::is_same_v<C, HostBroadcast::Settings>)
                return HostMsg::settings(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::DavevaHeadAdvanced>)
                return HostMsg::davevaHeadAdvanced(p);
            else if constexpr (std::is_same_v<C, HostBroadcast::DavevaLockLedgerAdvanced>)
                return HostMsg::davevaLockLedgerAdvanced(p);
            else
                static_assert(sizeof(C) == 0, "every broadcast has its host message");
        },
        broadcast.value);
}

} // namespace morvane
