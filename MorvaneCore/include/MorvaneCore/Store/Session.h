#pragma once

// The stored record of one chat. Its JSON keys are the field names; the metadata store keeps
// every field but the two queued-message fields, which live only in memory and in this JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

struct GitRef;
struct Project;

// Identified by `id`; `id`, `projectID`, `backend` and `createdAt` are fixed once made.
struct Session {
    SessionID id;
    ProjectID projectID;
    BackendID backend = BackendID::claudeCode;
    std::optional<std::string> backendSessionID; // the agent tool's own, needed to resume it
    std::string title;
    SessionStatus status = SessionStatus::idle;
    std::optional<std::string> worktreePath;
    std::optional<std::string> branch;
    std::optional<std::string> baseSHA;
    std::optional<std::string> parentRef;
    std::optional<std::string> rootRef;
    std::optional<SessionID> parentSessionID;
    std::optional<SessionID> spawnedBySessionID;
    std::optional<SessionID> rootSpawnedBySessionID;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::uint64_t lastSeq = 0;     // of the last event appended to the transcript
    std::uint64_t revertEpoch = 0; // reverts applied so far
    std::string transcriptPath;
    std::optional<std::string> nativeTranscriptPath;
    std::optional<DiffStat> diffStat;
    std::optional<std::int64_t> ahead;
    std::optional<std::int64_t> behind;
    bool auto_ = false; // approve tool calls automatically; coded as "auto"
    bool autoShip = false;
    std::optional<std::string> shipBranch;
    bool favorite = false;
    bool archived = false;
    std::optional<Date> archivedAt;
    std::optional<std::string> movedToDeviceID;
    std::optional<Date> movedAt;
    std::optional<std::string> arrivedFromDeviceID;
    std::optional<Date> arrivedAt;
    std::optional<std::string> spanfieldOriginDeviceID;
    bool unseenCompletion = false;
    bool lastEventWasAutoship = false;
    bool autoShipFailed = false;
    bool autoShipConflict = false;
    std::optional<std::string> summary;
    std::optional<std::string> keywords;
    std::optional<TurnDisposition> lastTurnDisposition;
    std::optional<std::string> queuedMessage;  // the visible queued follow-ups, one line each
    std::vector<QueuedMessage> queuedMessages; // oldest first
    std::optional<Date> lastUserMessageAt;
    Date createdAt;
    Date updatedAt;

    // The branch this chat's work ships to: its own ship branch when that is more than white
    // space (trimmed), else the project's auto-ship branch, else the chat's parent ref, else the
    // project's default branch. Refs other than the ship branch are taken as stored.
    GitRef shipDestination(const Project& project) const;

    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "auto_" ? std::string_view("auto") : field;
    }
};
BOOST_DESCRIBE_STRUCT(Session, (),
                      (id, projectID, backend, backendSessionID, title, status, worktreePath, branch, baseSHA,
                       parentRef, rootRef, parentSessionID, spawnedBySessionID, rootSpawnedBySessionID, model,
                       effort, lastSeq, revertEpoch, transcriptPath, nativeTranscriptPath, diffStat, ahead,
                       behind, auto_, autoShip, shipBranch, favorite, archived, archivedAt, movedToDeviceID,
                       movedAt, arrivedFromDeviceID, arrivedAt, spanfieldOriginDeviceID, unseenCompletion,
                       lastEventWasAutoship, autoShipFailed, autoShipConflict, summary, keywords,
                       lastTurnDisposition, queuedMessage, queuedMessages, lastUserMessageAt, createdAt,
                       updatedAt))

// The status that follows `current` once `event` arrives. Finished, interrupted and error are
// final: no agent event leads out of them; the controller itself restarts a chat that runs a
// new turn. Events that only report (usage, rate limits, notes, recoverable errors) leave the
// status as it is.
SessionStatus transition(SessionStatus current, const AgentEvent::Kind& event);

} // namespace morvane
