#pragma once

// The commands paired devices give this computer, built alone over the chats, the open chat, the
// to-do list, the locks, the project registry and the dashboards, and the domains below them: one
// project over a real repository, the real worktree manager, real SQLite and scripted agents, with
// what the domains broadcast to the devices collected and the commands' refusals caught.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../ControlPanel/ControlPanelRig.h"
#include "../OpenChat/OpenChatRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {

// The remote commands over the chats, the open chat, the to-do list, the locks, the project
// registry and the dashboards, as the store registers them.
inline void addRemoteCommands(DomainRig& rig) {
    rig.add<RemoteCommands, Chats, OpenChat, TodoList, FileLocks, ProjectRegistry, Dashboards>(
        "RemoteCommands", [&rig](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<RemoteCommands>(rig.state(),
                                                    RemoteCommands::Services{
                                                        .chats = deps.get<Chats>(),
                                                        .openChat = deps.get<OpenChat>(),
                                                        .todoList = deps.get<TodoList>(),
                                                        .fileLocks = deps.get<FileLocks>(),
                                                        .projectRegistry = deps.get<ProjectRegistry>(),
                                                        .dashboards = deps.get<Dashboards>(),
                                                    });
        });
}

class RemoteCommandsAlone : public OpenChatOverNewChats {
protected:
    void SetUp() override {
        OpenChatOverNewChats::SetUp();
        // A sync host's stream is open, as the store's is once remote access serves: the domains
        // broadcast only then.
        onMain([&] { state().setSyncBroadcastContinuation(std::make_shared<HostBroadcastContinuation>()); });
        state().events().broadcast.subscribe(
            [this](HostBroadcast value) { sent.push_back(std::move(value)); });
        chatProject = project();
        addProject(chatProject);
    }
    void addAbove(DomainRig& domains) override {
        domains.addTodoList();
        domains.addProjectRegistry({},
                                   ProjectRegistry::Hooks{
                                       .reloadProjects = []() -> boost::asio::awaitable<void> { co_return; },
                                       .reloadSessions = []() -> boost::asio::awaitable<void> { co_return; },
                                   });
        domains.addDashboards();
        addRemoteCommands(domains);
    }

    RemoteCommands& remoteCommands() { return rig->get<RemoteCommands>(); }

    // Everything broadcast since the last call.
    std::vector<HostBroadcast> broadcasts() {
        settle();
        return std::exchange(sent, {});
    }
    static int count(const std::vector<HostBroadcast>& values,
                     const std::function<bool(const HostBroadcast&)>& is) {
        int n = 0;
        for (const auto& value : values)
            n += is(value) ? 1 : 0;
        return n;
    }
    static bool isDashboard(const HostBroadcast& value) { return value.is<HostBroadcast::Dashboard>(); }
    static std::function<bool(const HostBroadcast&)> updateOf(const SessionID& id) {
        return [id](const HostBroadcast& value) {
            const auto* summary = value.payloadIf<HostBroadcast::SessionUpdated>();
            return summary && summary->sessionID == id;
        };
    }

    // A chat of the project with a controller and no turn running.
    SessionID idleChat(bool useWorktree = false) {
        Chats::CreateSessionOptions o;
        o.title = "Remote target";
        o.useWorktree = useWorktree;
        o.startRun = false;
        return create(chatProject, std::move(o));
    }
    // A chat whose first turn runs, so that the test can feed it events.
    SessionID runningChat(const std::string& prompt = "start") {
        Chats::CreateSessionOptions o;
        o.title = "Running";
        o.prompt = prompt;
        o.useWorktree = false;
        o.startRun = true;
        SessionID id = create(chatProject, std::move(o));
        settle();
        EXPECT_EQ(backends.at(id)->runCount(), 1u);
        return id;
    }
    AgentEvent eventIn(const SessionID& id, AgentEvent::Kind kind) {
        AgentEvent e;
        e.sessionID = id;
        e.at = Date::fromReferenceSeconds(clockSeconds);
        e.kind = std::move(kind);
        return e;
    }
    void requestApproval(const SessionID& id, const std::string& approval) {
        ApprovalRequest request;
        request.id = ApprovalID(approval);
        request.sessionID = id;
        request.toolName = "Bash";
        request.title = "Run the tests";
        backends.at(id)->run(0)->yield(eventIn(id, kind::ApprovalRequested{request}));
        settle();
        ASSERT_EQ(result(controller(id)->snapshot()).pendingApprovals.size(), 1u);
    }

    // The command's `WireError`, or none when it succeeded.
    std::optional<WireError> failureOf(boost::asio::awaitable<void> command) {
        try {
            run(std::move(command));
        } catch (const WireError& error) {
            return error;
        }
        return std::nullopt;
    }

    Project chatProject;
    std::vector<HostBroadcast> sent;
};

} // namespace morvane::testing
