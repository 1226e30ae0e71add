// Chats and to-dos that paired devices start on this computer.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/Text.h"
#include "MorvaneProtocol/WireError.h"
#include "RemoteCommandsWork.h"

namespace morvane {

namespace asio = boost::asio;
using remote_commands_work::onBlocking;

// Stateless helpers behind the commands below. They take the store by reference, so a coroutine
// that awaits one of them has to keep that store alive until it returns.
struct RemoteChatsBodies {
    // Put before a sandbox refusal's reason here and in dispatchTodo, and handed to
    // createSessionReporting, so the failures of both commands open with the same words.
    static constexpr std::string_view failurePrefix = "New chat failed: ";

    static WireError noSuchProject() { return WireError(WireError::Code::unknownSession, "no such project"); }

    // Gives a copy, not a reference into the map: the callers keep the project across awaits,
    // during which the map may change. An unknown id gives nothing, and each caller decides
    // whether that is thrown or answered.
    static std::optional<Project> projectOf(const AppStoreState& store, const ProjectID& id) {
        const auto found = store.projectsByID().find(id);
        if (found == store.projectsByID().end()) return std::nullopt;
        return found->second;
    }

    // The chat a request asks for, made as the composer makes one but never opened here; a
    // failure is in `lastError` and gives nothing.
    static asio::awaitable<std::optional<SessionID>> create(AppStoreState& store, Chats& chats, Project in,
                                                            StartChatRequest request) {
        // The sender's composer could not know this computer's sandbox: a chat whose agent
        // could not start in its container is refused before anything is made, in the words
        // this computer's own composer would use.
        if (std::optional<std::string> why = chats.sandboxRefusal(in, request.model, request.effort)) {
            // The empty result carries no reason, so it has to be stored here first;
            // startChatAcknowledged reads it back from lastError to answer the dispatcher.
            store.setLastError(std::string(failurePrefix) + *why);
            co_return std::nullopt;
        }
        std::vector<PendingAttachment> attachments;
        attachments.reserve(request.attachments.size());
        // The bytes are copied by range, so a zero byte inside an attachment does not cut it
        // short. The names are moved out, which is fine because this coroutine owns the request.
        for (WireAttachment& attachment : request.attachments)
            attachments.push_back(PendingAttachment{
                std::move(attachment.filename), std::string(attachment.data.begin(), attachment.data.end())});
        std::optional<GitRef> base;
        if (request.baseBranch) base = GitRef(std::move(*request.baseBranch));
        // The rest of the request is emptied into the options here, after the attachments and the
        // base branch above, so nothing may read those members of the request from this point on.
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
        co_return co_await chats.createSessionReporting(std::move(in), std::move(options), failurePrefix);
    }

    // Asked again for each acknowledged dispatch instead of being kept, so a changed setting
    // counts from the next request.
    static bool acceptsDispatch(const AppStoreState& store) {
        return MeshDispatchSettings::acceptsDispatch(store.userDefaults());
    }

