// The sync host's requirements of remote commands, chats, to-dos and projects, each run on the store's main
// executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeCommandsBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<void> respondToApproval(Weak weak, ApprovalID approval, Decision decision,
                                                   std::string by) {
        auto store = weak.lock();
        if (!store) co_return;
        std::vector<std::shared_ptr<SessionController>> chats;
        for (const auto& [id, chat] : store->controllers())
            chats.push_back(chat);
        store.reset();
        for (const auto& chat : chats) {
            SessionController::Snapshot live = co_await chat->snapshot();
            const bool holds =
                std::any_of(live.pendingApprovals.begin(), live.pendingApprovals.end(),
                            [&](const ApprovalRequest& request) { return request.id == approval; });
            if (!holds) continue;
            co_await chat->respondToApproval(std::move(approval), std::move(decision), std::move(by));
            co_return;
        }
        throw WireError(WireError::Code::alreadyResolved, "approval already resolved");
    }

    static asio::awaitable<void> sendInput(Weak weak, SessionID id, AgentInput input) {
        auto store = weak.lock();
        if (!store) co_return;
        if (store->transferringSessions().contains(id))
            throw WireError(WireError::Code::unsupported, "session is being moved to another computer", id);
        auto chat = controller(*store, id);
        if (!chat) throw syncBridgeNoSuchSession(id);
        std::pair<AgentInput, std::optional<QueuedMessage>> prepared =
            co_await store->materializeRemoteAttachments(std::move(input), id);
        co_await chat->sendInput(std::move(prepared.first), std::move(prepared.second), true);
        SessionController::Snapshot live = co_await chat->snapshot();
        store = weak.lock();
        if (!store) co_return;
        store->broadcast(
            HostBroadcast::sessionUpdated(store->wireSummary(live.session, live.pendingApprovals)));
        if (store->openSessionID() == id) store->setOpenSession(live.session);
    }

    static asio::awaitable<void> interrupt(Weak weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return;
        auto chat = controller(*store, id);
        if (!chat) throw syncBridgeNoSuchSession(id);
        co_await store->interruptSession(id);
    }

    static asio::awaitable<void> cancelQueuedMessage(Weak weak, SessionID id, std::string messageID) {
        auto store = weak.lock();
        if (!store) co_return;
        auto chat = controller(*store, id);
        if (!chat) throw syncBridgeNoSuchSession(id);
        store.reset();
        co_await chat->cancelQueuedMessage(std::move(messageID));
    }

    static asio::awaitable<void> resolveProcessStall(Weak weak, SessionID id, std::string stallID,
                                                     bool kill) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->resolveProcessStall(std::move(stallID), kill, id);
    }

    static asio::awaitable<void> captureTodo(Weak weak, CaptureTodoRequest request) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->addTodo(std::move(request.text), std::move(request.projectID));
    }

    static asio::awaitable<void> dispatchTodo(Weak weak, TodoID todo, ProjectID projectID) {
        auto store = weak.lock();
        if (!store) co_return;
        std::optional<Project> project = store->project(projectID);
        if (!project) throw WireError(WireError::Code::malformed, "no such project");
        co_await store->dispatchTodo(std::move(todo), std::move(*project), std::nullopt, false);
    }

    static asio::awaitable<void> setTodoStatus(Weak weak, TodoID todo, TodoStatus status) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->setTodoStatus(std::move(todo), status);
    }

    static asio::awaitable<void> deleteTodo(Weak weak, TodoID todo) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->deleteTodo(std::move(todo));
    }

    static asio::awaitable<void> renameSession(Weak weak, SessionID id, std::string title) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        std::optional<SessionSummary> row;
        for (const auto& candidate : store->summaries())
            if (candidate.id == id) row = candidate;
        if (!row) throw syncBridgeNoSuchSession(id);
        co_await store->renameSession(std::move(*row), std::move(title));
    }

    static asio::awaitable<void> setFavorite(Weak weak, SessionID id, bool favorite) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->setSessionFavorite(id, favorite);
    }

    static asio::awaitable<void> setArchived(Weak weak, SessionID id, bool archived) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->setSessionArchived(id, archived);
    }

    static asio::awaitable<void> deleteSession(Weak weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->deleteSession(id);
    }
};

using CommandsBodies = AppStoreSyncBridgeCommandsBodies;

asio::awaitable<void> AppStoreSyncBridge::respondToApproval(ApprovalID approval, Decision decision,
                                                            std::string by) {
    auto work =
        CommandsBodies::respondToApproval(store_, std::move(approval), std::move(decision), std::move(by));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::sendInput(SessionID session, AgentInput input) {
    auto work = CommandsBodies::sendInput(store_, std::move(session), std::move(input));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::interrupt(SessionID session) {
    auto work = CommandsBodies::interrupt(store_, std::move(session));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::cancelQueuedMessage(SessionID session, std::string messageID) {
    auto work = CommandsBodies::cancelQueuedMessage(store_, std::move(session), std::move(messageID));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::resolveProcessStall(SessionID session, std::string stallID,
                                                              bool kill) {
    auto work = CommandsBodies::resolveProcessStall(store_, std::move(session), std::move(stallID), kill);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::startChat(StartChatRequest) {
    throw syncBridgeUnsupported("starting a chat from a paired device");
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::captureTodo(CaptureTodoRequest request) {
    auto work = CommandsBodies::captureTodo(store_, std::move(request));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::dispatchTodo(TodoID todo, ProjectID project) {
    auto work = CommandsBodies::dispatchTodo(store_, std::move(todo), std::move(project));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::remoteSetTodoStatus(TodoID todo, TodoStatus status) {
    auto work = CommandsBodies::setTodoStatus(store_, std::move(todo), status);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::remoteDeleteTodo(TodoID todo) {
    auto work = CommandsBodies::deleteTodo(store_, std::move(todo));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::renameSession(SessionID session, std::string title) {
    auto work = CommandsBodies::renameSession(store_, std::move(session), std::move(title));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setFavorite(SessionID session, bool favorite) {
    auto work = CommandsBodies::setFavorite(store_, std::move(session), favorite);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setArchived(SessionID session, bool archived) {
    auto work = CommandsBodies::setArchived(store_, std::move(session), archived);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::deleteSessionRemote(SessionID session) {
    auto work = CommandsBodies::deleteSession(store_, std::move(session));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::integrate(SessionID session, IntegrationMode) {
    throw syncBridgeUnsupported("integrating a chat from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::discard(SessionID session) {
    throw syncBridgeUnsupported("discarding a chat from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionModel(SessionID session, std::optional<std::string>) {
    throw syncBridgeUnsupported("changing a chat's model from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionEffort(SessionID session, std::optional<std::string>) {
    throw syncBridgeUnsupported("changing a chat's effort from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionAuto(SessionID session, bool) {
    throw syncBridgeUnsupported("changing a chat's auto-approve from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionAutoShip(SessionID session, bool) {
    throw syncBridgeUnsupported("changing a chat's auto-ship from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionShipBranch(SessionID session,
                                                               std::optional<std::string>) {
    throw syncBridgeUnsupported("changing a chat's ship branch from a paired device", std::move(session));
    co_return;
}

} // namespace morvane
