// The sync host's requirements of remote commands, chats, to-dos and projects: each hops onto the
// store's main executor and calls the remote commands' operation of the same name.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

// Carries the sync host's session, chat, to-do and project requests onto the store's main executor
// and into its remote commands. A method without a result packs its arguments into a one-shot
// closure and hands it to the shared command coroutine; the two that return a value have
// coroutines of their own, because each answers differently when the store is gone. The coroutine
// is built first and then run through runOn, so the weak store reference is resolved only when the
// work runs. The methods are coroutines too, so the bridge must still exist when the awaitable
// they return is first run.
struct AppStoreSyncBridgeCommandsBodies {
    using Weak = std::weak_ptr<AppStore>;

    // `call` on the store while it lives; once it is gone the command does nothing.
    template <class Call> static asio::awaitable<void> command(Weak weak, Call call) {
        // Locked in the coroutine body, not by the caller: an asio awaitable does not start until
        // it is awaited, so a store destroyed while the work waits for the executor is seen as
        // gone.
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        // The strong reference in this frame keeps the store alive until the operation finishes,
        // across its suspensions too. The closure lives in the same frame, so captures the
        // operation still refers to stay valid as long.
        co_await call(*store);
    }

    // The parameters are held by value in the coroutine frame, so nothing in it points back into
    // the caller's while it waits for the executor.
    static asio::awaitable<WireChatStarted> startChatAcknowledged(Weak weak, StartChatRequest request,
                                                                  std::string requestID) {
        std::shared_ptr<AppStore> store = weak.lock();
        // A gone store still gives a complete reply. For the request ID "r1" it is {"r1", nullopt,
        // "The chat couldn't be started on this host."}, and the echoed ID lets the reply be
        // matched with its request.
        if (!store)
            co_return WireChatStarted{requestID, std::nullopt,
                                      std::string("The chat couldn't be started on this host.")};
        // Awaited here instead of handing the inner awaitable on, so that the strong reference
        // outlives the whole operation.
        co_return co_await store->remoteCommands().startChatAcknowledged(std::move(request),
                                                                         std::move(requestID));
    }

    static asio::awaitable<WireProjectCreated> createProject(Weak weak, WireCreateProjectRequest request) {
        std::shared_ptr<AppStore> store = weak.lock();
        // This refusal is an exception, where startChatAcknowledged returns an ordinary value.
        // Thrown inside a coroutine, it reaches whoever awaits the work; merely building the
        // coroutine does not raise it.
        if (!store) throw WireError(WireError::Code::backpressure, "createProject: clone failed");
        co_return co_await store->remoteCommands().createProject(std::move(request));
    }
};

using CommandsBodies = AppStoreSyncBridgeCommandsBodies;

