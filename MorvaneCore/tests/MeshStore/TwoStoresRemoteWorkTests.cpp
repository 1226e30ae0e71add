// A paired computer puts work on the other: a chat in one of its projects, a to-do it then
// dispatches, and a project cloned there from a git server on the network; a chat in a project
// of its own never leaves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Git/GitTestSupport.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "Support/ScopedHome.h"

namespace morvane::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t remoteWorkGitPort = 47290;
constexpr const char* remoteWorkNotAllowed = "createProject: only https and ssh git URLs can be cloned";

// Hands a message to the live link to `host`, as the store's own remote operations do.
asio::awaitable<bool> remoteWorkSend(std::shared_ptr<AppStore> store, ClientMsg message, std::string host) {
    std::shared_ptr<PeerClient> client = store->peerClient();
    if (!client) co_return false;
    auto sending = client->sendCommand(std::move(message), std::move(host));
    co_return co_await std::move(sending);
}

class TwoStoresRemoteWork : public TwoStores {
protected:
    // A's project as B's sidebar shows it, once A's dashboard has reached B.
    std::optional<ProjectSummary> projectOfAAsBSeesIt(const ProjectID& id) {
        std::optional<ProjectSummary> found;
        b->waitFor([&] {
            found = b->store().projectSummary(id);
            return found && found->hostID;
        });
        if (found && !found->hostID) found.reset();
        return found;
    }

    // B's view of A: what B's peer client last heard from it.
    std::optional<PeerPresence> presenceOfAOnB() {
        const std::string hostA = hostIDOf(*a);
        return b->onMain([&]() -> std::optional<PeerPresence> {
            for (const PeerPresence& peer : b->store().meshPeers())
                if (peer.deviceID == hostA) return peer;
            return std::nullopt;
        });
    }

    bool sendFromBToA(ClientMsg message) {
        return b->run(remoteWorkSend(b->storePointer(), std::move(message), hostIDOf(*a)));
    }

    // The first prompt of every chat whose agent A started.
    std::vector<std::string> promptsOnA() {
        std::vector<std::string> prompts;
        std::lock_guard guard(agentsA.mutex);
        for (const auto& [id, agent] : agentsA.byChat) {
            std::lock_guard agentGuard(agent->mutex);
            for (const RunSpec& start : agent->starts)
                prompts.push_back(start.prompt.plainText().value_or(""));
        }
        return prompts;
    }
    bool promptReachedA(const std::string& prompt) {
        return a->waitFor([&] {
            const std::vector<std::string> prompts = promptsOnA();
            return std::find(prompts.begin(), prompts.end(), prompt) != prompts.end();
        });
    }

    // A's only chat in `project`, once there is one.
    std::optional<SessionID> chatOnA(const ProjectID& project) {
        std::optional<SessionID> id;
        a->waitFor([&] {
            const std::vector<SessionSummary> rows = a->store().projectRegistry().summaries(project);
            if (!rows.empty()) id = rows.front().id;
            return id.has_value();
        });
        return id;
    }

    // B asks A for a project and waits for A's answer, which reaches B's store through its peer
    // client's reply handler.
    std::optional<WireProjectCreated> createProjectOnA(WireCreateProjectRequest request) {
        static int nextRequest = 1;
        const std::string requestID = "create-" + std::to_string(nextRequest++);
        request.requestID = requestID;
        auto answer = std::make_shared<std::promise<std::optional<WireProjectCreated>>>();
        std::future<std::optional<WireProjectCreated>> answered = answer->get_future();
        b->onMain([&] {
            b->store().modifyProjectCreatedWaiters([&](auto& waiters) {
                waiters.emplace(requestID, Continuation<std::optional<WireProjectCreated>>(
                                               [answer](std::optional<WireProjectCreated> reply) {
                                                   answer->set_value(std::move(reply));
                                               }));
            });
        });
        if (!sendFromBToA(ClientMsg::createProject(std::move(request)))) return std::nullopt;
        if (answered.wait_for(90s) != std::future_status::ready) return std::nullopt;
        return answered.get();
    }

