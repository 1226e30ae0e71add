// A chat of this computer addressed by its identifier rather than as the open chat: its live record,
// history and events, and the user's messages, answers, interrupts and stall decisions; with
// the navigation of the main window and the project lookups around it.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/State/StoreTextRules.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr double branchListTimeout = 120;

} // namespace

// An empty result means that no controller runs this chat in the process. It is the way to tell
// such a chat from one that runs but has little to show.
asio::awaitable<std::optional<SessionController::Snapshot>> OpenChat::liveSnapshot(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return std::nullopt;
    // The shared state is held across the wait below, and the controller is copied out of the map
    // because the map may change during that wait and leave the iterator invalid. The other
    // methods here that wait on a controller follow the same pattern.
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    co_return snapshot;
}

// A chat without a controller and a controller without events both give an empty list. A caller
// that must tell them apart can use liveSnapshot or subscribeLive, which return no value for a
// missing controller.
asio::awaitable<std::vector<AgentEvent>> OpenChat::liveTranscript(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return std::vector<AgentEvent>{};
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
    co_return history;
}

// The caller becomes the sole owner of the returned stream.
asio::awaitable<std::optional<std::unique_ptr<AgentEventStream>>> OpenChat::subscribeLive(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return std::nullopt;
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    std::unique_ptr<AgentEventStream> stream = co_await controller->subscribe();
    co_return std::optional<std::unique_ptr<AgentEventStream>>(std::move(stream));
}

// Blank text and a chat without a controller are both dropped silently, with no last error set. A
// failed delivery does set one, through deliverUserInput.
asio::awaitable<void> OpenChat::sendToSession(SessionID id, std::string text) {
    // Taken before anything else, because this method already waits before it looks up the
    // controller.
    auto keep = state_.sharedState();
    // No turn goes ahead of the reconciliation of the last run's locks and trunks.
    if (std::optional<TaskHandle> reconciliation = state_.startupLockReconciliation())
        co_await reconciliation->completion();
    // The agent and the chat's naming get the trimmed text, while the displayed message keeps the
    // text as typed: " fix it " is sent as "fix it" and shown with its spaces.
    std::string trimmedText = text::trimmed(text);
    if (trimmedText.empty()) co_return;
    // The lookup comes after the reconciliation wait, since controllers may be added or removed
    // during it.
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    // The user's own message ends the chat's place in this set. The entry goes before the
    // delivery, so it stays gone even if sending fails.
    if (state_.autoContinuedWaiting().contains(id))
        state_.modifyAutoContinuedWaiting([&](auto& waiting) { waiting.erase(id); });

    AgentInput input = AgentInput::ofText(trimmedText);
    QueuedMessage display{makeUUIDString(), std::move(text), {}};
    const bool delivered = co_await deliverUserInput(controller, std::move(input), std::move(display));
    if (!delivered) co_return;
    // Only a delivered message may name the chat. The trimmed text can be moved here because the
    // input above took a copy.
    chats_.maybeNameSession(id, std::move(trimmedText));
}

