// Chats and to-dos that paired devices start on this computer, and the chat this computer asks
// another computer to start in one of that computer's projects.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreRemoteSupport.h"
#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/Text.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

struct AppStoreRemoteChatsBodies {
    static WireError noSuchProject() { return WireError(WireError::Code::unknownSession, "no such project"); }

    static std::optional<Project> projectOf(const AppStore& store, const ProjectID& id) {
        const auto found = store.projectsByID().find(id);
        if (found == store.projectsByID().end()) return std::nullopt;
        return found->second;
    }

    // The chat a request asks for, made as the composer makes one but never opened here; a
    // failure is in `lastError` and gives nothing.
    static asio::awaitable<std::optional<SessionID>> create(AppStore& store, Project in,
                                                            StartChatRequest request) {
        std::vector<PendingAttachment> attachments;
        attachments.reserve(request.attachments.size());
        for (WireAttachment& attachment : request.attachments)
            attachments.push_back(PendingAttachment{
                std::move(attachment.filename), std::string(attachment.data.begin(), attachment.data.end())});
        std::optional<GitRef> base;
        if (request.baseBranch) base = GitRef(std::move(*request.baseBranch));
        app_store::CreateSessionOptions options{
            .title = RandomName::generate(),
            .prompt = text::trimmed(request.message),
            .base = std::move(base),
            .model = std::move(request.model),
            .effort = std::move(request.effort),
            .useWorktree = request.useWorktree,
            .auto_ = request.auto_,
            .autoShip = std::nullopt,
            .attachments = std::move(attachments),
            .ephemeral = false,
            .spawnedBy = std::nullopt,
            .startRun = true,
            .spanfieldOriginDeviceID = std::move(request.spanfieldOriginDeviceID),
        };
        co_return co_await store.chats().createSessionReporting(std::move(in), std::move(options),
                                                                "New chat failed: ");
    }

    static bool acceptsDispatch(const AppStore& store) {
        return MeshDispatchSettings::acceptsDispatch(store.userDefaults());
    }

    static WireChatStarted refused(std::string requestID, std::string why) {
        return WireChatStarted{
            .requestID = std::move(requestID), .sessionID = std::nullopt, .error = std::move(why)};
    }
};

using RemoteChatsBodies = AppStoreRemoteChatsBodies;

asio::awaitable<void> AppStore::startChat(StartChatRequest request) {
    std::optional<Project> project = RemoteChatsBodies::projectOf(*this, request.projectID);
    if (!project) throw RemoteChatsBodies::noSuchProject();
    auto self = shared_from_this();
    co_await RemoteChatsBodies::create(*this, std::move(*project), std::move(request));
    co_await app_store_remote::refreshDashboard(*this);
}

