/*
 * Builds the application's central store and wires its domains together, then passes calls on to
 * the domain that does the work. create() completes the lazy builders and makes the store under a
 * shared pointer. The constructor subscribes to what the domains raise, registers a factory for
 * each domain along with the domains it depends on, and has the registry build them as its last
 * step. Domains call downwards through plain references; what has to go back up travels as an
 * event or a hook that captures the store. The rest is forwarding, reactions to changed settings
 * and a count over the chat rows.
 */
#include "MorvaneCore/AppStore/AppStore.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/DomainRegistry.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/IntelligenceWorkers/IntelligenceWorkers.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/ScratchChats/ScratchChats.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/StoreServices.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace {

// The operations behind the casts flag, which the host description cannot probe itself: the casts'
// service sits above it. The flag is announced only once this build has them; the probe names the
// service's header, which must be included here, or it quietly fails and the flag is never
// announced.
template <class Store>
constexpr bool hostDescriptionServesCasts = requires(Store& s) {
    // Nothing here runs: the expression only asks whether these calls would compile. Store has to
    // stay a template parameter, because with a concrete type a call that does not fit would be a
    // build error instead of a false value.
    s.peerCasts().castTips();
    // The argument types are part of the probe. If castCatchUp stopped accepting two strings and a
    // 64-bit number, the build would still succeed and the flag would turn false, so a change to
    // that signature has to be made here too.
    s.peerCasts().castCatchUp(std::declval<std::string>(), std::declval<std::string>(),
                              std::declval<std::uint64_t>());
};

} // namespace

std::shared_ptr<AppStore> AppStore::create(std::shared_ptr<MainExecutor> mainExecutor,
                                           SettingsStore& userDefaults, Arguments arguments,
                                           LazyBuilders lazyBuilders) {
    // The sign-in coordinator for paired devices is the store's own unless the caller builds it.
    if (!lazyBuilders.agentLoginCoordinator) {
        // The engine's own executor wins, then the main one; with neither, the executor is left
        // empty. It is chosen here, ahead of the store's construction, because mainExecutor and
        // arguments are both moved from at that point.
        boost::asio::any_io_executor executor = arguments.engineExecutor ? arguments.engineExecutor
                                                : mainExecutor           ? mainExecutor->asioExecutor()
                                                                         : boost::asio::any_io_executor();
        // The builder carries its own copies of the executor and both brokers, so it can run long
        // after arguments is gone. Assigning it makes no coordinator yet; that happens when the
        // builder is called.
        lazyBuilders.agentLoginCoordinator = [executor, claude = arguments.claudeCredentialBroker,
                                              codex = arguments.codexCredentialBroker] {
            return AgentLoginCoordinator::create(executor, claude, codex);
        };
    }
    // Whoever builds the Daveva service, it reads the user's Daveva settings from the store's.
    if (lazyBuilders.davevaService)
        lazyBuilders.davevaService = [build = std::move(lazyBuilders.davevaService), &userDefaults] {
            // The caller's builder was moved into the capture before the wrapper was assigned to
            // the same field, so this calls the caller's builder and not the wrapper itself.
            std::shared_ptr<DavevaService> service = build();
            // A builder may give back null, which is passed on as it is. The service receives a
            // function and not a value, so each call of it reads the settings stored at that
            // moment. The function holds userDefaults by reference, so the SettingsStore has to
            // outlive the service.
            if (service)
                service->setSettings([&userDefaults] { return DavevaSettings::stored(userDefaults); });
            return service;
        };
    auto store = std::make_shared<AppStore>(ConstructionKey{}, std::move(mainExecutor), userDefaults,
                                            std::move(arguments), std::move(lazyBuilders));
    // This has to follow make_shared. While the constructor runs no shared pointer owns the store
    // yet, so weak_from_this() would be empty and shared_from_this() would throw.
    store->startShellEventSink();
    return store;
}

