#pragma once

// What paired devices ask of this computer's chats, to-dos and projects once the sync host has
// checked their scope: chats and to-dos started, captured and changed, a chat's settings, its
// deletion and landing, its approvals, messages, interrupts, stalls and queued messages, and
// projects matched or cloned from a git URL. Each change ends with a fresh dashboard to every
// device. `recentDispatches` is its own table (`RemoteCommandsState`), read through it; the
// chats' and projects' properties are theirs and the store's; how long a chat start is remembered and how
// long a clone waits for a runner's git credential are its own. Main thread, as the store is.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommandsState.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/SessionStatus.h"
#include "MorvaneProtocol/StartChatRequest.h"

namespace morvane {

class AppStoreState;
class Chats;
class Dashboards;
class FileLocks;
class OpenChat;
class ProjectRegistry;
class SessionController;
class TodoList;
struct HostBroadcast;

class RemoteCommands {
public:
    using Duration = std::chrono::nanoseconds;

    // The services it commands. The store owns them all, and this one after the others, so each
    // outlives it.
    struct Services {
        Chats& chats;
        OpenChat& openChat;
        TodoList& todoList;
        FileLocks& fileLocks;
        ProjectRegistry& projectRegistry;
        Dashboards& dashboards;
    };

    RemoteCommands(AppStoreState& state, Services services);
    RemoteCommands(const RemoteCommands&) = delete;
    RemoteCommands& operator=(const RemoteCommands&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/RemoteCommands/RemoteCommandsProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    RemoteCommandsState& stateForTesting() { return table_; }

    // What paired devices ask of this computer's chats, to-dos and projects, once the sync host
    // has checked their scope. Main thread. A failure is a thrown `WireError` the host sends
    // back as it is; each change ends with the broadcast that tells every device about it.
    //
    // A chat in the project; a missing project raises `unknownSession` "no such project", a
    // failed creation only sets `lastError`. The dashboard is refreshed either way.
    boost::asio::awaitable<void> startChat(StartChatRequest request);
    // The same, answered: a request identifier seen within `remoteDispatchMemory` gets the
    // chat it started then; a refusal or failure is carried in the answer. Never raises.
    boost::asio::awaitable<WireChatStarted> startChatAcknowledged(StartChatRequest request,
                                                                  std::string requestID);
    boost::asio::awaitable<void> captureTodo(CaptureTodoRequest request);
    // Starts the to-do's chat in the project and opens it here; an unknown to-do is no error.
    boost::asio::awaitable<void> dispatchTodo(TodoID todo, ProjectID in);
    boost::asio::awaitable<void> remoteSetTodoStatus(TodoID todo, TodoStatus status);
    boost::asio::awaitable<void> remoteDeleteTodo(TodoID todo);
    // The settings of a chat this computer runs, values passed as they came; a chat without a
    // controller here raises `unknownSession` "no such session".
    boost::asio::awaitable<void> renameSession(SessionID id, std::string title);
    boost::asio::awaitable<void> setFavorite(SessionID id, bool favorite);
    boost::asio::awaitable<void> setArchived(SessionID id, bool archived);
    boost::asio::awaitable<void> setSessionModel(SessionID id, std::optional<std::string> model);
    boost::asio::awaitable<void> setSessionEffort(SessionID id, std::optional<std::string> effort);
    boost::asio::awaitable<void> setSessionAuto(SessionID id, bool enabled);
    boost::asio::awaitable<void> setSessionAutoShip(SessionID id, bool enabled);
    boost::asio::awaitable<void> setSessionShipBranch(SessionID id, std::optional<std::string> branch);
    // Both delete the chat as `deleteSession` does, then refresh the dashboard; never raise.
    boost::asio::awaitable<void> deleteSessionRemote(SessionID id);
    boost::asio::awaitable<void> discard(SessionID id);
    // Commits and lands the chat's branch; a failure raises `backpressure` "integrate failed: ",
    // a conflict is no failure and keeps the chat's locks.
    boost::asio::awaitable<void> integrate(SessionID id, IntegrationMode mode);
    // The decision for the approval `approval` names, wherever it is held: the chat of this
    // computer that holds it, else the open chat of another computer; `alreadyResolved` when
    // neither holds it.
    boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision, std::string by);
    boost::asio::awaitable<void> sendInput(SessionID id, AgentInput input);
    boost::asio::awaitable<void> interrupt(SessionID id);
    boost::asio::awaitable<void> resolveProcessStall(SessionID id, std::string stallID, bool kill);
    boost::asio::awaitable<void> cancelQueuedMessage(SessionID id, std::string messageID);
    // A project from a git URL a device sent: one already tracking the same repository, else a
    // clone into the managed folder. Only network remotes (https, ssh and their scp form) are
    // cloned for a device; a refusal or failure raises `malformed` or `backpressure`.
    boost::asio::awaitable<WireProjectCreated> createProject(WireCreateProjectRequest request);
    // The first active project whose origin normalises to the same remote as `remote`.
    boost::asio::awaitable<std::optional<Project>> projectMatching(std::string remote);

private:
    friend struct RemoteCommandsBodies;
    friend struct RemoteChatsBodies;
    friend struct RemoteProjectsBodies;
    friend struct AppStoreRemoteCommandsTestAccess;

    // A change made by a chat's controller, on the controller.
    using SessionChange = std::function<boost::asio::awaitable<void>(SessionController&)>;

    // A chat setting a device changed: `mutateSession`, but a chat without a controller here
    // raises `unknownSession` "no such session" instead of being left alone.
    boost::asio::awaitable<void> mutateSessionForRemote(SessionID id, SessionChange change);
    // On a cloud runner, until the GitHub credentials are active or `timeout` has passed, on the
    // monotonic clock every `gitCredentialPoll`; at once anywhere else.
    boost::asio::awaitable<void> waitForGitCredential(Duration timeout);
    // Every connected device gets this computer's dashboard as it is now: chat starts, deletions,
    // landings, project and to-do changes all show in it.
    boost::asio::awaitable<void> refreshDashboard();

    AppStoreState& state_;
    Services services_;
    RemoteCommandsState table_;
    // How long an acknowledged chat start is remembered against a repeat of its request.
    Duration remoteDispatchMemory_ = std::chrono::seconds(600);
    Duration gitCredentialWait_ = std::chrono::seconds(60);
    Duration gitCredentialPoll_ = std::chrono::seconds(2);
};

} // namespace morvane
