// The operations of the chat open in the main window. A chat of this computer is driven through its
// controller; a chat of another computer gets commands through the peer client's live link to its
// owner, which applies them by its own rules and publishes the result.
//
// Each operation takes the open chat once, at its start. The user may open another chat while
// one waits: afterwards the open-chat properties are replaced only while the chat worked on is
// still open, and what is keyed by the chat (rows, ingestion position, broadcasts) regardless.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/Text.h"
#include "OpenChatWork.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Returns a copy, so the title can still be used after a wait during which the open chat changes.
std::optional<std::string> openTitle(const std::optional<Session>& open) {
    if (!open) return std::nullopt;
    return open->title;
}

} // namespace

// Answers a pending approval of the open chat. For a chat of another computer the owner gets a
// command and the request is then taken off this screen; for a local chat respondToApproval does
// the work. Id and host are read before the first wait and stay the reference for the later
// checks.
asio::awaitable<void> OpenChat::respondToOpenApproval(ApprovalID approval, Decision decision) {
    const std::optional<SessionID> id = state_.openSessionID();
    const std::optional<std::string> host = state_.openHostID();
    if (!id) co_return;
    // Holds the shared state for the life of the coroutine, so that it outlasts the waits.
    auto keep = state_.sharedState();

    if (host) {
        ClientMsg command = ClientMsg::approvalRespond(approval, std::move(decision));
        std::optional<std::string> title = openTitle(state_.openSession());
        const bool sent =
            co_await chats_.commandOpenSessionOwner(std::move(command), *host, std::move(title));
        // An answer that did not go keeps its request on screen, to be answered again.
        if (!sent) co_return;
        // Both are compared: if the user switched chats during the send, the approvals now on
        // screen belong to another chat.
        if (state_.openSessionID() != id || state_.openHostID() != host) co_return;
        const bool shown =
            std::any_of(state_.openApprovals().begin(), state_.openApprovals().end(),
                        [&](const ApprovalRequest& request) { return request.id == approval; });
        if (shown) {
            state_.modifyOpenApprovals([&](std::vector<ApprovalRequest>& approvals) {
                std::erase_if(approvals,
                              [&](const ApprovalRequest& request) { return request.id == approval; });
            });
        }
        co_return;
    }

    // The local path answers like any other chat's approval; `openApprovals` follows the backend.
    co_await respondToApproval(std::move(approval), std::move(decision), *id);
}

// Returns true once the message was handed over: to the owner by command, or to the controller by
// deliverUserInput. No open chat, blank text for a remote chat, a missing controller or a failed
// delivery gives false.
asio::awaitable<bool> OpenChat::sendToOpenSession(std::string text,
                                                  std::vector<PendingAttachment> attachments) {
    const std::optional<SessionID> id = state_.openSessionID();
    const std::optional<std::string> host = state_.openHostID();
    if (!id) co_return false;
    auto keep = state_.sharedState();

    if (host) {
        // Attachments stay here: the owner has no access to this computer's files.
        std::string trimmedText = text::trimmed(text);
        if (trimmedText.empty()) co_return false;
        ClientMsg command = ClientMsg::sendInput(*id, AgentInput::ofText(std::move(trimmedText)));
        std::optional<std::string> title = openTitle(state_.openSession());
        const bool sent =
            co_await chats_.commandOpenSessionOwner(std::move(command), *host, std::move(title));
        co_return sent;
    }

    auto found = state_.controllers().find(*id);
    if (found == state_.controllers().end()) co_return false;
    // A shared pointer of its own keeps the controller alive if the chat is removed from the map
    // during a wait.
    std::shared_ptr<SessionController> controller = found->second;
    // Read before the waits below, after which the open session may be another chat's.
    const std::optional<std::string> worktree =
        state_.openSession() ? state_.openSession()->worktreePath : std::nullopt;

    // No turn goes ahead of the reconciliation of the last run's locks and trunks.
    if (std::optional<TaskHandle> reconciliation = state_.startupLockReconciliation())
        co_await reconciliation->completion();
    // Looked up first, so a chat that is not waiting causes no write to the set.
    if (state_.autoContinuedWaiting().contains(*id))
        state_.modifyAutoContinuedWaiting([&](auto& waiting) { waiting.erase(*id); });

    // A copy, since the original text is still needed for the display message.
    std::string typed = text;
    std::optional<std::string> tree = worktree;
    app_store::AugmentedMessage augmented =
        co_await chats_.augmentWithAttachments(std::move(typed), std::move(attachments), std::move(tree));
    // Two versions of one message: the display keeps what the user typed, while the agent gets the
    // text that augmentWithAttachments returned.
    QueuedMessage display{makeUUIDString(), std::move(text), augmented.attachments};
    AgentInput input = AgentInput::ofText(augmented.text);
    const bool delivered = co_await deliverUserInput(controller, std::move(input), std::move(display));
    if (!delivered) co_return false;
    chats_.maybeNameSession(*id, augmented.text);

    if (state_.openSessionID() != id) co_return true;
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    if (state_.openSessionID() == id) state_.setOpenSession(snapshot.session);
    state_.events().broadcast(
        HostBroadcast::sessionUpdated(wireSummary(snapshot.session, snapshot.pendingApprovals)));
    co_return true;
}

