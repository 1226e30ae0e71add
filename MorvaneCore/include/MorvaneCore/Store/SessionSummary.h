#pragma once

// The store's row of one chat, for chats of this computer and of other Macs alike: what the
// sidebar, the chat lists and the dashboards read. Distinct from the wire row a Mac sends
// (`wire::SessionSummary`), from which one of its constructors builds a row. Never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SessionStatus.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

struct Session;

// Identified by `id`; `id` and `projectID` never change.
struct SessionSummary {
    SessionID id;
    ProjectID projectID;
    std::string title;
    std::optional<std::string> keywords;
    SessionStatus status = SessionStatus::idle;
    std::optional<TurnDisposition> disposition; // how the last turn ended
    std::optional<DiffStat> diffStat;
    std::int64_t pendingApprovalCount = 0;
    // The questions of the first pending approval; absent when that approval is no question.
    std::optional<std::int64_t> pendingQuestionCount;
    bool auto_ = false; // tool calls are approved automatically
    std::optional<std::string> effort;
    bool favorite = false;
    bool archived = false;
    bool unseenCompletion = false;
    bool lastEventWasAutoship = false;
    bool autoShipFailed = false;
    bool autoShipConflict = false;
    Date createdAt;
    Date updatedAt;
    std::optional<Date> lastUserMessageAt;
    std::optional<MovedDestination> movedTo;
    std::optional<std::string> arrivedFromDeviceID;
    std::optional<std::string> hostID; // the owning Mac when it is another one; absent for this computer
    std::optional<SessionID> spawnedBySessionID;
    std::optional<SessionID> rootSpawnedBySessionID;
    // Set only by the store when it folds cloud runners' chats under a host in its lists.
    std::optional<std::string> foldedHostLabel;
    // Set only by the store for a chat of this computer whose transcript it could not reopen at
    // start-up, saying why: the chat has no controller, and can only be archived or deleted.
    std::optional<std::string> openFailure;

    SessionSummary() = default;
    // A row of a chat of this computer with the counts and move destination the caller knows.
    SessionSummary(const Session& session, std::int64_t pendingApprovalCount,
                   std::optional<std::int64_t> pendingQuestionCount, std::optional<MovedDestination> movedTo);
    // A row of a chat of this computer with its pending approvals, oldest first; only the first
    // approval can make the row a question.
    SessionSummary(const Session& session, const std::vector<ApprovalRequest>& pendingApprovals);
    // How many questions the first pending approval asks when it is the question tool's and its
    // input parses; none otherwise. The wire row counts by the same rule, so the two agree.
    static std::optional<std::int64_t>
    pendingQuestionCountOf(const std::vector<ApprovalRequest>& pendingApprovals);
    // A row of another computer's chat as that Mac reported it. The wire carries no creation time,
    // so `createdAt` is its `updatedAt`.
    SessionSummary(const wire::SessionSummary& wire, std::string hostID);

    // Unique across hosts: the same chat seen from two hosts gives two rows.
    std::string sidebarRowID() const;
    bool isSubagent() const { return spawnedBySessionID.has_value(); }
    // The effort names an orchestration mode: "orchestra" or "ultracode", trimmed, any case.
    bool isOrchestra() const;
    bool isCompleted() const;
    // A turn that ended completed or waiting on background work does not ask for attention.
    bool needsAttention() const;
    std::string_view statusLabel() const;
};
BOOST_DESCRIBE_STRUCT(SessionSummary, (),
                      (id, projectID, title, keywords, status, disposition, diffStat, pendingApprovalCount,
                       pendingQuestionCount, auto_, effort, favorite, archived, unseenCompletion,
                       lastEventWasAutoship, autoShipFailed, autoShipConflict, createdAt, updatedAt,
                       lastUserMessageAt, movedTo, arrivedFromDeviceID, hostID, spawnedBySessionID,
                       rootSpawnedBySessionID, foldedHostLabel, openFailure))

} // namespace morvane
