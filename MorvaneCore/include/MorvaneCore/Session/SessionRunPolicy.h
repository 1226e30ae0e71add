#pragma once

// The decisions a chat's controller takes from its state and what happens to it: the status an
// event leads to, what an event asks of the disk, how the user's turns are numbered and what a
// finished run means for the input queued meanwhile. Pure functions, so that the rules read
// (and are tested) apart from the actor that applies them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"

namespace morvane::SessionRunPolicy {

// Whether a chat's runs go into a Linux container: with the container service on, those of a
// control project and of a project whose sandbox is on. No agent catalogue exists yet, so no
// backend is known to refuse containerised runs.
bool isSandboxed(bool containerServiceEnabled, bool controlProject, const std::optional<Project>& project);
// Whether the default image carries the backend's command-line tool: it has the Claude Code and
// Codex CLIs this build is tested with, and no other agent's.
bool defaultImageCarries(BackendID backend);
// Why a sandboxed chat's agent cannot start in its container, with what would let it; none when
// the chat is not sandboxed (an agent that never runs in containers included), its project names
// an image of its own (the user's, who may have put the agent's tool in it; a run on one without
// it ends with the tool not found), or the default image carries the agent's tool. A chat of
// another agent on the default image could only end its turn with the tool not found: it is
// refused before anything starts.
std::optional<std::string> sandboxCannotRunReason(bool containerServiceEnabled, bool controlProject,
                                                  const std::optional<Project>& project, BackendID backend);
// How a sandboxed Claude Code chat ends before its container starts when the only Claude login
// there is the CLI's own (a sign-in made with it in a terminal): a sandbox gets the application's
// login alone, and the CLI in it would only answer that it is not logged in.
inline constexpr std::string_view cliLoginOnlySandboxRefusal =
    "This chat runs in a sandbox container, which gets Morvane's own Claude login and never the Claude "
    "Code CLI's: log in to Claude Code in Settings \u203a Agents, then try again.";
// Whether a chat's agent may run commands on the host: with host execution on, a control
// project's unless its sandbox settings forbid it, another project's only when its sandbox is on
// and allows it.
bool hostExecGranted(bool hostExecEnabled, bool controlProject, const std::optional<Project>& project);

// The status an event leads to; a conversational chat stays open after a run ends.
SessionStatus derivedStatus(SessionStatus current, const AgentEvent::Kind& kind, bool conversational);

// Streaming text, tool traffic and usage reports alone never move a chat's update time; any
// event that changes the status does.
bool movesUpdateTime(const AgentEvent::Kind& kind, SessionStatus before, SessionStatus after);

// What an ingested event asks of the disk: the session record saved (with the approval row of a
// request or an answer), and the transcript flushed so that the record never runs ahead of it.
struct Persistence {
    bool saveSession = false;
    bool flushTranscript = false;
};
Persistence persistenceFor(const AgentEvent::Kind& kind);

// The number an event takes when the transcript failed to record it: the number the writer used
// up for the failed record, or 0 (no number), never one a recorded event already has.
std::uint64_t unrecordedSeq(std::uint64_t lastSeqBefore, std::uint64_t lastSeqAfter);

// The user's messages are "user-<n>", numbered from 1 for each chat.
std::string userMessageID(std::int64_t turn);
// The highest "user-<n>" message number in the history, so that a rebuilt controller
// continues the numbering instead of reusing "user-1".
std::int64_t userTurnCount(const std::vector<AgentEvent>& history);
std::int64_t userTurnCount(const std::vector<std::shared_ptr<const AgentEvent>>& history);

// Pending requests, oldest first; requests of the same instant keep their order.
std::vector<ApprovalRequest> sortedByCreation(const std::map<ApprovalID, ApprovalRequest>& pending);
// The answer a request gets that the run left behind unanswered: a denial by "system", marked
// automatic.
ApprovalResolved orphanedAnswer(const ApprovalID& id, Date now);

// The end a controller gives a run that ended without one of its own.
AgentEvent::Kind runFinishedKind(RunFinished::Outcome outcome);

// Whether a conversational chat's next turn starts at once with the input queued during the run
// that ended; otherwise that input stays queued and visible for the next turn.
bool startsQueuedTurn(bool queueEmpty, SessionStatus status, bool shutDown);
// Whether a conversational chat whose run ended goes back to waiting for input.
bool returnsToAwaitingInput(SessionStatus status);
// The status after the queue changed: a chat with nothing queued and no turn under way waits
// for input, unless it has ended.
SessionStatus statusAfterQueueChange(SessionStatus current, bool queueEmpty, bool turnUnderWay);

} // namespace morvane::SessionRunPolicy
