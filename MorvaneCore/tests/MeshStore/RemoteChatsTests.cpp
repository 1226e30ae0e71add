// Chats and to-dos paired devices start on this computer, and the chat this computer asks the
// owner of another computer's project to start.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MeshStoreSupport/RemoteCommandsRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "RecordingPeerClient.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;

class RemoteChats : public RemoteCommandsTest {
protected:
    StartChatRequest request(std::string message = "Fix the login crash") {
        StartChatRequest r;
        r.projectID = chatProject.id;
        r.message = std::move(message);
        r.useWorktree = false;
        return r;
    }
    WireChatStarted acknowledged(StartChatRequest r, const std::string& requestID) {
        return result(store().remoteCommands().startChatAcknowledged(std::move(r), requestID));
    }
    std::size_t chatCount() {
        return onMainValue([&] { return store().controllers().size(); });
    }
};

TEST_F(RemoteChats, ARepeatedRequestGetsTheFirstChatUntilTenMinutesHavePassed) {
    const WireChatStarted first = acknowledged(request(), "dispatch-1");
    ASSERT_TRUE(first.sessionID) << first.error.value_or("");
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.requestID, "dispatch-1");
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);

    clockSeconds += 599;
    const WireChatStarted repeat = acknowledged(request(), "dispatch-1");
    EXPECT_EQ(repeat.sessionID, first.sessionID);
    EXPECT_FALSE(repeat.error);
    EXPECT_EQ(chatCount(), 1u);
    // A repeat neither starts a chat nor refreshes anything.
    EXPECT_TRUE(broadcasts().empty());

    clockSeconds += 1;
    const WireChatStarted later = acknowledged(request(), "dispatch-1");
    ASSERT_TRUE(later.sessionID);
    EXPECT_NE(later.sessionID, first.sessionID);
    EXPECT_EQ(chatCount(), 2u);
}

TEST_F(RemoteChats, AnAcknowledgedStartIsRecordedInTheActivityFeed) {
    const WireChatStarted started = acknowledged(request(), "dispatch-feed");
    ASSERT_TRUE(started.sessionID);
    settle();
    const std::vector<ActivityFeedItem> feed = onMainValue([&] { return store().activityFeed(); });
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].event.kind, FeedEvent::Kind::dispatched());
    EXPECT_EQ(feed[0].event.sessionID, *started.sessionID);
    // Named as the chat was stored when it started, before any automatic title.
    EXPECT_FALSE(feed[0].event.sessionTitle.empty());
    EXPECT_EQ(feed[0].event.hostName, onMainValue([&] { return store().remoteAccess().syncHostName(); }));
    EXPECT_EQ(feed[0].event.projectName, chatProject.name);
}

TEST_F(RemoteChats, RefusedAndFailedStartsAreAnsweredAndARetryIsEvaluatedAfresh) {
    struct Case {
        const char* name;
        bool accepts;
        bool knownProject;
        std::optional<std::string> baseBranch;
        std::string error;
    };
    const std::vector<Case> cases{
        // The setting is tested before the project.
        {"not accepting", false, false, std::nullopt, "This host isn't accepting mesh dispatches."},
        {"not accepting, known project", false, true, std::nullopt,
         "This host isn't accepting mesh dispatches."},
        {"unknown project", true, false, std::nullopt, "No such project on this host."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness->settings.set(MeshDispatchSettings::acceptsKey, c.accepts);
        StartChatRequest r = request();
        if (!c.knownProject) r.projectID = ProjectID("elsewhere");
        const WireChatStarted answer = acknowledged(std::move(r), "dispatch-refused");
        EXPECT_EQ(answer.error, std::optional<std::string>(c.error));
        EXPECT_FALSE(answer.sessionID);
        EXPECT_TRUE(onMainValue([&] { return store().remoteCommands().recentDispatches().empty(); }));
    }
    harness->settings.remove(MeshDispatchSettings::acceptsKey);

    // A chat that cannot be made answers with the banner's text and is remembered nowhere.
    StartChatRequest failing = request();
    failing.useWorktree = true;
    failing.baseBranch = "no-such-branch";
    const WireChatStarted failed = acknowledged(failing, "dispatch-retry");
    ASSERT_TRUE(failed.error);
    EXPECT_FALSE(failed.sessionID);
    EXPECT_TRUE(failed.error->starts_with("New chat failed: ")) << *failed.error;
    EXPECT_EQ(failed.error, onMainValue([&] { return store().lastError(); }));
    EXPECT_TRUE(broadcasts().empty());

    const WireChatStarted retried = acknowledged(request(), "dispatch-retry");
    EXPECT_TRUE(retried.sessionID) << retried.error.value_or("");
}

// Another computer's composer cannot know that this one's sandbox has no agent tool in its default
// image: the chat it asks for is refused here, before anything is made, with the reason and the
// way out this computer's own composer gives, rather than started into a container where the
// agent's command is not found.
TEST_F(RemoteChats, AChatWhoseAgentCouldNotStartInItsSandboxIsRefusedBeforeItIsMade) {
    Project sandboxed = project("project-sandboxed");
    sandboxed.sandbox = ProjectSandbox{.enabled = true};
    addProject(sandboxed);
    harness->settings.set(ContainerServiceSettings::serviceEnabledKey, true);
    const std::string why = "New chat failed: This chat would run in a sandbox container, and the default "
                            "container image has no agent tool in it.";

    StartChatRequest dispatched = request();
    dispatched.projectID = sandboxed.id;
    const WireChatStarted answer = acknowledged(dispatched, "dispatch-sandboxed");
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->starts_with(why)) << *answer.error;
    EXPECT_FALSE(answer.sessionID);

    onMain([&] { store().setLastError(std::nullopt); });
    run(store().remoteCommands().startChat(dispatched));
    const std::optional<std::string> banner = onMainValue([&] { return store().lastError(); });
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->starts_with(why)) << *banner;

    run(store().remoteCommands().captureTodo(CaptureTodoRequest{"Ship the release", sandboxed.id}));
    onMain([&] { store().setLastError(std::nullopt); });
    const TodoID todo = onMainValue([&] { return store().todoList().todos(); }).at(0).id;
    run(store().remoteCommands().dispatchTodo(todo, sandboxed.id));
    EXPECT_FALSE(onMainValue([&] { return store().todoList().todos(); }).at(0).dispatchedSessionID);
    EXPECT_TRUE(onMainValue([&] { return store().lastError(); }).value_or("").starts_with(why));
    EXPECT_EQ(chatCount(), 0u);

    // Without the sandbox the same request makes its chat.
    harness->settings.set(ContainerServiceSettings::serviceEnabledKey, false);
    const WireChatStarted unsandboxed = acknowledged(dispatched, "dispatch-unsandboxed");
    EXPECT_TRUE(unsandboxed.sessionID) << unsandboxed.error.value_or("");
    EXPECT_EQ(chatCount(), 1u);
}

