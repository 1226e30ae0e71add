// What paired devices do to one chat of this computer: its settings, its deletion, landing its
// branch, its approvals, follow-up messages, interrupts, stalled processes and queued messages.
// Each reaches the chat's controller and tells the devices what changed.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/IntegrationStrategy.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane {

namespace asio = boost::asio;

struct RemoteCommandsBodies {
    // Carries the chat's id, so the error itself says which chat was not found.
    static WireError noSuchSession(const SessionID& id) {
        return WireError(WireError::Code::unknownSession, "no such session", id);
    }

    // Gives shared ownership, so a command can keep using the controller after an await even if
    // the chat has left the map meanwhile. The result is null for an unknown id and must be tested
    // first.
    static std::shared_ptr<SessionController> controllerOf(const AppStoreState& store, const SessionID& id) {
        const auto found = store.controllers().find(id);
        return found == store.controllers().end() ? nullptr : found->second;
    }

    // Merge leaves the switch and shares the final return with any value outside the enumerators,
    // so a strategy always comes back. With no default case, a compiler can still warn when a new
    // mode is not handled.
    static IntegrationStrategy strategy(IntegrationMode mode) {
        switch (mode) {
        case IntegrationMode::squash:
            return IntegrationStrategy::squash;
        case IntegrationMode::rebase:
            return IntegrationStrategy::rebase;
        case IntegrationMode::merge:
            break;
        }
        return IntegrationStrategy::merge;
    }

    // The open chat's record and every device's row from the controller's state now; the
    // sidebar row is left to the chat's own event pipeline.
    static void publishSnapshot(RemoteCommands& commands, const SessionID& id,
                                const SessionController::Snapshot& live) {
        // The broadcast goes out whichever chat is open, while the open record is replaced only
        // when the ids match. Both use the same snapshot, so the devices and this screen agree.
        commands.state_.events().broadcast(HostBroadcast::sessionUpdated(
            commands.services_.openChat.wireSummary(live.session, live.pendingApprovals)));
        if (commands.state_.openSessionID() == id) commands.state_.setOpenSession(live.session);
    }
};

// The common path of the setters below. The lookup comes first, so an unknown chat is answered
// with unknownSession and its change is never called.
asio::awaitable<void> RemoteCommands::mutateSessionForRemote(SessionID id, SessionChange change) {
    if (!state_.controllers().contains(id)) throw RemoteCommandsBodies::noSuchSession(id);
    co_await services_.chats.mutateSession(std::move(id), std::move(change));
}