// arguments and lazyBuilders go to the base state without a move, and arguments is read again
// further down for the credential revocation and the git credentials. The body does three things
// in order: subscribe, register, build. The handlers and factories capture a bare this, which
// holds because the store owns the registry and takes the domains down in its own destructor.
AppStore::AppStore(ConstructionKey, std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
                   Arguments arguments, LazyBuilders lazyBuilders)
    : AppStoreState(std::move(mainExecutor), userDefaults, arguments, lazyBuilders),
      domains_(std::make_unique<DomainRegistry>()) {
    using Deps = DomainRegistry::Dependencies;
    // What the domains raise for the store to do, or for a domain above the one that raises it:
    // each is taken up here, once. Each chat made counts in this computer's presence card.
    StoreEvents& raised = events();
    // The handlers go through the domain members at the moment an event is raised, not when they
    // subscribe. That is why they can be set up here, although runners_ and the others are filled
    // only once the registry has built the domains.
    raised.chatMade.subscribe([this](const SessionID&) { runners_->publishRunnerPresence(); });
    // Rows from the domains take the same upsertSummary() that the store uses for its own changes,
    // for example in reconcileUnseenCompletion(), so both enter the list by one path.
    raised.rowChanged.subscribe([this](SessionSummary row) { upsertSummary(std::move(row)); });
    raised.broadcast.subscribe([this](HostBroadcast value) { broadcast(std::move(value)); });
    // PeerCasts is built on RemoteAccess, MeshMessenger, Runners and ComposerTyping. None of those
    // could name it as a dependency without closing a circle, so a cast they want published has to
    // come up as an event.
    raised.castToPublish.subscribe([this](CastToPublish cast) {
        return peerCasts_->publishCast(std::move(cast.channel), std::move(cast.typeID), std::move(cast.key),
                                       std::move(cast.payload), cast.deleted);
    });
    raised.feedMoment.subscribe([this](FeedMoment moment) {
        openChat_->recordFeedEvent(std::move(moment.kind), moment.session, std::move(moment.detail),
                                   std::nullopt, std::move(moment.counterpartHostID),
                                   std::move(moment.counterpartHostName));
    });
    raised.conflictArbitrationOn.subscribe([this] { return shipping_->activateMergeQueue(); });
    // TurnEnd sits at the top: it depends on Shipping, OpenChat and ProjectRegistry among others,
    // and no domain lists it. This event and the next are therefore how a lower domain reaches it.
    // The handlers return what the call gives back, so the result is not dropped here.
    raised.unshippedTurnFound.subscribe(
        [this](SessionID id) { return turnEnd_->shipIfCompleted(std::move(id)); });
    raised.agentMerged.subscribe(
        [this](SessionID id) { return turnEnd_->markShippedIfLanded(std::move(id)); });
    raised.sandboxesReleased.subscribe(
        [this] { return projectRegistry_->reapSharedControlContainerIfUnused(); });
    raised.chatToMove.subscribe([this](SessionID id, std::string destination) {
        return transfers_->moveSession(std::move(id), std::move(destination));
    });
    // Transfers and DavevaHub both depend on RemoteAccess, so RemoteAccess, or anything beneath
    // it, can reach them only through events such as these three.
    raised.peerLinksReconciled.subscribe([this] { return transfers_->recoverInterruptedTransfers(); });
    // Unlike its neighbours this handler returns nothing, so whoever raises the event gets no
    // result to wait for.
    raised.peerClientEnding.subscribe([this] { davevaHub_->deactivateDavevaReplication(); });
    raised.keyHolderRemoved.subscribe([this] { return davevaHub_->sealWithNewProjectKeys(); });

    // The domains, each with the domains it calls; the registry builds them in an order where each
    // comes after those, and destroys them in reverse. What a domain is still handed as a hook is
    // the store's own: the chats' controllers and their event pipeline, the start-up loads, the
    // peer client and the sync host's side of the store, and the following of another computer's
    // chat.
    DomainRegistry& domains = *domains_;
    domains.add<Dashboards, TodoList>("Dashboards", dashboards_, [this](const Deps& deps) {
        return std::make_unique<Dashboards>(*this, deps.get<TodoList>());
    });
    domains.add<SignIns, OpenChat, Runners, RemoteAccess>(
        "SignIns", signIns_, [this, revocation = arguments.meshCredentialRevocation](const Deps& deps) {
            return std::make_unique<SignIns>(*this, deps.get<OpenChat>(), deps.get<Runners>(),
                                             deps.get<RemoteAccess>(), revocation);
        });
    domains.add<FileLocks, RemoteAccess>("FileLocks", fileLocks_, [this](const Deps& deps) {
        return std::make_unique<FileLocks>(
            *this, deps.get<RemoteAccess>(),
            FileLocks::Hooks{
                .arbiter =
                    [this] {
                        // The store itself is the arbiter, handed out weakly: the store owns
                        // FileLocks, and a strong pointer kept there would hold the store alive
                        // for good. shared_from_this() throws while the store is still being
                        // constructed, so FileLocks must not call this hook from its constructor.
                        return std::weak_ptr<ConflictArbiter>(
                            std::static_pointer_cast<ConflictArbiter>(shared_from_this()));
                    },
            });
    });
    domains.add<RemoteAccess>("RemoteAccess", remoteAccess_, [this](const Deps&) {
        return std::make_unique<RemoteAccess>(
            *this, RemoteAccess::Hooks{
                       .makeBridge = [this]() -> std::shared_ptr<SyncHostBridge> {
                           // The bridge gets a weak pointer, so a sync host that keeps its bridge
                           // does not keep the store alive. Each call makes a new bridge.
                           return std::make_shared<AppStoreSyncBridge>(weak_from_this(), mainAsio_);
                       },
                       .startPeerClient =
                           [this](DeviceIdentity identity, std::shared_ptr<PairedDeviceStore> store,
                                  std::shared_ptr<SyncHost> host) {
                               return startPeerClient(std::move(identity), std::move(store), std::move(host));
                           },
                       .currentLocalAddresses = [this] { return currentLocalAddresses(); },
                   });
    });
    domains.add<TodoList, Chats>("TodoList", todoList_, [this](const Deps& deps) {
        return std::make_unique<TodoList>(*this, deps.get<Chats>());
    });
    domains.add<Orchestrator, Chats>("Orchestrator", orchestrator_, [this](const Deps& deps) {
        return std::make_unique<Orchestrator>(*this, deps.get<Chats>());
    });
    domains.add<MeshMessenger, RemoteAccess, Runners>(
        "MeshMessenger", meshMessenger_, [this](const Deps& deps) {
            return std::make_unique<MeshMessenger>(*this, deps.get<RemoteAccess>(), deps.get<Runners>());
        });
    domains.add<Guests>("Guests", guests_, [this](const Deps&) { return std::make_unique<Guests>(*this); });
    domains.add<DavevaHub, FileLocks, RemoteAccess>("DavevaHub", davevaHub_, [this](const Deps& deps) {
        return std::make_unique<DavevaHub>(*this, deps.get<FileLocks>(), deps.get<RemoteAccess>());
    });
    domains.add<Runners, RemoteAccess>("Runners", runners_, [this](const Deps& deps) {
        return std::make_unique<Runners>(*this, deps.get<RemoteAccess>());
    });
    domains.add<Transfers, RemoteAccess, Runners, Chats>("Transfers", transfers_, [this](const Deps& deps) {
        return std::make_unique<Transfers>(
            *this, deps.get<RemoteAccess>(), deps.get<Runners>(), deps.get<Chats>(),
            Transfers::Hooks{
                .reconstructController =
                    [this](const Session& session, const Project& project, std::vector<AgentEvent> events,
                           std::shared_ptr<TranscriptWriter> writer) {
                        // The hook takes the events as a plain vector and moves them through
                        // shareEvents(), which gives them the form the store's controller
                        // functions take. The hook that Chats gets for makeController does the
                        // same with its history.
                        return reconstructController(session, project, shareEvents(std::move(events)),
                                                     std::move(writer));
                    },
                .observe = [this](std::shared_ptr<SessionController> controller,
                                  SessionID id) { observe(std::move(controller), std::move(id)); },
            });
    });
    domains.add<Shipping, FileLocks, Chats>("Shipping", shipping_, [this](const Deps& deps) {
        return std::make_unique<Shipping>(*this, deps.get<FileLocks>(), deps.get<Chats>());
    });
    domains.add<ProjectRegistry, FileLocks, TodoList, Chats, Runners, Shipping>(
        "ProjectRegistry", projectRegistry_,
        [this, gitCredentials = arguments.gitCredentials](const Deps& deps) {
            return std::make_unique<ProjectRegistry>(
                *this, deps.get<FileLocks>(), deps.get<TodoList>(), deps.get<Chats>(), deps.get<Runners>(),
                deps.get<Shipping>(), gitCredentials,
                ProjectRegistry::Hooks{
                    .reloadProjects = [this] { return loadProjects(); },
                    .reloadSessions = [this] { return loadSessions(false); },
                });
        });
    domains.add<Chats, FileLocks, RemoteAccess>("Chats", chats_, [this](const Deps& deps) {
        return std::make_unique<Chats>(
            *this, deps.get<FileLocks>(), deps.get<RemoteAccess>(),
            Chats::Hooks{
                .makeController =
                    [this](const Session& session, const Project& project,
                           std::shared_ptr<TranscriptWriter> transcript, std::optional<Worktree> worktree,
                           std::vector<AgentEvent> history) {
                        return makeController(session, project, std::move(transcript), std::move(worktree),
                                              shareEvents(std::move(history)));
                    },
                .observe = [this](std::shared_ptr<SessionController> controller,
                                  SessionID id) { observe(std::move(controller), std::move(id)); },
            });
    });
    domains.add<ChatRestore, Chats, RemoteAccess>("ChatRestore", chatRestore_, [this](const Deps& deps) {
        // ChatRestore borrows the hooks that Chats was built with, so restored chats get their
        // controllers and observers from the same functions as other chats. This works only
        // because Chats is listed as a dependency and so exists by now.
        return std::make_unique<ChatRestore>(*this, deps.get<Chats>().hooks(), deps.get<RemoteAccess>());
    });
    domains.add<OpenChat, FileLocks, Chats, Shipping, Runners, RemoteAccess>(
        "OpenChat", openChat_, [this](const Deps& deps) {
            return std::make_unique<OpenChat>(
                *this, deps.get<FileLocks>(), deps.get<Chats>(), deps.get<Shipping>(), deps.get<Runners>(),
                deps.get<RemoteAccess>(),
                OpenChat::Mesh{
                    .startRemoteStream =
                        [this](const SessionID& id, const std::string& host) {
                            return startRemoteStream(id, host);
                        },
                    .closeLeftRemoteSession = [this] { closeLeftRemoteSession(); },
                });
        });
    domains.add<RemoteCommands, Chats, OpenChat, TodoList, FileLocks, ProjectRegistry, Dashboards>(
        "RemoteCommands", remoteCommands_, [this](const Deps& deps) {
            // Larger sets of dependencies go in as a struct with named fields, which keeps two
            // references from being swapped unnoticed. Designated initialisers must follow the
            // order in which the struct declares its fields, so a new one has to be placed
            // accordingly.
            return std::make_unique<RemoteCommands>(*this, RemoteCommands::Services{
                                                               .chats = deps.get<Chats>(),
                                                               .openChat = deps.get<OpenChat>(),
                                                               .todoList = deps.get<TodoList>(),
                                                               .fileLocks = deps.get<FileLocks>(),
                                                               .projectRegistry = deps.get<ProjectRegistry>(),
                                                               .dashboards = deps.get<Dashboards>(),
                                                           });
        });
    domains.add<ComposerTyping, Runners, RemoteAccess>(
        "ComposerTyping", composerTyping_, [this](const Deps& deps) {
            return std::make_unique<ComposerTyping>(*this, deps.get<Runners>(), deps.get<RemoteAccess>());
        });
    domains.add<ControlPanel, OpenChat, Shipping, ProjectRegistry>(
        "ControlPanel", controlPanel_, [this](const Deps& deps) {
            return std::make_unique<ControlPanel>(*this, deps.get<OpenChat>(), deps.get<Shipping>(),
                                                  deps.get<ProjectRegistry>());
        });
    domains.add<RemoteReads, OpenChat>("RemoteReads", remoteReads_, [this](const Deps& deps) {
        return std::make_unique<RemoteReads>(*this, deps.get<OpenChat>());
    });
    domains.add<MeshDiagnostics, RemoteAccess, Runners>(
        "MeshDiagnostics", meshDiagnosticsReport_, [this](const Deps& deps) {
            return std::make_unique<MeshDiagnostics>(*this, MeshDiagnostics::Services{
                                                                .remoteAccess = deps.get<RemoteAccess>(),
                                                                .runners = deps.get<Runners>(),
                                                            });
        });
    domains.add<ScratchChats, Chats>("ScratchChats", scratchChats_, [this](const Deps& deps) {
        return std::make_unique<ScratchChats>(*this, deps.get<Chats>());
    });
    domains.add<PeerCasts, RemoteAccess, MeshMessenger, Runners, ComposerTyping>(
        "PeerCasts", peerCasts_, [this](const Deps& deps) {
            return std::make_unique<PeerCasts>(*this, PeerCasts::Services{
                                                          .remoteAccess = deps.get<RemoteAccess>(),
                                                          .meshMessenger = deps.get<MeshMessenger>(),
                                                          .runners = deps.get<Runners>(),
                                                          .composerTyping = deps.get<ComposerTyping>(),
                                                      });
        });
    domains.add<HostDescription, RemoteAccess>("HostDescription", hostDescription_, [this](const Deps& deps) {
        // The answer is fixed at compile time, and AppStore is a complete type here, so the probe
        // can look up peerCasts() on it.
        return std::make_unique<HostDescription>(*this, deps.get<RemoteAccess>(),
                                                 HostDescription::StoreServes{
                                                     .casts = hostDescriptionServesCasts<AppStore>,
                                                 });
    });
    domains.add<IntelligenceWorkers>("IntelligenceWorkers", intelligenceWorkers_, [this](const Deps&) {
        return std::make_unique<IntelligenceWorkers>(*this);
    });
    domains.add<TurnEnd, Chats, OpenChat, FileLocks, ProjectRegistry, Shipping, Orchestrator>(
        "TurnEnd", turnEnd_, [this](const Deps& deps) {
            return std::make_unique<TurnEnd>(*this, TurnEnd::Services{
                                                        .chats = deps.get<Chats>(),
                                                        .openChat = deps.get<OpenChat>(),
                                                        .fileLocks = deps.get<FileLocks>(),
                                                        .projectRegistry = deps.get<ProjectRegistry>(),
                                                        .shipping = deps.get<Shipping>(),
                                                        .orchestrator = deps.get<Orchestrator>(),
                                                    });
        });
    // This stays last: a domain added below it would not be part of this build, and the domain
    // members used by the handlers and forwarding methods are filled here.
    domains.build();
}