asio::awaitable<void> AppStoreSyncBridge::respondToApproval(ApprovalID approval, Decision decision,
                                                            std::string by) {
    // The lambda must be mutable: otherwise its captures would be const inside the body, and
    // std::move on them would copy, or fail to compile for a move-only type.
    auto call = [approval = std::move(approval), decision = std::move(decision),
                 by = std::move(by)](AppStore& store) mutable {
        // Moving the captures out leaves the closure good for a single call, which is how command
        // uses it. Calling it a second time would pass on moved-from values.
        return store.remoteCommands().respondToApproval(std::move(approval), std::move(decision),
                                                        std::move(by));
    };
    // The coroutine gets its own copy of store_, still weak, so work waiting for the executor does
    // not prolong the store's life.
    auto work = CommandsBodies::command(store_, std::move(call));
    // Without this await nothing would happen: a coroutine that is built but never run is
    // destroyed without executing a line of its body.
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::sendInput(SessionID session, AgentInput input) {
    auto call = [session = std::move(session), input = std::move(input)](AppStore& store) mutable {
        return store.remoteCommands().sendInput(std::move(session), std::move(input));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::interrupt(SessionID session) {
    auto call = [session = std::move(session)](AppStore& store) mutable {
        return store.remoteCommands().interrupt(std::move(session));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::cancelQueuedMessage(SessionID session, std::string messageID) {
    auto call = [session = std::move(session), messageID = std::move(messageID)](AppStore& store) mutable {
        return store.remoteCommands().cancelQueuedMessage(std::move(session), std::move(messageID));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::resolveProcessStall(SessionID session, std::string stallID,
                                                              bool kill) {
    // The flag is captured by copy and passed on unread; what killing or sparing the process
    // involves is left to the remote command.
    auto call = [session = std::move(session), stallID = std::move(stallID), kill](AppStore& store) mutable {
        return store.remoteCommands().resolveProcessStall(std::move(session), std::move(stallID), kill);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

// If the store is gone this finishes normally and the caller learns nothing. startChatAcknowledged
// takes the same request and reports that case.
asio::awaitable<void> AppStoreSyncBridge::startChat(StartChatRequest request) {
    auto call = [request = std::move(request)](AppStore& store) mutable {
        return store.remoteCommands().startChat(std::move(request));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<WireChatStarted> AppStoreSyncBridge::startChatAcknowledged(StartChatRequest request,
                                                                           std::string requestID) {
    // This cannot go through command, which returns void and would lose both the store's answer
    // and the refusal.
    auto work = CommandsBodies::startChatAcknowledged(store_, std::move(request), std::move(requestID));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::captureTodo(CaptureTodoRequest request) {
    auto call = [request = std::move(request)](AppStore& store) mutable {
        return store.remoteCommands().captureTodo(std::move(request));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::dispatchTodo(TodoID todo, ProjectID project) {
    auto call = [todo = std::move(todo), project = std::move(project)](AppStore& store) mutable {
        return store.remoteCommands().dispatchTodo(std::move(todo), std::move(project));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::remoteSetTodoStatus(TodoID todo, TodoStatus status) {
    // Only the ID is moved; the status is captured and passed by copy.
    auto call = [todo = std::move(todo), status](AppStore& store) mutable {
        return store.remoteCommands().remoteSetTodoStatus(std::move(todo), status);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::remoteDeleteTodo(TodoID todo) {
    auto call = [todo = std::move(todo)](AppStore& store) mutable {
        return store.remoteCommands().remoteDeleteTodo(std::move(todo));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::renameSession(SessionID session, std::string title) {
    auto call = [session = std::move(session), title = std::move(title)](AppStore& store) mutable {
        return store.remoteCommands().renameSession(std::move(session), std::move(title));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

// The argument is the wanted state, not a toggle, so a request delivered twice asks for the same
// thing both times.
asio::awaitable<void> AppStoreSyncBridge::setFavorite(SessionID session, bool favorite) {
    auto call = [session = std::move(session), favorite](AppStore& store) mutable {
        return store.remoteCommands().setFavorite(std::move(session), favorite);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setArchived(SessionID session, bool archived) {
    auto call = [session = std::move(session), archived](AppStore& store) mutable {
        return store.remoteCommands().setArchived(std::move(session), archived);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::deleteSessionRemote(SessionID session) {
    auto call = [session = std::move(session)](AppStore& store) mutable {
        return store.remoteCommands().deleteSessionRemote(std::move(session));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

// No mode is interpreted or rejected here; whichever value arrives goes on to the remote commands.
asio::awaitable<void> AppStoreSyncBridge::integrate(SessionID session, IntegrationMode mode) {
    auto call = [session = std::move(session), mode](AppStore& store) mutable {
        return store.remoteCommands().integrate(std::move(session), mode);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::discard(SessionID session) {
    auto call = [session = std::move(session)](AppStore& store) mutable {
        return store.remoteCommands().discard(std::move(session));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setSessionModel(SessionID session,
                                                          std::optional<std::string> model) {
    // The optional is moved whole and never unwrapped, so a missing model reaches the remote
    // command as nullopt, which decides what that means.
    auto call = [session = std::move(session), model = std::move(model)](AppStore& store) mutable {
        return store.remoteCommands().setSessionModel(std::move(session), std::move(model));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setSessionEffort(SessionID session,
                                                           std::optional<std::string> effort) {
    // The effort text is not checked against any list of known values on the way.
    auto call = [session = std::move(session), effort = std::move(effort)](AppStore& store) mutable {
        return store.remoteCommands().setSessionEffort(std::move(session), std::move(effort));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setSessionAuto(SessionID session, bool on) {
    auto call = [session = std::move(session), on](AppStore& store) mutable {
        return store.remoteCommands().setSessionAuto(std::move(session), on);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setSessionAutoShip(SessionID session, bool on) {
    auto call = [session = std::move(session), on](AppStore& store) mutable {
        return store.remoteCommands().setSessionAutoShip(std::move(session), on);
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setSessionShipBranch(SessionID session,
                                                               std::optional<std::string> branch) {
    // nullopt, an empty string and "main" arrive as three distinct values, since nothing here
    // folds an empty name into a missing one.
    auto call = [session = std::move(session), branch = std::move(branch)](AppStore& store) mutable {
        return store.remoteCommands().setSessionShipBranch(std::move(session), std::move(branch));
    };
    auto work = CommandsBodies::command(store_, std::move(call));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<WireProjectCreated> AppStoreSyncBridge::createProject(WireCreateProjectRequest request) {
    auto work = CommandsBodies::createProject(store_, std::move(request));
    // Nothing here catches, so a WireError that comes out of this await goes on to the caller,
    // which must be ready for it as well as for a result.
    co_return co_await runOn(main_, std::move(work));
}

} // namespace morvane