// The change owns its title and passes it on without moving it, so it does not depend on the
// caller's string and keeps its value if called more than once. The other setters are built the
// same way.
asio::awaitable<void> RemoteCommands::renameSession(SessionID id, std::string title) {
    auto change = [title = std::move(title)](SessionController& c) { return c.rename(title); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

asio::awaitable<void> RemoteCommands::setFavorite(SessionID id, bool favorite) {
    auto change = [favorite](SessionController& c) { return c.setFavorite(favorite); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

asio::awaitable<void> RemoteCommands::setArchived(SessionID id, bool archived) {
    auto change = [archived](SessionController& c) { return c.setArchived(archived); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

// An absent model is passed to the controller as absent, not turned into an empty name, so the two
// stay distinct. The effort and the ship branch are handled likewise.
asio::awaitable<void> RemoteCommands::setSessionModel(SessionID id, std::optional<std::string> model) {
    auto change = [model = std::move(model)](SessionController& c) { return c.setModel(model); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

asio::awaitable<void> RemoteCommands::setSessionEffort(SessionID id, std::optional<std::string> effort) {
    auto change = [effort = std::move(effort)](SessionController& c) { return c.setEffort(effort); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

asio::awaitable<void> RemoteCommands::setSessionAuto(SessionID id, bool enabled) {
    auto change = [enabled](SessionController& c) { return c.setAuto(enabled); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

asio::awaitable<void> RemoteCommands::setSessionAutoShip(SessionID id, bool enabled) {
    auto change = [enabled](SessionController& c) { return c.setAutoShip(enabled); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

asio::awaitable<void> RemoteCommands::setSessionShipBranch(SessionID id, std::optional<std::string> branch) {
    auto change = [branch = std::move(branch)](SessionController& c) { return c.setShipBranch(branch); };
    co_await mutateSessionForRemote(std::move(id), std::move(change));
}

// There is no lookup here as there is in the setters: the id goes straight to deleteSession. The
// refresh follows, so the devices get a dashboard taken after the deletion.
asio::awaitable<void> RemoteCommands::deleteSessionRemote(SessionID id) {
    auto self = state_.sharedState();
    co_await services_.chats.deleteSession(std::move(id));
    co_await refreshDashboard();
}

// Discarding a chat is the same as deleting it, so a change to the deletion above changes this
// command too.
asio::awaitable<void> RemoteCommands::discard(SessionID id) {
    co_await deleteSessionRemote(std::move(id));
}

// A conflict is not an error here: the command then ends normally with a refresh and the locks
// stay held. Only an unknown chat or an exception from the integration is raised to the device.
asio::awaitable<void> RemoteCommands::integrate(SessionID id, IntegrationMode mode) {
    std::shared_ptr<SessionController> controller = RemoteCommandsBodies::controllerOf(state_, id);
    if (!controller) throw RemoteCommandsBodies::noSuchSession(id);
    auto self = state_.sharedState();
    std::optional<IntegrationResult> result;
    // Holds whatever the integration raised until the handler has ended, so that it can be
    // described and sent as a WireError with the chat's id.
    std::exception_ptr failure;
    try {
        result = co_await controller->integrate(RemoteCommandsBodies::strategy(mode));
    } catch (...) {
        failure = std::current_exception();
    }
    // Past this line the result is set, because the try block either assigned it or left a
    // failure; the access below relies on that.
    if (failure) throw WireError(WireError::Code::backpressure, "integrate failed: " + describe(failure), id);
    // A conflicted integration was undone; the chat keeps its locks until its work lands.
    if (std::holds_alternative<IntegrationResult::Clean>(result->outcome)) {
        // The heads are collected first because the release announces them together with the freed
        // locks.
        std::vector<DavevaHead> heads = co_await services_.fileLocks.landedRequiredHeads(id);
        co_await services_.fileLocks.publishLockRelease(id, std::nullopt, std::move(heads));
    }
    co_await refreshDashboard();
}

// The approval is looked for in three steps: the chats run here, then the open chat of another
// computer, and finally the alreadyResolved error. The first match takes the decision and ends the
// search.
asio::awaitable<void> RemoteCommands::respondToApproval(ApprovalID approval, Decision decision,
                                                        std::string by) {
    auto self = state_.sharedState();
    // The chats of this computer first: a device's decision about an approval this computer
    // announced must reach the chat that holds it, whichever chat is open here.
    std::vector<std::shared_ptr<SessionController>> chats;
    // The controllers are copied out because each snapshot below suspends, and the map may change
    // meanwhile, which would break an iteration over it. The shared pointers also keep the
    // controllers alive for the loop.
    for (const auto& [id, controller] : state_.controllers())
        chats.push_back(controller);
    for (const auto& controller : chats) {
        SessionController::Snapshot live = co_await controller->snapshot();
        const bool holds =
            std::any_of(live.pendingApprovals.begin(), live.pendingApprovals.end(),
                        [&](const ApprovalRequest& request) { return request.id == approval; });
        if (!holds) continue;
        // The arguments are moved only in the branch that returns, so they are still whole for the
        // next chat and for the remote case below.
        co_await controller->respondToApproval(std::move(approval), std::move(decision), std::move(by));
        co_return;
    }
    // Then the open chat of another computer, but only for an approval it shows: any other
    // identifier would be sent on to a computer that never asked for it.
    const std::optional<std::string> host = state_.openHostID();
    const bool shown = std::any_of(state_.openApprovals().begin(), state_.openApprovals().end(),
                                   [&](const ApprovalRequest& request) { return request.id == approval; });
    // Both conditions are needed. If the open chat shows approval A and a decision arrives for B,
    // nothing is sent and the command ends in the error below.
    if (host && shown) {
        if (std::shared_ptr<PeerClient> client = state_.peerClient())
            co_await client->respondRemoteApproval(approval, std::move(decision), *host);
        // Removed only after the send has finished, so a send that throws leaves the approval in
        // the list. The list is searched again by id because it may have changed during the await.
        state_.modifyOpenApprovals([&](std::vector<ApprovalRequest>& open) {
            std::erase_if(open, [&](const ApprovalRequest& request) { return request.id == approval; });
        });
        co_return;
    }
    // An identifier that was never known here gets this answer too, since by now it cannot be told
    // from one already decided.
    throw WireError(WireError::Code::alreadyResolved, "approval already resolved");
}

// The order matters: refuse a chat that is moving, find its controller, wait for the lock
// reconciliation, store the attachments, and only then hand over the message and publish the
// result.
asio::awaitable<void> RemoteCommands::sendInput(SessionID id, AgentInput input) {
    // Tested before the lookup, because a chat being moved may no longer have a controller and
    // would otherwise be reported as unknown.
    if (state_.transferringSessions().contains(id))
        throw WireError(WireError::Code::unsupported, "session is being moved to another computer", id);
    std::shared_ptr<SessionController> controller = RemoteCommandsBodies::controllerOf(state_, id);
    if (!controller) throw RemoteCommandsBodies::noSuchSession(id);
    auto self = state_.sharedState();
    // No turn goes ahead of the reconciliation of the last run's locks and trunks.
    if (std::optional<TaskHandle> reconciliation = state_.startupLockReconciliation())
        co_await reconciliation->completion();
    // The attachments are dealt with before the controller sees the input. The pair holds the
    // input to send and, where there is one, its queued message, and both go on together.
    std::pair<AgentInput, std::optional<QueuedMessage>> prepared =
        co_await services_.chats.materializeRemoteAttachments(std::move(input), id);
    // The set is modified only when it holds the chat, so an ordinary message causes no state
    // change.
    if (state_.autoContinuedWaiting().contains(id))
        state_.modifyAutoContinuedWaiting([&](std::set<SessionID>& waiting) { waiting.erase(id); });
    co_await controller->sendInput(std::move(prepared.first), std::move(prepared.second), true);
    // Taken after the input was handed over, so what the devices receive already reflects it.
    SessionController::Snapshot live = co_await controller->snapshot();
    RemoteCommandsBodies::publishSnapshot(*this, id, live);
}

asio::awaitable<void> RemoteCommands::interrupt(SessionID id) {
    std::shared_ptr<SessionController> controller = RemoteCommandsBodies::controllerOf(state_, id);
    if (!controller) throw RemoteCommandsBodies::noSuchSession(id);
    auto self = state_.sharedState();
    // An agent waiting for a mesh message would otherwise keep waiting through the interrupt.
    if (const auto waiting = state_.meshMessageWaiters().find(id);
        waiting != state_.meshMessageWaiters().end()) {
        // Copied before the erase, which invalidates the iterator. The waiter is erased before it
        // is resumed, so code that runs on resuming does not find it in the map and cannot resume
        // it a second time.
        Continuation<std::string> continuation = waiting->second.continuation;
        state_.modifyMeshMessageWaiters(
            [&](std::map<SessionID, app_store::MeshMessageWaiter>& waiters) { waiters.erase(id); });
        // The waiting side gets an ordinary JSON answer with a reason, not an exception, so its
        // wait ends like any other reply.
        continuation.resume(std::string(R"({"unavailable": true, "reason": "interrupted"})"));
    }
    co_await controller->interrupt();
}

// Only the chat is checked here; the stall's identifier is passed on as the device sent it.
asio::awaitable<void> RemoteCommands::resolveProcessStall(SessionID id, std::string stallID, bool kill) {
    if (!state_.controllers().contains(id)) throw RemoteCommandsBodies::noSuchSession(id);
    co_await services_.openChat.resolveProcessStall(std::move(stallID), kill, std::move(id));
}

asio::awaitable<void> RemoteCommands::cancelQueuedMessage(SessionID id, std::string messageID) {
    std::shared_ptr<SessionController> controller = RemoteCommandsBodies::controllerOf(state_, id);
    if (!controller) throw RemoteCommandsBodies::noSuchSession(id);
    auto self = state_.sharedState();
    // A message already sent is no longer queued; the devices still get the chat as it is.
    co_await controller->cancelQueuedMessage(std::move(messageID));
    // Read after the cancellation has finished, so the published state shows its effect.
    SessionController::Snapshot live = co_await controller->snapshot();
    RemoteCommandsBodies::publishSnapshot(*this, id, live);
}

} // namespace morvane