// An empty result means that there was no controller for the open chat or that the controller
// removed nothing; in the second case the session update is still broadcast.
asio::awaitable<std::optional<QueuedMessage>> OpenChat::cancelOpenQueuedMessage(std::string messageID) {
    const auto open = open_chat_work::openController(state_);
    if (!open) co_return std::nullopt;
    const std::optional<SessionID> id = open->id;
    std::shared_ptr<SessionController> controller = open->controller;
    auto keep = state_.sharedState();

    std::optional<QueuedMessage> removed = co_await controller->cancelQueuedMessage(std::move(messageID));
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    if (state_.openSessionID() == id) state_.setOpenSession(snapshot.session);
    state_.events().broadcast(
        HostBroadcast::sessionUpdated(wireSummary(snapshot.session, snapshot.pendingApprovals)));
    co_return removed;
}

// Cuts the chat's transcript back through the controller and then replaces what was derived from
// the longer one. The open view is replaced only while this chat is still open; ingestion
// position, row and broadcasts are updated in either case.
asio::awaitable<std::optional<std::string>> OpenChat::revertOpenSession(std::uint64_t seq) {
    const auto open = open_chat_work::openController(state_);
    if (!open) co_return std::nullopt;
    const std::optional<SessionID> id = open->id;
    std::shared_ptr<SessionController> controller = open->controller;
    auto keep = state_.sharedState();

    std::optional<std::string> reverted = co_await controller->revert(seq);
    // Without a result from the controller nothing is replaced or announced.
    if (!reverted) co_return std::nullopt;
    // Read after the revert, so history and record both describe the shortened transcript.
    std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    // If the revert takes lastSeq from 40 to 25, 25 becomes the ingestion position; a leftover 40
    // would lie ahead of the shortened transcript.
    const Session& record = snapshot.session;

    if (state_.openSessionID() == id) {
        replaceOpenTranscript(shareEvents(std::move(history)));
        state_.setOpenSession(record);
        state_.setOpenApprovals(snapshot.pendingApprovals);
    }
    // Ingestion goes on from the shortened history.
    state_.modifyLastIngestedSeq([&](auto& seqs) { seqs[*id] = record.lastSeq; });
    state_.events().rowChanged(SessionSummary(record, snapshot.pendingApprovals));
    state_.events().broadcast(HostBroadcast::transcriptReverted(*id, record.lastSeq, record.revertEpoch));
    state_.events().broadcast(HostBroadcast::sessionUpdated(wireSummary(record, snapshot.pendingApprovals)));
    co_return reverted;
}

// Recomputes the diff statistics first and takes the snapshot second, so the published row carries
// the new numbers.
asio::awaitable<void> OpenChat::refreshOpenStatus() {
    const auto open = open_chat_work::openController(state_);
    if (!open) co_return;
    const std::optional<SessionID> id = open->id;
    std::shared_ptr<SessionController> controller = open->controller;
    auto keep = state_.sharedState();

    co_await refreshDiffStat(*id, controller);
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    state_.events().rowChanged(SessionSummary(snapshot.session, snapshot.pendingApprovals));
}

