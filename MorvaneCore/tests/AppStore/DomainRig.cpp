/*
 * Registers the real domain services in the rig, each through a builder that makes the service
 * over the rig's state from the domains below it. Nothing is constructed when these functions run:
 * `DomainRig::build()` runs the builders later, in an order drawn from the dependency types named
 * after the domain in each `add` call. Those types match what the builder asks `deps` for. The
 * builders capture the rig itself and read its state when they run, so the rig must stay alive
 * until then. Two functions also attach handlers to the state at once, so a test that rebuilds the
 * loop's state does so before calling them.
 */
#include "DomainRig.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "HookedDomains.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane::testing {

void DomainRig::addFileLocks() {
    add<FileLocks, RemoteAccess>("FileLocks", [this](const DomainRegistry::Dependencies& deps) {
        // The hooks are left empty, so these locks have no arbiter to offer. A test of arbitration
        // registers `FileLocks` itself, with the `arbiter` hook set.
        return std::make_unique<FileLocks>(state(), deps.get<RemoteAccess>(), FileLocks::Hooks{});
    });
}

void DomainRig::addChats(Chats::Hooks hooks) {
    DomainTestState& table = state();
    // Subscribes on the state that is current now, not on the one the builder will see: a
    // `loop.rebuild` after this call would leave the new state's summaries without this upkeep.
    table.events().rowChanged.subscribe([&table](SessionSummary row) {
        const std::vector<SessionSummary>& rows = table.summaries();
        // Insert or replace by id. With rows a and b, a changed b is written over index 1, and an
        // unknown c is appended at the end, so an id has one row and keeps its place.
        const auto found =
            std::find_if(rows.begin(), rows.end(), [&](const SessionSummary& r) { return r.id == row.id; });
        // `found` is an iterator into the read-only rows, so the replacing branch turns it into an
        // index before it writes to the vector that `modifySummaries` hands out.
        if (found == rows.end())
            table.modifySummaries([&](auto& all) { all.push_back(std::move(row)); });
        else
            table.modifySummaries(
                [&](auto& all) { all[static_cast<std::size_t>(found - rows.begin())] = row; });
    });
    // The lambda is not mutable, so its captured `hooks` is const: the builder hands it on without
    // giving up its own.
    add<Chats, FileLocks, RemoteAccess>(
        "Chats", [this, hooks = std::move(hooks)](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<Chats>(state(), deps.get<FileLocks>(), deps.get<RemoteAccess>(), hooks);
        });
}

void DomainRig::addRemoteAccess() {
    // No dependency types follow the domain, which puts remote access at the bottom of the order.
    add<RemoteAccess>("RemoteAccess", [this](const DomainRegistry::Dependencies&) {
        return std::make_unique<RemoteAccess>(state(), RemoteAccess::Hooks{});
    });
}

void DomainRig::addRunners() {
    add<Runners, RemoteAccess>("Runners", [this](const DomainRegistry::Dependencies& deps) {
        return std::make_unique<Runners>(state(), deps.get<RemoteAccess>());
    });
}

void DomainRig::addMeshMessenger() {
    add<MeshMessenger, RemoteAccess, Runners>(
        "MeshMessenger", [this](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<MeshMessenger>(state(), deps.get<RemoteAccess>(), deps.get<Runners>());
        });
}

void DomainRig::addComposerTyping() {
    add<ComposerTyping, Runners, RemoteAccess>(
        "ComposerTyping", [this](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<ComposerTyping>(state(), deps.get<Runners>(), deps.get<RemoteAccess>());
        });
}

void DomainRig::addPeerCasts() {
    // The longest chain among the mesh services: remote access, then the runners, then the
    // messenger and the typing in either order, then the casts.
    add<PeerCasts, RemoteAccess, MeshMessenger, Runners, ComposerTyping>(
        "PeerCasts", [this](const DomainRegistry::Dependencies& deps) {
            // Designated initialisers have to follow the order in which `Services` declares its
            // fields, so a reordering there must be repeated here.
            return std::make_unique<PeerCasts>(state(), PeerCasts::Services{
                                                            .remoteAccess = deps.get<RemoteAccess>(),
                                                            .meshMessenger = deps.get<MeshMessenger>(),
                                                            .runners = deps.get<Runners>(),
                                                            .composerTyping = deps.get<ComposerTyping>(),
                                                        });
        });
}