    // A refusal has an error and no session id, while a started chat has the reverse; the
    // dispatcher can tell the two apart by either field.
    static WireChatStarted refused(std::string requestID, std::string why) {
        return WireChatStarted{
            .requestID = std::move(requestID), .sessionID = std::nullopt, .error = std::move(why)};
    }
};

// Only an unknown project is raised to the caller. When the chat itself cannot be made, the reason
// stays in lastError and the dashboard is still refreshed.
asio::awaitable<void> RemoteCommands::startChat(StartChatRequest request) {
    std::optional<Project> project = RemoteChatsBodies::projectOf(state_, request.projectID);
    if (!project) throw RemoteChatsBodies::noSuchProject();
    auto self = state_.sharedState();
    co_await RemoteChatsBodies::create(state_, services_.chats, std::move(*project), std::move(request));
    co_await refreshDashboard();
}

// Refusals come back as answers carrying the request's identifier, not as exceptions. The steps
// run in a fixed order: forget old dispatches, answer a repeated one, check the setting and the
// project, create the chat, remember it, then tell the feed and the devices.
asio::awaitable<WireChatStarted> RemoteCommands::startChatAcknowledged(StartChatRequest request,
                                                                       std::string requestID) {
    auto self = state_.sharedState();
    const Date at = state_.now()();
    const double memory = std::chrono::duration<double>(remoteDispatchMemory_).count();
    // An entry is dropped once its age reaches the memory span: with a span of 600 seconds, one
    // aged 599 stays and one aged 600 goes. This runs before the lookup below, so an expired
    // identifier counts as new.
    if (!table_.recentDispatches().empty()) {
        table_.modifyRecentDispatches([&](std::map<std::string, app_store::RecentDispatch>& recent) {
            std::erase_if(recent,
                          [&](const auto& entry) { return at.secondsSince(entry.second.at) >= memory; });
        });
    }
    // A dispatcher retries with the same identifier; the chat it started already answers it.
    if (const auto seen = table_.recentDispatches().find(requestID); seen != table_.recentDispatches().end())
        co_return WireChatStarted{
            .requestID = requestID, .sessionID = seen->second.sessionID, .error = std::nullopt};
    // Checked after the lookup above, so a retry still learns of the chat it started even if
    // dispatches were switched off or the project was removed in between.
    if (!RemoteChatsBodies::acceptsDispatch(state_))
        co_return RemoteChatsBodies::refused(std::move(requestID),
                                             "This host isn't accepting mesh dispatches.");
    std::optional<Project> project = RemoteChatsBodies::projectOf(state_, request.projectID);
    if (!project) co_return RemoteChatsBodies::refused(std::move(requestID), "No such project on this host.");

    std::optional<SessionID> id =
        co_await RemoteChatsBodies::create(state_, services_.chats, std::move(*project), std::move(request));
    if (!id) {
        // A missing and an empty lastError are treated alike and replaced by the general sentence,
        // so this refusal always has some text.
        std::string why = state_.lastError().value_or("");
        if (why.empty()) why = "The chat couldn't be started on this host.";
        co_return RemoteChatsBodies::refused(std::move(requestID), std::move(why));
    }
    // The clock is read again because creating the chat may take a while, and the memory counts
    // from its end. With a span of 600 seconds, a request that arrives at 0 and has its chat at 40
    // is remembered until 640.
    const Date startedAt = state_.now()();
    // Recorded before the read-back and the refresh, so a retry that arrives during those awaits
    // already finds the chat. The identifier is copied as the key because the answer below still
    // needs it.
    table_.modifyRecentDispatches([&](std::map<std::string, app_store::RecentDispatch>& recent) {
        recent[requestID] = app_store::RecentDispatch{.sessionID = *id, .at = startedAt};
    });

    // The feed names the chat as stored; a chat that cannot be read back goes without an entry.
    std::optional<Session> stored;
    // The chat already exists at this point, so a failed read is logged and swallowed; letting it
    // out would report a started chat as failed.
    try {
        auto read = [database = state_.database(), chat = *id] { return database->loadSession(chat); };
        stored = co_await onBlocking(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read back the dispatched chat " + id->rawValue());
    }
    if (stored) services_.openChat.recordFeedEvent(FeedEvent::Kind::dispatched(), *stored);

    co_await refreshDashboard();
    co_return WireChatStarted{
        .requestID = std::move(requestID), .sessionID = std::move(id), .error = std::nullopt};
}

// A failure in the to-do list passes straight to the caller, and the dashboard is then not
// refreshed.
asio::awaitable<void> RemoteCommands::captureTodo(CaptureTodoRequest request) {
    auto self = state_.sharedState();
    co_await services_.todoList.addTodo(std::move(request.text), std::move(request.projectID));
    co_await refreshDashboard();
}

// An unknown project is raised to the caller, but a sandbox refusal only lands in lastError and
// ends the command normally, without a refresh.
asio::awaitable<void> RemoteCommands::dispatchTodo(TodoID todo, ProjectID in) {
    std::optional<Project> project = RemoteChatsBodies::projectOf(state_, in);
    if (!project) throw RemoteChatsBodies::noSuchProject();
    auto self = state_.sharedState();
    // The request names no model or effort, so both are left empty. The check comes before the
    // to-do list is called, so a refused to-do stays as it was.
    if (std::optional<std::string> why =
            services_.chats.sandboxRefusal(*project, std::nullopt, std::nullopt)) {
        state_.setLastError(std::string(RemoteChatsBodies::failurePrefix) + *why);
        co_return;
    }
    co_await services_.todoList.dispatchTodo(std::move(todo), std::move(*project), std::nullopt, true);
    co_await refreshDashboard();
}

// The refresh waits for the change to finish, so the dashboard sent to the devices is taken after
// it.
asio::awaitable<void> RemoteCommands::remoteSetTodoStatus(TodoID todo, TodoStatus status) {
    auto self = state_.sharedState();
    co_await services_.todoList.setTodoStatus(std::move(todo), status);
    co_await refreshDashboard();
}

asio::awaitable<void> RemoteCommands::remoteDeleteTodo(TodoID todo) {
    auto self = state_.sharedState();
    co_await services_.todoList.deleteTodo(std::move(todo));
    co_await refreshDashboard();
}

} // namespace morvane