// Has two sources for the numbers: on the trunk, sessionDiffStat is asked for this chat's id and
// the result is set on the controller; elsewhere the controller refreshes its own status. Both
// parameters are taken by value, so they live in the coroutine frame until the end.
asio::awaitable<void> OpenChat::refreshDiffStat(SessionID id, std::shared_ptr<SessionController> controller) {
    auto keep = state_.sharedState();
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    std::optional<Project> project;
    if (auto found = state_.projectsByID().find(snapshot.session.projectID);
        found != state_.projectsByID().end())
        project = found->second;

    // A chat on its project's trunk shares that checkout with others: only the trunk's commits
    // made for this chat are its changes.
    const bool onTrunk = project && project->skerrow && snapshot.session.worktreePath &&
                         *snapshot.session.worktreePath == project->resolvedTrunkPath();
    // With a trunk path of /work/trunk, a chat whose worktree is that path takes this branch, and
    // one in /work/chat-7 goes to refreshStatus, as does a chat without a worktree path or a known
    // project.
    if (onTrunk) {
        std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
        std::filesystem::path root = project->rootPath;
        std::string trunkBranch = project->skerrow->trunkBranch;
        std::string base = project->defaultBranch.value;
        DiffStat stat =
            co_await trunk->sessionDiffStat(std::move(root), std::move(trunkBranch), std::move(base), id);
        co_await controller->setLiveDiffStat(stat);
        co_return;
    }
    try {
        co_await controller->refreshStatus();
    } catch (...) {
        // A chat without a working tree has no status; the record keeps what it had.
        logNotice(LogCategory::store, "Kept the diff statistics of the chat " + id.rawValue() + ": " +
                                          describe(std::current_exception()));
    }
}

// Takes the same two routes as a message: a command to the owner for a remote chat, a direct call
// for a local one.
asio::awaitable<void> OpenChat::interruptOpenSession() {
    const std::optional<SessionID> id = state_.openSessionID();
    const std::optional<std::string> host = state_.openHostID();
    if (!id) co_return;
    auto keep = state_.sharedState();
    if (host) {
        ClientMsg command = ClientMsg::interrupt(*id);
        std::optional<std::string> title = openTitle(state_.openSession());
        co_await chats_.commandOpenSessionOwner(std::move(command), *host, std::move(title));
        co_return;
    }
    auto found = state_.controllers().find(*id);
    if (found == state_.controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->interrupt();
}

asio::awaitable<void> OpenChat::skipOpenSessionToolCall(ToolCall call) {
    const std::optional<SessionID> id = state_.openSessionID();
    // Local chats only: with a host set, the call ends here and no command goes to the owner.
    if (!id || state_.openHostID()) co_return;
    auto found = state_.controllers().find(*id);
    if (found == state_.controllers().end()) co_return;
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->skipToolCall(std::move(call));
}

asio::awaitable<void> OpenChat::resolveOpenSessionStall(std::string stallID, bool kill) {
    const std::optional<SessionID> id = state_.openSessionID();
    // As with skipping a tool call, a chat of another computer is left alone.
    if (!id || state_.openHostID()) co_return;
    auto keep = state_.sharedState();
    co_await resolveProcessStall(std::move(stallID), kill, *id);
}

// Tries the owner first. sendToOpenSessionOwner reports whether it dealt with the rename; if not,
// the chat is renamed through its controller. Each closure captures its own copy of the title, so
// none depends on when the others run.
asio::awaitable<void> OpenChat::renameOpenSession(std::string title) {
    const std::optional<SessionID> id = state_.openSessionID();
    auto keep = state_.sharedState();
    std::function<ClientMsg(const SessionID&)> message = [title](const SessionID& chat) {
        return ClientMsg::renameSession(chat, title);
    };
    std::function<void(Session&)> onSent = [title](Session& open) { open.title = title; };
    const bool handled = co_await chats_.sendToOpenSessionOwner(std::move(message), std::move(onSent));
    // The id was taken before the wait, so the local rename goes to the chat that was open when
    // the user asked, even if another is open now.
    if (handled || !id) co_return;
    SessionChange change = [title](SessionController& controller) { return controller.rename(title); };
    co_await chats_.mutateSession(*id, std::move(change));
}

} // namespace morvane