// The returned hooks hold a reference to `state`, so they must not be called once that state has
// gone.
Chats::Hooks DomainRig::plainChatHooks(AppStoreState& state) {
    return Chats::Hooks{
        .makeController =
            [&state](const Session& session, const Project& project,
                     std::shared_ptr<TranscriptWriter> transcript, std::optional<Worktree> worktree,
                     std::vector<AgentEvent> history) {
                // The by-value parameters are moved into the arguments, while the backend,
                // worktrees, database, secrets and clock are read from the state at the time a
                // controller is made. Without a backend factory the controller gets a null
                // backend.
                SessionController::Arguments arguments{
                    .session = session,
                    .backend = state.backendFactory() ? state.backendFactory()(session) : nullptr,
                    .transcript = std::move(transcript),
                    .worktreeManager = state.worktrees(),
                    .project = project,
                    .worktree = std::move(worktree),
                    .metadataStore = state.database(),
                    .conversational = true,
                    .secrets = state.secrets(),
                    .sharedHistory = shareEvents(std::move(history)),
                    .now = state.now(),
                };
                return SessionController::create(state.engineExecutor(), state.blockingExecutor(),
                                                 state.userDefaults(), std::move(arguments));
            },
        .observe = [](std::shared_ptr<SessionController>, SessionID) {},
    };
}

void addOpenChat(DomainRig& rig, OpenChat::Mesh mesh) {
    rig.add<OpenChat, FileLocks, Chats, Shipping, Runners, RemoteAccess>(
        "OpenChat", [&rig, mesh = std::move(mesh)](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<OpenChat>(rig.state(), deps.get<FileLocks>(), deps.get<Chats>(),
                                              deps.get<Shipping>(), deps.get<Runners>(),
                                              deps.get<RemoteAccess>(), mesh);
        });
    // The state hands it a change of the open chat through its slot, which the registry empties
    // when it destroys the open chat: a change made before it is built or after it is gone goes
    // nowhere.
    auto slot = rig.slotOf<OpenChat>();
    // The captured `shared_ptr` keeps the slot alive, not the open chat, which the slot's own
    // `unique_ptr` owns. `slotOf` throws when the type is not registered, so it has to come after
    // `add`.
    rig.state().followOpenSession = [slot](const std::optional<SessionID>& before) {
        if (*slot) (*slot)->openSessionIDChanged(before);
    };
}

void addTransfers(DomainRig& rig, Transfers::Hooks hooks) {
    rig.add<Transfers, RemoteAccess, Runners, Chats>(
        "Transfers", [&rig, hooks = std::move(hooks)](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<Transfers>(rig.state(), deps.get<RemoteAccess>(), deps.get<Runners>(),
                                               deps.get<Chats>(), hooks);
        });
}

void DomainRig::addDavevaHub() {
    add<DavevaHub, FileLocks, RemoteAccess>("DavevaHub", [this](const DomainRegistry::Dependencies& deps) {
        return std::make_unique<DavevaHub>(state(), deps.get<FileLocks>(), deps.get<RemoteAccess>());
    });
}

void DomainRig::addTodoList() {
    add<TodoList, Chats>("TodoList", [this](const DomainRegistry::Dependencies& deps) {
        return std::make_unique<TodoList>(state(), deps.get<Chats>());
    });
}

void DomainRig::addShipping() {
    add<Shipping, FileLocks, Chats>("Shipping", [this](const DomainRegistry::Dependencies& deps) {
        return std::make_unique<Shipping>(state(), deps.get<FileLocks>(), deps.get<Chats>());
    });
}

void addProjectRegistry(DomainRig& rig, ProjectCloner::Credentials gitCredentials,
                        ProjectRegistry::Hooks hooks) {
    // The to-do list and the shipping both stand on the chats, and the chats on the locks. A full
    // order is therefore remote access, locks, chats, then runners, to-do list and shipping, and
    // this domain last.
    rig.add<ProjectRegistry, FileLocks, TodoList, Chats, Runners, Shipping>(
        "ProjectRegistry", [&rig, gitCredentials = std::move(gitCredentials),
                            hooks = std::move(hooks)](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<ProjectRegistry>(rig.state(), deps.get<FileLocks>(), deps.get<TodoList>(),
                                                     deps.get<Chats>(), deps.get<Runners>(),
                                                     deps.get<Shipping>(), gitCredentials, hooks);
        });
}

void DomainRig::addOrchestrator() {
    add<Orchestrator, Chats>("Orchestrator", [this](const DomainRegistry::Dependencies& deps) {
        return std::make_unique<Orchestrator>(state(), deps.get<Chats>());
    });
}

void DomainRig::addDashboards() {
    add<Dashboards, TodoList>("Dashboards", [this](const DomainRegistry::Dependencies& deps) {
        return std::make_unique<Dashboards>(state(), deps.get<TodoList>());
    });
}

void DomainRig::addChatRestore() {
    add<ChatRestore, Chats, RemoteAccess>("ChatRestore", [this](const DomainRegistry::Dependencies& deps) {
        // The restore is given the hooks of the chats already built, not the chats themselves.
        // `Chats` must still be a declared dependency, because `hooks()` is called on the finished
        // object.
        return std::make_unique<ChatRestore>(state(), deps.get<Chats>().hooks(), deps.get<RemoteAccess>());
    });
}

} // namespace morvane::testing