// The domains go before the state they read, in the reverse of the order they were built in.
AppStore::~AppStore() {
    // By now the last shared pointer is gone: weak_from_this() yields an empty pointer and
    // shared_from_this() throws. A domain's destructor therefore must not call the arbiter hook.
    // The other members of the store are still intact while the domains go.
    domains_->destroy();
}

const DomainRegistry& AppStore::domainRegistry() const {
    return *domains_;
}

// A plain function, not a coroutine: it moves its arguments on and returns the awaitable FileLocks
// made. Nothing here keeps the store alive while that awaitable runs. The forwarding methods below
// work the same way.
boost::asio::awaitable<ArbitrationOutcome> AppStore::arbitrate(SessionID sessionID, std::string task,
                                                               std::vector<std::string> files,
                                                               std::optional<std::string> toolUseID) {
    return fileLocks_->arbitrate(std::move(sessionID), std::move(task), std::move(files),
                                 std::move(toolUseID));
}

boost::asio::awaitable<void> AppStore::observeCommand(SessionID sessionID,
                                                      MCPReportRecords::CommandReportCall call) {
    return shipping_->observeCommand(std::move(sessionID), std::move(call));
}

// This and the four host command methods after it go to the one Shipping object that OpenChat,
// ProjectRegistry, ControlPanel and TurnEnd also hold, so they share its state.
boost::asio::awaitable<HostCommandClearance> AppStore::beginHostCommand(SessionID sessionID,
                                                                        std::string command, bool override) {
    return shipping_->beginHostCommand(std::move(sessionID), std::move(command), override);
}