TEST_F(RemoteChats, AStartWithoutAnswerMakesTheChatOrSaysWhyItCouldNot) {
    // An unknown project is `unknownSession`, though the missing thing is a project.
    StartChatRequest unknown = request();
    unknown.projectID = ProjectID("elsewhere");
    const std::optional<WireError> refused = failureOf(store().remoteCommands().startChat(unknown));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, WireError::Code::unknownSession);
    EXPECT_EQ(refused->message, "no such project");
    EXPECT_FALSE(refused->sessionID);
    EXPECT_TRUE(broadcasts().empty());

    // A message of blanks only makes a chat with an empty first prompt, whose turn never starts;
    // the setting against dispatches does not apply to this form.
    harness->settings.set(MeshDispatchSettings::acceptsKey, false);
    EXPECT_FALSE(failureOf(store().remoteCommands().startChat(request(" \n\t "))));
    ASSERT_EQ(chatCount(), 1u);
    const SessionID blank = onMainValue([&] { return store().controllers().begin()->first; });
    EXPECT_EQ(backends.at(blank)->runCount(), 0u);
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);

    // A failed creation is the banner's alone; the device hears of no failure.
    StartChatRequest failing = request();
    failing.useWorktree = true;
    failing.baseBranch = "no-such-branch";
    EXPECT_FALSE(failureOf(store().remoteCommands().startChat(failing)));
    const std::optional<std::string> banner = onMainValue([&] { return store().lastError(); });
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->starts_with("New chat failed: ")) << *banner;
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
}

TEST_F(RemoteChats, AStartedChatCarriesTheRequestsChoices) {
    StartChatRequest r = request("  Write the docs \n");
    r.model = "opus";
    r.effort = "high";
    r.auto_ = true;
    r.spanfieldOriginDeviceID = "dispatcher";
    EXPECT_FALSE(failureOf(store().remoteCommands().startChat(r)));
    settle();
    ASSERT_EQ(chatCount(), 1u);
    const SessionID id = onMainValue([&] { return store().controllers().begin()->first; });
    const Session chat = record(id);
    EXPECT_EQ(chat.model, std::optional<std::string>("opus"));
    EXPECT_EQ(chat.effort, std::optional<std::string>("high"));
    EXPECT_TRUE(chat.auto_);
    EXPECT_EQ(chat.spanfieldOriginDeviceID, std::optional<std::string>("dispatcher"));
    ASSERT_EQ(backends.at(id)->runCount(), 1u);
    EXPECT_EQ(backends.at(id)->starts.at(0).prompt.plainText(), std::optional<std::string>("Write the docs"));
    // Never opened on this computer.
    EXPECT_FALSE(onMainValue([&] { return store().openSessionID(); }));
}