    // Whether git on A lists the repository at `url` within a few seconds: the daemon is up and
    // B's address is reachable from A.
    bool aReaches(const std::string& url) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (network_->a.tryRun({"git", "ls-remote", "--", url}, 5s).exitCode == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    ScopedHome home;
};

TEST_F(TwoStoresRemoteWork, AChatStartedFromBRunsOnAAndBListsIt) {
    a->start();
    const Project project = a->addProject("parser");
    b->start();
    pairBWithA();

    const std::optional<ProjectSummary> row = projectOfAAsBSeesIt(project.id);
    ASSERT_TRUE(row) << "B never listed A's project";
    EXPECT_EQ(row->hostID, hostIDOf(*a));
    EXPECT_EQ(row->hostLabel, std::optional<std::string>("Studio"));

    b->run(b->store().startRemoteChat(*row, "  Why does the parser stall?\n", std::string("opus"),
                                      std::nullopt, false));
    EXPECT_FALSE(b->onMain([&] { return b->store().lastError(); }));

    const std::optional<SessionID> chat = chatOnA(project.id);
    ASSERT_TRUE(chat) << "no chat appeared on A; B heard from A: "
                      << presenceOfAOnB().value_or(PeerPresence{}).lastError.value_or("nothing");
    EXPECT_TRUE(promptReachedA("Why does the parser stall?")) << "the prompt never reached A's agent";
    const Session made = *a->onMain([&] { return a->store().database()->loadSession(*chat); });
    EXPECT_EQ(made.model, std::optional<std::string>("opus"));
    EXPECT_NE(made.worktreePath, project.rootPath) << "the chat asked for a worktree of its own";
    // The chat runs on A alone: B keeps no record of it, only A's row.
    EXPECT_TRUE(chatOnAAsBSeesIt(*chat)) << "B never listed the new chat";
    EXPECT_TRUE(b->onMain([&] { return b->store().summaries().empty(); }));
    EXPECT_EQ(promptsOnA().size(), 1u);
}

TEST_F(TwoStoresRemoteWork, AToDoCapturedFromBIsKeptOnAAndDispatchedThere) {
    a->start();
    const Project project = a->addProject("release");
    b->start();
    pairBWithA();
    ASSERT_TRUE(projectOfAAsBSeesIt(project.id));

    ASSERT_TRUE(sendFromBToA(ClientMsg::captureTodo(CaptureTodoRequest{"Tag the release", project.id})));
    std::optional<Todo> todo;
    ASSERT_TRUE(a->waitFor([&] {
        for (const Todo& t : a->store().todoList().todos())
            if (t.text == "Tag the release") todo = t;
        return todo.has_value();
    })) << "the to-do never reached A";
    EXPECT_EQ(todo->projectID, std::optional<ProjectID>(project.id));
    EXPECT_EQ(todo->status, TodoStatus::open);
    // Stored, not only listed: a restart of A reads it back.
    std::vector<Todo> stored = a->onMain([&] { return a->store().database()->loadTodos(); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, todo->id);
    // A's fresh dashboard tells B.
    EXPECT_TRUE(b->waitFor([&] {
        const std::optional<PeerPresence> peer = [&]() -> std::optional<PeerPresence> {
            for (const PeerPresence& p : b->store().meshPeers())
                if (p.dashboard) return p;
            return std::nullopt;
        }();
        if (!peer) return false;
        return std::any_of(peer->dashboard->todos.begin(), peer->dashboard->todos.end(),
                           [&](const WireTodo& t) { return t.id == todo->id; });
    })) << "B never saw the to-do in A's dashboard";

    // B dispatches it: the to-do's text starts a chat on A, which A's window opens.
    ASSERT_TRUE(sendFromBToA(ClientMsg::dispatchTodo(todo->id, project.id)));
    const std::optional<SessionID> chat = chatOnA(project.id);
    ASSERT_TRUE(chat) << "the dispatched to-do started no chat on A";
    EXPECT_TRUE(promptReachedA("Tag the release"));
    EXPECT_TRUE(a->waitFor([&] {
        const auto& todos = a->store().todoList().todos();
        return todos.size() == 1 && todos[0].dispatchedSessionID == chat;
    })) << "the to-do was not marked dispatched to its chat";
    EXPECT_EQ(a->onMain([&] { return a->store().openSessionID(); }), chat);
    EXPECT_TRUE(chatOnAAsBSeesIt(*chat));
}

TEST_F(TwoStoresRemoteWork, AProjectIsClonedOnAFromAGitServerOnTheNetworkAndOnlyNetworkURLsAreTried) {
    // The repository lives on B and git daemon serves it on B's address. Devices may not pick
    // git's own protocol, so A reaches the daemon through the ssh transport: the stand-in for
    // ssh carries git's stream over TCP to the daemon, which runs the same upload-pack.
    const fs::path served = folder.path / "served" / "tool";
    network_->b.shell("mkdir -p '" + served.string() + "' && cd '" + served.string() +
                      "' && git init -q -b main && echo tool > README && git add README && "
                      "git -c user.name=t -c user.email=t@example.invalid commit -q -m start");
    std::shared_ptr<NetnsProcess> daemon = network_->b.spawn(
        {"git", "daemon", "--reuseaddr", "--export-all", "--informative-errors",
         "--base-path=" + (folder.path / "served").string(), std::string("--listen=") + twoStoresAddressB,
         "--port=" + std::to_string(remoteWorkGitPort)});
    const fs::path bridge = folder.path / "ssh-to-git-daemon";
    {
        std::ofstream script(bridge);
        script << "#!/bin/bash\n"
                  "host=\"${@: -2:1}\"\n"
                  "command=\"${@: -1}\"\n"
                  "service=\"${command%% *}\"\n"
                  "path=\"${command#* }\"; path=\"${path#\\'}\"; path=\"${path%\\'}\"\n"
                  "exec 3<>\"/dev/tcp/$host/"
               << remoteWorkGitPort
               << "\" || exit 128\n"
                  "request=\"$service $path\"\n"
                  "printf '%04x%s\\0host=%s\\0' $((4 + ${#request} + 6 + ${#host} + 1)) \"$request\" "
                  "\"$host\" >&3\n"
                  "cat <&3 &\n"
                  "cat >&3\n"
                  "wait\n";
    }
    fs::permissions(bridge, fs::perms::owner_all);
    gittest::ScopedEnvironment environment;
    environment.set("GIT_SSH_COMMAND", bridge.string());
    environment.set("GIT_SSH_VARIANT", std::string("simple"));
    const std::string daemonURL =
        "git://" + std::string(twoStoresAddressB) + ":" + std::to_string(remoteWorkGitPort) + "/tool";
    ASSERT_TRUE(aReaches(daemonURL)) << daemon->log();

    a->start();
    const Project local = a->addProject("notes");
    b->start();
    pairBWithA();
    ASSERT_TRUE(projectOfAAsBSeesIt(local.id));

    // Whatever names this computer's files or git's own daemon is refused before any clone.
    for (const std::string& url : {"file://" + served.string(), served.string(), local.rootPath,
                                   "file://" + local.rootPath, daemonURL}) {
        SCOPED_TRACE(url);
        const std::optional<WireProjectCreated> refused = createProjectOnA({url, std::nullopt, std::nullopt});
        ASSERT_TRUE(refused) << "A never answered";
        EXPECT_FALSE(refused->projectID);
        EXPECT_EQ(refused->error, std::optional<std::string>(remoteWorkNotAllowed));
    }
    EXPECT_EQ(a->onMain([&] { return a->store().projects().size(); }), 1u);
    EXPECT_FALSE(fs::exists(home.control()) && !fs::is_empty(home.control()));

    // An ssh URL passes the checks and is tried: a repository the daemon does not serve fails in
    // git, with git's own words, not as a refused URL.
    const std::string sshBase = "ssh://" + std::string(twoStoresAddressB);
    const std::optional<WireProjectCreated> missing =
        createProjectOnA({sshBase + "/nothing-here", std::nullopt, std::nullopt});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->projectID);
    ASSERT_TRUE(missing->error);
    EXPECT_TRUE(missing->error->starts_with("Clone failed: ")) << *missing->error;
    EXPECT_NE(missing->error->find("no such repository"), std::string::npos) << *missing->error;

    // The served repository is cloned on A into its managed folder and becomes a project there.
    const std::optional<WireProjectCreated> created =
        createProjectOnA({sshBase + "/tool", std::nullopt, std::string("Tool")});
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->projectID) << created->error.value_or("");
    EXPECT_EQ(created->name, std::optional<std::string>("Tool"));
    EXPECT_FALSE(created->error);
    const std::optional<Project> made = a->onMain([&] { return a->store().project(*created->projectID); });
    ASSERT_TRUE(made);
    EXPECT_TRUE(ProjectCloner::isControlled(made->rootPath)) << made->rootPath;
    EXPECT_TRUE(fs::path(made->rootPath).string().starts_with(home.control().string()));
    EXPECT_TRUE(fs::exists(fs::path(made->rootPath) / "README"));
    EXPECT_EQ(made->defaultBranch.value, "main");
    EXPECT_TRUE(projectOfAAsBSeesIt(*created->projectID)) << "B never listed the new project";

