/*
 * Answers the questions a session run raises about sandboxing, status, saving and message numbers.
 * The functions keep no state and work only on what they are given, so the caller has to read
 * settings, project and queue first and apply the result itself. The sandbox functions build on
 * isSandboxed, which comes before any look at an image. User message IDs are written by
 * userMessageID and read back by userTurnCount, so both must keep to the same prefix.
 */
#include "MorvaneCore/Session/SessionRunPolicy.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::SessionRunPolicy {

namespace {

constexpr std::string_view userMessagePrefix = "user-";

// Kinds that do not by themselves count as news for the session's update time; see
// movesUpdateTime. A kind missing here moves the time whenever it occurs.
bool isQuietKind(const AgentEvent::Kind& kind) {
    return kind.is<kind::AssistantText>() || kind.is<kind::Thinking>() || kind.is<kind::ToolCallStarted>() ||
           kind.is<kind::ToolCallInputDelta>() || kind.is<kind::ToolCallCompleted>() ||
           kind.is<kind::ToolResult>() || kind.is<kind::FileChange>() || kind.is<kind::Usage>() ||
           kind.is<kind::RateLimit>() || kind.is<kind::CodexUsage>() || kind.is<kind::Raw>();
}

} // namespace

bool isSandboxed(bool containerServiceEnabled, bool controlProject, const std::optional<Project>& project) {
    if (!containerServiceEnabled || !project) return false;
    // A control project is sandboxed whatever its own sandbox setting says; any other project
    // needs that setting present and enabled.
    return controlProject || (project->sandbox && project->sandbox->enabled);
}

bool defaultImageCarries(BackendID backend) {
    return backend == BackendID::claudeCode || isCodexFamily(backend);
}

// Gives the text to show when the run cannot start, or nothing when it can. The tests drop the
// workable cases one by one, so the messages are reached only by a sandboxed run with no image of
// its own and an agent the default image does not carry.
std::optional<std::string> sandboxCannotRunReason(bool containerServiceEnabled, bool controlProject,
                                                  const std::optional<Project>& project, BackendID backend) {
    if (!isSandboxed(containerServiceEnabled, controlProject, project)) return std::nullopt;
    // An agent that does not support containers is not run in one, so the image does not matter to
    // it.
    if (const std::optional<ACPAgent> agent = ACPAgent::forBackend(backend);
        agent && !agent->supportsContainerizedRuns)
        return std::nullopt;
    // `project` is set here, since isSandboxed is false without it. An image of blanks only counts
    // as none.
    if (project->sandbox && project->sandbox->image && !text::trimmed(*project->sandbox->image).empty())
        return std::nullopt;
    if (defaultImageCarries(backend)) return std::nullopt;
    // A Control project's chats always run in the container: only the service's switch or an
    // image lets them run.
    if (controlProject)
        return "This chat runs in a sandbox container, and the default container image has no "
               "command-line tool for this agent in it, only Claude Code's and Codex's. Set an image with "
               "the agent's command-line tool in the project's settings, or turn off \u201cEnable container "
               "service\u201d in Settings \u203a Sandbox, then try again.";
    return "This chat would run in a sandbox container, and the default container image has no command-line "
           "tool for this agent in it, only Claude Code's and Codex's. Turn off \u201cRun sessions in a "
           "sandbox container\u201d in the project's settings, or set an image there with the agent's "
           "command-line tool, then try again.";
}

bool hostExecGranted(bool hostExecEnabled, bool controlProject, const std::optional<Project>& project) {
    if (!hostExecEnabled || !project) return false;
    // A control project without sandbox settings is granted host execution by default; one with
    // settings follows them. Other projects need the sandbox enabled as well as the permission.
    if (controlProject) return project->sandbox ? project->sandbox->allowHostExec : true;
    return project->sandbox && project->sandbox->enabled && project->sandbox->allowHostExec;
}

SessionStatus derivedStatus(SessionStatus current, const AgentEvent::Kind& kind, bool conversational) {
    // In a conversation the end of a run is not the end of the chat: it goes back to awaiting
    // input, or to error if the run errored. Other events, and runs outside a conversation, follow
    // the general transition.
    if (conversational) {
        if (const auto* finished = kind.payloadIf<kind::RunFinished>())
            return finished->outcome == RunFinished::Outcome::errored ? SessionStatus::error
                                                                      : SessionStatus::awaitingInput;
    }
    return transition(current, kind);
}