TEST_F(RemoteChats, ToDosAreCapturedDispatchedAndChangedWithAFreshDashboard) {
    run(store().remoteCommands().captureTodo(CaptureTodoRequest{"Ship the release", chatProject.id}));
    std::vector<Todo> todos = onMainValue([&] { return store().todoList().todos(); });
    ASSERT_EQ(todos.size(), 1u);
    EXPECT_EQ(todos[0].text, "Ship the release");
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);

    const std::optional<WireError> unknown =
        failureOf(store().remoteCommands().dispatchTodo(todos[0].id, ProjectID("elsewhere")));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, WireError::Code::unknownSession);
    EXPECT_EQ(unknown->message, "no such project");

    // The dispatched chat becomes this computer's open chat.
    run(store().remoteCommands().dispatchTodo(todos[0].id, chatProject.id));
    settle();
    todos = onMainValue([&] { return store().todoList().todos(); });
    ASSERT_TRUE(todos[0].dispatchedSessionID);
    EXPECT_EQ(onMainValue([&] { return store().openSessionID(); }), todos[0].dispatchedSessionID);
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
    // An unknown to-do starts nothing and is no error.
    EXPECT_FALSE(failureOf(store().remoteCommands().dispatchTodo(TodoID("no-such-todo"), chatProject.id)));
    EXPECT_EQ(chatCount(), 1u);
    broadcasts();

    run(store().remoteCommands().remoteSetTodoStatus(todos[0].id, TodoStatus::done));
    EXPECT_EQ(onMainValue([&] { return store().todoList().todos(); })[0].status, TodoStatus::done);
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
    run(store().remoteCommands().remoteDeleteTodo(todos[0].id));
    EXPECT_TRUE(onMainValue([&] { return store().todoList().todos().empty(); }));
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
}

TEST_F(RemoteChats, AChatInAnotherComputersProjectIsAskedOfItsOwner) {
    auto peer = std::make_shared<RecordingPeerClient>();
    ProjectSummary remote(ProjectID("far"), "Far project", false, false, false, std::string("mac-2"),
                          std::string("Studio"));
    ProjectSummary local(chatProject.id, chatProject.name, false, false, false, std::nullopt, std::nullopt);
    auto banner = [&] { return onMainValue([&] { return store().lastError(); }); };

    // Remote access off: the owner's name, or "That computer" without one.
    for (std::optional<std::string> label :
         {std::optional<std::string>("Studio"), std::optional<std::string>()}) {
        remote.hostLabel = label;
        run(store().startRemoteChat(remote, "hello", std::nullopt, std::nullopt, false));
        EXPECT_EQ(banner(), label.value_or("That computer") +
                                " isn\u2019t reachable right now \u2014 the chat wasn\u2019t started.");
    }
    remote.hostLabel = "Studio";

    onMain([&] {
        store().setPeerClient(peer);
        store().setLastError(std::nullopt);
    });
    // A project of this computer sends nothing and says nothing.
    run(store().startRemoteChat(local, "hello", std::nullopt, std::nullopt, false));
    EXPECT_TRUE(peer->sent.empty());
    EXPECT_FALSE(banner());

    // The composer's choices beyond model, effort and auto-approve never travel.
    run(store().startRemoteChat(remote, "hello", std::string("opus"), std::string("low"), true));
    ASSERT_EQ(peer->sent.size(), 3u);
    for (const auto& [message, host] : peer->sent)
        EXPECT_EQ(host, "mac-2");
    const auto* start = peer->sent[0].first.payloadIf<ClientMsg::StartChat>();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->request.message, "hello");
    EXPECT_EQ(start->request.model, std::optional<std::string>("opus"));
    EXPECT_EQ(start->request.effort, std::optional<std::string>("low"));
    EXPECT_EQ(start->request.auto_, std::optional<bool>(true));
    EXPECT_TRUE(start->request.useWorktree);
    EXPECT_FALSE(start->request.baseBranch);
    EXPECT_TRUE(start->request.attachments.empty());
    EXPECT_FALSE(start->request.requestID);
    EXPECT_TRUE(peer->sent[1].first.is<ClientMsg::ListSessions>());
    EXPECT_TRUE(peer->sent[2].first.is<ClientMsg::ListDashboard>());
    // Nothing of it is kept here.
    EXPECT_EQ(chatCount(), 0u);
    EXPECT_FALSE(onMainValue([&] { return store().openSessionID(); }));
    EXPECT_FALSE(banner());

    // Remote access switched off while the start is handed over: the list requests are skipped.
    peer->sent.clear();
    peer->onSend = [&] { store().setPeerClient(nullptr); };
    run(store().startRemoteChat(remote, "hello", std::nullopt, std::nullopt, false));
    EXPECT_EQ(peer->sent.size(), 1u);
    EXPECT_FALSE(banner());

    // No live link to the owner.
    onMain([&] { store().setPeerClient(peer); });
    peer->sent.clear();
    peer->live = false;
    run(store().startRemoteChat(remote, "hello", std::nullopt, std::nullopt, false));
    EXPECT_EQ(peer->sent.size(), 1u);
    EXPECT_EQ(banner(), std::optional<std::string>(
                            "Studio isn\u2019t reachable right now \u2014 the chat wasn\u2019t started."));
}

} // namespace
} // namespace morvane