boost::asio::awaitable<void> AppStore::endHostCommand(SessionID sessionID) {
    return shipping_->endHostCommand(std::move(sessionID));
}

boost::asio::awaitable<void> AppStore::enqueueHostCommandWait(SessionID sessionID, std::string command) {
    return shipping_->enqueueHostCommandWait(std::move(sessionID), std::move(command));
}

boost::asio::awaitable<HostCommandClearance> AppStore::claimQueuedHostCommand(SessionID sessionID,
                                                                              std::string command) {
    return shipping_->claimQueuedHostCommand(std::move(sessionID), std::move(command));
}

boost::asio::awaitable<void> AppStore::dequeueHostCommandWait(SessionID sessionID) {
    return shipping_->dequeueHostCommandWait(std::move(sessionID));
}

void AppStore::settingChanged(Property p) {
    switch (p) {
    // A new banner text drops what the old one was tied to; a writer that ties it to a chat or
    // marks it as information does so after writing it.
    case Property::lastError:
        setLastErrorSessionID(std::nullopt);
        setLastErrorIsBenign(false);
        break;
    case Property::toolSummaryScope:
        // The caches go first. Summaries made under the old scope would otherwise still be there
        // for the refresh to pick up.
        openChat_->clearToolSummaryCaches();
        openChat_->refreshToolGroupSummaries();
        break;
    case Property::summarizeToolCalls:
        // The scope is unchanged here, so cached summaries still fit and are kept.
        openChat_->refreshToolGroupSummaries();
        break;
    case Property::enabledStatusProviders:
        dashboards_->enabledStatusProvidersChanged();
        break;
    // Other properties need no reaction. Because of this default the compiler does not point out a
    // newly added property, so one that needs handling must be given its case by hand.
    default:
        break;
    }
}

void AppStore::openSessionIDChanged(const std::optional<SessionID>& before) {
    openChat_->openSessionIDChanged(before);
}

boost::asio::awaitable<void> AppStore::resumeRemoteAccess() {
    // Like any asio awaitable, this body starts only when it is awaited or spawned. The producer
    // is started by an ordinary call, so that call has returned before the sync server begins to
    // start.
    davevaHub_->startDavevaProducer();
    co_await remoteAccess_->startSyncServer();
}

// Counts this computer's chats with a turn under way. With local rows that are running,
// awaitingApproval and finished, plus a running row from another computer, the result is 2. With
// no rows it is 0.
std::int64_t AppStore::localTurnInFlightCount() const {
    std::int64_t count = 0;
    for (const auto& row : summaries()) {
        // A row with a host identifier belongs to another computer's chat, whatever its status.
        if (row.hostID) continue;
        // A turn held up by an approval still counts, as it goes on once answered. A chat in
        // awaitingInput does not: its turn has ended.
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running ||
            row.status == SessionStatus::awaitingApproval)
            ++count;
    }
    return count;
}
} // namespace morvane