asio::awaitable<WireChatStarted> AppStore::startChatAcknowledged(StartChatRequest request,
                                                                 std::string requestID) {
    auto self = shared_from_this();
    const Date at = now()();
    const double memory = std::chrono::duration<double>(remoteDispatchMemory_).count();
    if (!recentDispatches().empty()) {
        modifyRecentDispatches([&](std::map<std::string, RecentDispatch>& recent) {
            std::erase_if(recent,
                          [&](const auto& entry) { return at.secondsSince(entry.second.at) >= memory; });
        });
    }
    // A dispatcher retries with the same identifier; the chat it started already answers it.
    if (const auto seen = recentDispatches().find(requestID); seen != recentDispatches().end())
        co_return WireChatStarted{
            .requestID = requestID, .sessionID = seen->second.sessionID, .error = std::nullopt};
    if (!RemoteChatsBodies::acceptsDispatch(*this))
        co_return RemoteChatsBodies::refused(std::move(requestID),
                                             "This host isn't accepting mesh dispatches.");
    std::optional<Project> project = RemoteChatsBodies::projectOf(*this, request.projectID);
    if (!project) co_return RemoteChatsBodies::refused(std::move(requestID), "No such project on this host.");

    std::optional<SessionID> id =
        co_await RemoteChatsBodies::create(*this, std::move(*project), std::move(request));
    if (!id) {
        std::string why = lastError().value_or("");
        if (why.empty()) why = "The chat couldn't be started on this host.";
        co_return RemoteChatsBodies::refused(std::move(requestID), std::move(why));
    }
    const Date startedAt = now()();
    modifyRecentDispatches([&](std::map<std::string, RecentDispatch>& recent) {
        recent[requestID] = RecentDispatch{.sessionID = *id, .at = startedAt};
    });

    // The feed names the chat as stored; a chat that cannot be read back goes without an entry.
    std::optional<Session> stored;
    try {
        auto read = [database = database(), chat = *id] { return database->loadSession(chat); };
        stored = co_await onBlocking(blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read back the dispatched chat " + id->rawValue());
    }
    if (stored) openChat_->recordFeedEvent(FeedEvent::Kind::dispatched(), *stored);

    co_await app_store_remote::refreshDashboard(*this);
    co_return WireChatStarted{
        .requestID = std::move(requestID), .sessionID = std::move(id), .error = std::nullopt};
}

asio::awaitable<void> AppStore::captureTodo(CaptureTodoRequest request) {
    auto self = shared_from_this();
    co_await todoList_->addTodo(std::move(request.text), std::move(request.projectID));
    co_await app_store_remote::refreshDashboard(*this);
}

asio::awaitable<void> AppStore::dispatchTodo(TodoID todo, ProjectID in) {
    std::optional<Project> project = RemoteChatsBodies::projectOf(*this, in);
    if (!project) throw RemoteChatsBodies::noSuchProject();
    auto self = shared_from_this();
    co_await todoList_->dispatchTodo(std::move(todo), std::move(*project), std::nullopt, true);
    co_await app_store_remote::refreshDashboard(*this);
}

asio::awaitable<void> AppStore::remoteSetTodoStatus(TodoID todo, TodoStatus status) {
    auto self = shared_from_this();
    co_await todoList_->setTodoStatus(std::move(todo), status);
    co_await app_store_remote::refreshDashboard(*this);
}

asio::awaitable<void> AppStore::remoteDeleteTodo(TodoID todo) {
    auto self = shared_from_this();
    co_await todoList_->deleteTodo(std::move(todo));
    co_await app_store_remote::refreshDashboard(*this);
}

asio::awaitable<void> AppStore::startRemoteChat(ProjectSummary in, std::string message,
                                                std::optional<std::string> model,
                                                std::optional<std::string> effort, bool autoApprove) {
    if (!in.hostID) co_return;
    auto self = shared_from_this();
    const std::string host = *in.hostID;
    const std::string unreachable = in.hostLabel.value_or("That computer") +
                                    " isn\u2019t reachable right now \u2014 the chat wasn\u2019t started.";
    std::shared_ptr<PeerClient> client = peerClient();
    if (!client) {
        setLastError(unreachable);
        co_return;
    }
    // Whatever the composer holds, the owner decides the rest: a worktree of its own, its
    // default branch, no files from here and no answer to wait for.
    StartChatRequest request{
        .projectID = in.id,
        .message = std::move(message),
        .model = std::move(model),
        .effort = std::move(effort),
        .baseBranch = std::nullopt,
        .useWorktree = true,
        .auto_ = autoApprove,
        .attachments = {},
        .requestID = std::nullopt,
        .spanfieldOriginDeviceID = std::nullopt,
    };
    ClientMsg start = ClientMsg::startChat(std::move(request));
    const bool sent = co_await client->sendCommand(std::move(start), host);
    if (!sent) {
        setLastError(unreachable);
        co_return;
    }
    // The owner's lists bring the new chat here once it exists.
    if (std::shared_ptr<PeerClient> still = peerClient()) {
        ClientMsg sessions = ClientMsg::listSessions();
        co_await still->sendCommand(std::move(sessions), host);
    }
    if (std::shared_ptr<PeerClient> still = peerClient()) {
        ClientMsg dashboard = ClientMsg::listDashboard();
        co_await still->sendCommand(std::move(dashboard), host);
    }
}

} // namespace morvane