// False only for a quiet kind that leaves the status alone: streamed text during a running turn
// does not move the time, but the same event does if it changes the status.
bool movesUpdateTime(const AgentEvent::Kind& kind, SessionStatus before, SessionStatus after) {
    return !(isQuietKind(kind) && after == before);
}

// Whatever flushes the transcript also saves the session. A session start or an error saves the
// session only.
Persistence persistenceFor(const AgentEvent::Kind& kind) {
    const bool approval = kind.is<kind::ApprovalRequested>() || kind.is<kind::ApprovalResolved>();
    const bool turnEnd = kind.is<kind::TurnCompleted>() || kind.is<kind::RunFinished>();
    return Persistence{.saveSession =
                           approval || turnEnd || kind.is<kind::SessionStarted>() || kind.is<kind::Error>(),
                       .flushTranscript = approval || turnEnd};
}

// 0 stands for "nothing new": 7 before and 8 after gives 8, while 7 and 7 gives 0.
std::uint64_t unrecordedSeq(std::uint64_t lastSeqBefore, std::uint64_t lastSeqAfter) {
    return lastSeqAfter > lastSeqBefore ? lastSeqAfter : 0;
}

std::string userMessageID(std::int64_t turn) {
    return std::string(userMessagePrefix) + std::to_string(turn);
}

namespace {
// The n of a "user-<n>" message, 0 for any other event.
std::int64_t userTurnNumber(const AgentEvent& event) {
    const TextChunk* chunk = event.kind.payloadIf<kind::UserText>();
    if (!chunk || !chunk->messageID.starts_with(userMessagePrefix)) return 0;
    const std::string_view digits = std::string_view(chunk->messageID).substr(userMessagePrefix.size());
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The digits must fill the rest of the ID: "user-12" gives 12, while "user-12a", "user-" and a
    // number too large for the type give 0.
    return error == std::errc() && end == digits.data() + digits.size() ? number : 0;
}
} // namespace

// The highest number, not the number of messages: a history with only user-1 and user-4 gives 4,
// so the next ID cannot repeat one in it. An empty history gives 0.
std::int64_t userTurnCount(const std::vector<AgentEvent>& history) {
    std::int64_t highest = 0;
    for (const auto& event : history)
        highest = std::max(highest, userTurnNumber(event));
    return highest;
}

// The same for shared events; the pointers are followed without a test, so none may be null.
std::int64_t userTurnCount(const std::vector<std::shared_ptr<const AgentEvent>>& history) {
    std::int64_t highest = 0;
    for (const auto& event : history)
        highest = std::max(highest, userTurnNumber(*event));
    return highest;
}

std::vector<ApprovalRequest> sortedByCreation(const std::map<ApprovalID, ApprovalRequest>& pending) {
    std::vector<ApprovalRequest> requests;
    requests.reserve(pending.size());
    for (const auto& [id, request] : pending)
        requests.push_back(request);
    // Requests made at the same moment keep the map's order, by ID, so the list does not change
    // between calls.
    std::stable_sort(
        requests.begin(), requests.end(),
        [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.createdAt < b.createdAt; });
    return requests;
}

ApprovalResolved orphanedAnswer(const ApprovalID& id, Date now) {
    return ApprovalResolved{.id = id,
                            .decision = Decision::deny(std::string(orphanedApprovalReason)),
                            .decidedBy = std::string(ResponderLabel::system),
                            .decidedAt = now,
                            .automatic = true};
}

AgentEvent::Kind runFinishedKind(RunFinished::Outcome outcome) {
    return kind::RunFinished{RunFinished{.outcome = outcome,
                                         .finalText = std::nullopt,
                                         .totalUsage = std::nullopt,
                                         .durationMs = std::nullopt,
                                         .waitingOnBackground = false}};
}

// A terminal session or one that is shut down leaves its queue waiting.
bool startsQueuedTurn(bool queueEmpty, SessionStatus status, bool shutDown) {
    return !queueEmpty && !isTerminal(status) && !shutDown;
}

bool returnsToAwaitingInput(SessionStatus status) {
    return status != SessionStatus::awaitingInput && !isTerminal(status);
}

// Returns to awaiting input only when nothing is left to do: a running turn, a waiting message or
// a terminal status each keep the current one. Removing the last message during a turn therefore
// changes nothing.
SessionStatus statusAfterQueueChange(SessionStatus current, bool queueEmpty, bool turnUnderWay) {
    if (queueEmpty && !turnUnderWay && !isTerminal(current)) return SessionStatus::awaitingInput;
    return current;
}

} // namespace morvane::SessionRunPolicy
