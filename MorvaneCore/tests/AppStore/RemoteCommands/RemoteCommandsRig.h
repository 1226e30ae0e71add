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
#include "../HookedDomains.h"
#include "../OpenChat/OpenChatRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireError.h"
#include "RemoteCommandsChats.h"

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

class RemoteCommandsAlone : public RemoteCommandsChats<OpenChatOverNewChats> {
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
        addProjectRegistry(domains, {},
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
    std::vector<HostBroadcast> sent;
};

} // namespace morvane::testing