    // Asked again under another spelling of the same remote, A answers with the project that
    // already tracks it and clones nothing.
    const std::optional<WireProjectCreated> again = createProjectOnA(
        {"ssh://git@" + std::string(twoStoresAddressB) + "/Tool.git", std::nullopt, std::nullopt});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->projectID, created->projectID) << again->error.value_or("");
    EXPECT_EQ(a->onMain([&] { return a->store().projects().size(); }), 2u);
    daemon->stop();
}

TEST_F(TwoStoresRemoteWork, AChatInAProjectOfBStaysOnBAndAnUnreachableOwnerIsNamed) {
    a->start();
    const Project remote = a->addProject("parser");
    b->start();
    const Project own = b->addProject("notes");
    pairBWithA();
    const std::optional<ProjectSummary> remoteRow = projectOfAAsBSeesIt(remote.id);
    ASSERT_TRUE(remoteRow);
    const std::optional<ProjectSummary> ownRow = b->onMain([&] { return b->store().projectSummary(own.id); });
    ASSERT_TRUE(ownRow);
    ASSERT_FALSE(ownRow->hostID);

    b->run(b->store().startRemoteChat(*ownRow, "Stay here", std::nullopt, std::nullopt, false));
    // What B sends A goes over one link in order: once the next start has made its chat on A,
    // anything the first had sent would have arrived before it.
    b->run(b->store().startRemoteChat(*remoteRow, "Go there", std::nullopt, std::nullopt, false));
    ASSERT_TRUE(chatOnA(remote.id));
    ASSERT_TRUE(promptReachedA("Go there"));
    EXPECT_EQ(promptsOnA(), std::vector<std::string>{"Go there"});
    EXPECT_FALSE(presenceOfAOnB().value_or(PeerPresence{}).lastError);
    EXPECT_TRUE(b->onMain([&] { return b->store().summaries().empty(); }));
    EXPECT_FALSE(b->onMain([&] { return b->store().lastError(); }));

    // A goes away: B says which computer it could not reach and sends nothing.
    a->stop();
    ASSERT_TRUE(b->waitFor([&] {
        const std::string hostA = *remoteRow->hostID;
        for (const PeerPresence& peer : b->store().meshPeers())
            if (peer.deviceID == hostA) return !peer.connected;
        return true;
    }));
    b->run(b->store().startRemoteChat(*remoteRow, "Go there again", std::nullopt, std::nullopt, false));
    EXPECT_EQ(b->onMain([&] { return b->store().lastError(); }),
              std::optional<std::string>(
                  "Studio isn\u2019t reachable right now \u2014 the chat wasn\u2019t started."));
    EXPECT_TRUE(b->onMain([&] { return b->store().summaries().empty(); }));
}

} // namespace
} // namespace morvane::testing