// An exception from the controller does not reach the caller: it becomes the last error and a
// false result.
asio::awaitable<bool> OpenChat::deliverUserInput(std::shared_ptr<SessionController> controller,
                                                 AgentInput input, QueuedMessage display) {
    auto keep = state_.sharedState();
    std::exception_ptr failure;
    try {
        co_await controller->sendInput(std::move(input), std::move(display), true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state_.setLastError("Send failed: " + describe(failure));
        co_return false;
    }
    co_return true;
}

// The decision goes out with a label built from this computer's host name and device fingerprint.
// A failure is reported through the last error alone, so the caller sees a normal return.
asio::awaitable<void> OpenChat::respondToApproval(ApprovalID approval, Decision decision, SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    std::string label =
        ResponderLabel::compose(remoteAccess_.syncHostName(), state_.localDeviceFingerprint());
    std::exception_ptr failure;
    try {
        co_await controller->respondToApproval(std::move(approval), std::move(decision), std::move(label));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state_.setLastError("Approval failed: " + describe(failure));
    }
}

asio::awaitable<void> OpenChat::interruptSession(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->interrupt();
}

// The stall is marked as resolved before the controller is looked up, so the mark is set even for
// a chat that has no controller and gets no further.
asio::awaitable<void> OpenChat::resolveProcessStall(std::string stallID, bool kill, SessionID id) {
    if (!state_.resolvedStalls().contains(stallID))
        state_.modifyResolvedStalls([&](auto& stalls) { stalls.insert(stallID); });
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->resolveProcessStall(std::move(stallID), kill);
}

// The result holds at least one name: when git cannot run, fails or lists nothing, it is the
// project's default branch.
asio::awaitable<std::vector<std::string>> OpenChat::branches(Project project) {
    auto keep = state_.sharedState();
    std::vector<std::string> fallback{project.defaultBranch.value};
    // The root path is copied into the closure, because the git run happens on the blocking
    // executor and not here.
    auto list = [root = project.rootPath] {
        return GitRunner("git").run({"for-each-ref", "--format=%(refname:short)", "refs/heads"}, root, {},
                                    branchListTimeout);
    };
    GitCommandResult result;
    try {
        result = co_await callOn(state_.blockingExecutor(), std::move(list));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not list the branches of " + project.rootPath);
        co_return fallback;
    }
    // A folder that is no repository makes git fail; its output then names no branch.
    if (!result.ok()) co_return fallback;
    std::vector<std::string> names = StoreTextRules::lineSplit(result.stdout);
    // A repository without commits has no refs under refs/heads, so git succeeds and prints
    // nothing.
    if (names.empty()) co_return fallback;
    co_return names;
}

void OpenChat::goHome() {
    state_.setOpenSessionID(std::nullopt);
    state_.setOpenProjectID(std::nullopt);
}

// The open chat must be cleared as well, because contextProjectID looks at it first and would go
// on answering with that chat's project.
void OpenChat::openProject(ProjectID id) {
    state_.setOpenSessionID(std::nullopt);
    state_.setOpenProjectID(std::move(id));
}

// A missing database and a failed load both give an empty list; only the failure is logged.
asio::awaitable<std::vector<Session>> OpenChat::sessions(ProjectID project) {
    std::shared_ptr<SessionMetadataStore> store = state_.database();
    if (!store) co_return std::vector<Session>{};
    auto keep = state_.sharedState();
    auto load = [store, project] { return store->loadSessions(project); };
    std::vector<Session> stored;
    try {
        stored = co_await callOn(state_.blockingExecutor(), std::move(load));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not load the chats of project " + project.rawValue());
        co_return std::vector<Session>{};
    }
    // The sort is stable, so chats that compare equal keep the order in which the store returned
    // them.
    co_return AppStoreState::stableSorted(std::move(stored), [](const Session& a, const Session& b) {
        return AppStoreState::updatedNewestFirst(a, b);
    });
}

// An open chat takes precedence over the open project. If the chat's project cannot be found, the
// result is empty rather than the open project.
std::optional<ProjectID> OpenChat::contextProjectID() const {
    std::optional<ProjectID> project;
    if (const std::optional<SessionID>& open = state_.openSessionID()) {
        // The identifier can be set while the full record is absent; the sidebar's row then
        // supplies the project.
        if (state_.openSession()) {
            project = state_.openSession()->projectID;
        } else {
            for (const SessionSummary& row : state_.summaries()) {
                if (row.id != *open) continue;
                project = row.projectID;
                break;
            }
        }
    } else {
        project = state_.openProjectID();
    }
    // The ephemeral project counts as no project at all.
    if (project && *project == ephemeralProject(state_).id) return std::nullopt;
    return project;
}

} // namespace morvane
