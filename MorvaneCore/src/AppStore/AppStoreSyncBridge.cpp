// The sync host's calls into the store. Each one runs as a body on the store's main executor,
// over the store's existing operations and the chats' controllers; what the store cannot do yet
// is refused with a clear `unsupported` error rather than answered as if it had been done.

#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view syncBridgeEphemeralProject = "morvane.ephemeral";

WireError syncBridgeNoSuchSession(const SessionID& id) {
    return WireError(WireError::Code::unknownSession, "no such session", id);
}

WireError syncBridgeUnsupported(std::string what, std::optional<SessionID> id = std::nullopt) {
    return WireError(WireError::Code::unsupported, what + " is not supported by this host yet",
                     std::move(id));
}

// The process environment as far as the transport and direct-path settings read it.
std::map<std::string, std::string> syncBridgeEnvironment() {
    std::map<std::string, std::string> environment;
    for (std::string_view key :
         {SyncTransportSetting::setEnvKey, SyncTransportSetting::envKey, DirectPathSetting::envKey}) {
        const std::string name(key);
        if (const char* value = std::getenv(name.c_str())) environment[name] = value;
    }
    return environment;
}

} // namespace

struct AppStoreSyncBridgeBodies {
    using Weak = std::weak_ptr<AppStore>;

    static std::shared_ptr<SessionController> controller(AppStore& store, const SessionID& id) {
        auto found = store.controllers().find(id);
        return found == store.controllers().end() ? nullptr : found->second;
    }

    static asio::awaitable<HostInfo> hostInfo(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return HostInfo{};
        co_return HostInfo{store->syncHostID().value_or(store->syncHostName()), store->syncHostName()};
    }

    static asio::awaitable<WireCapabilities> capabilities(Weak weak) {
        auto store = weak.lock();
        MacHostCapabilityState state;
        if (store)
            state.directPathsEnabled =
                DirectPathSetting::enabled(syncBridgeEnvironment(), store->userDefaults());
        WireCapabilities caps = macHostCapabilities(state);
        // Only what this host serves is announced: a device that sees a flag relies on it.
        caps.canReceiveSessionTransfer = false;
        caps.canTransferOnRequest = false;
        caps.canMintPairingCode = false;
        caps.canCreateProjects = false;
        caps.canServeDaveva = false;
        caps.canReceiveSealedCredentials = false;
        caps.canRevokeCredentials = false;
        caps.canSyncRoster = false;
        caps.canDelegateIntelligence = false;
        caps.canBrokerAgentLogin = false;
        caps.canCast = false;
        caps.canStreamComposer = false;
        caps.canAcknowledgeDispatch = false;
        caps.canFetchDiff = false;
        co_return caps;
    }

    static asio::awaitable<PeerKind> hostKind(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->meshSelfKind() : PeerKind::mac();
    }

    static asio::awaitable<WireModelCatalog> modelCatalog(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->injectedModelCatalog() : WireModelCatalog{};
    }

    static asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<wire::SessionSummary>{};
        std::vector<wire::SessionSummary> rows = co_await store->sessionSummaries();
        co_return rows;
    }

    static asio::awaitable<std::optional<SessionSnapshot>> snapshot(Weak weak, SessionID id,
                                                                    std::optional<std::uint64_t> sinceSeq) {
        auto store = weak.lock();
        if (!store || store->transferringSessions().contains(id)) co_return std::nullopt;
        auto chat = controller(*store, id);
        if (!chat) co_return std::nullopt;
        SessionController::Snapshot live = co_await chat->snapshot();
        if (live.session.projectID.rawValue() == syncBridgeEphemeralProject) co_return std::nullopt;
        std::vector<AgentEvent> history = co_await chat->transcriptSoFar();
        store = weak.lock();
        if (!store) co_return std::nullopt;
        SnapshotStream stream = snapshotStream(history, sinceSeq, live.session.lastSeq);
        SessionSnapshot answer;
        answer.summary = store->wireSummary(live.session, live.pendingApprovals);
        answer.recentEvents = std::move(stream.recentEvents);
        answer.pendingApprovals = std::move(live.pendingApprovals);
        answer.cursor = stream.cursor;
        answer.toolSummaries = store->toolSummaryLinesForSnapshot(id);
        co_return answer;
    }

    static asio::awaitable<void> respondToApproval(Weak weak, ApprovalID approval, Decision decision,
                                                   std::string by) {
        auto store = weak.lock();
        if (!store) co_return;
        std::vector<std::shared_ptr<SessionController>> chats;
        for (const auto& [id, chat] : store->controllers())
            chats.push_back(chat);
        store.reset();
        for (const auto& chat : chats) {
            SessionController::Snapshot live = co_await chat->snapshot();
            const bool holds =
                std::any_of(live.pendingApprovals.begin(), live.pendingApprovals.end(),
                            [&](const ApprovalRequest& request) { return request.id == approval; });
            if (!holds) continue;
            co_await chat->respondToApproval(std::move(approval), std::move(decision), std::move(by));
            co_return;
        }
        throw WireError(WireError::Code::alreadyResolved, "approval already resolved");
    }

    static asio::awaitable<void> sendInput(Weak weak, SessionID id, AgentInput input) {
        auto store = weak.lock();
        if (!store) co_return;
        if (store->transferringSessions().contains(id))
            throw WireError(WireError::Code::unsupported, "session is being moved to another computer", id);
        auto chat = controller(*store, id);
        if (!chat) throw syncBridgeNoSuchSession(id);
        std::pair<AgentInput, std::optional<QueuedMessage>> prepared =
            co_await store->materializeRemoteAttachments(std::move(input), id);
        co_await chat->sendInput(std::move(prepared.first), std::move(prepared.second), true);
        SessionController::Snapshot live = co_await chat->snapshot();
        store = weak.lock();
        if (!store) co_return;
        store->broadcast(
            HostBroadcast::sessionUpdated(store->wireSummary(live.session, live.pendingApprovals)));
        if (store->openSessionID() == id) store->setOpenSession(live.session);
    }

    static asio::awaitable<void> interrupt(Weak weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return;
        auto chat = controller(*store, id);
        if (!chat) throw syncBridgeNoSuchSession(id);
        co_await store->interruptSession(id);
    }

    static asio::awaitable<void> cancelQueuedMessage(Weak weak, SessionID id, std::string messageID) {
        auto store = weak.lock();
        if (!store) co_return;
        auto chat = controller(*store, id);
        if (!chat) throw syncBridgeNoSuchSession(id);
        store.reset();
        co_await chat->cancelQueuedMessage(std::move(messageID));
    }

    static asio::awaitable<void> resolveProcessStall(Weak weak, SessionID id, std::string stallID,
                                                     bool kill) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->resolveProcessStall(std::move(stallID), kill, id);
    }

    static asio::awaitable<DashboardSnapshot> dashboardSnapshot(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return DashboardSnapshot{};
        DashboardSnapshot dashboard = co_await store->dashboardSnapshot();
        co_return dashboard;
    }

    static asio::awaitable<void> captureTodo(Weak weak, CaptureTodoRequest request) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->addTodo(std::move(request.text), std::move(request.projectID));
    }

    static asio::awaitable<void> dispatchTodo(Weak weak, TodoID todo, ProjectID projectID) {
        auto store = weak.lock();
        if (!store) co_return;
        std::optional<Project> project = store->project(projectID);
        if (!project) throw WireError(WireError::Code::malformed, "no such project");
        co_await store->dispatchTodo(std::move(todo), std::move(*project), std::nullopt, false);
    }

    static asio::awaitable<void> setTodoStatus(Weak weak, TodoID todo, TodoStatus status) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->setTodoStatus(std::move(todo), status);
    }

    static asio::awaitable<void> deleteTodo(Weak weak, TodoID todo) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->deleteTodo(std::move(todo));
    }

    static asio::awaitable<void> renameSession(Weak weak, SessionID id, std::string title) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        std::optional<SessionSummary> row;
        for (const auto& candidate : store->summaries())
            if (candidate.id == id) row = candidate;
        if (!row) throw syncBridgeNoSuchSession(id);
        co_await store->renameSession(std::move(*row), std::move(title));
    }

    static asio::awaitable<void> setFavorite(Weak weak, SessionID id, bool favorite) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->setSessionFavorite(id, favorite);
    }

    static asio::awaitable<void> setArchived(Weak weak, SessionID id, bool archived) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->setSessionArchived(id, archived);
    }

    static asio::awaitable<void> deleteSession(Weak weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return;
        if (!controller(*store, id)) throw syncBridgeNoSuchSession(id);
        co_await store->deleteSession(id);
    }

    // The live chat's history, else the stored chat's transcript file; the header only from the
    // start.
    static asio::awaitable<std::optional<TranscriptEventsAnswer>> transcriptEvents(Weak weak, SessionID id,
                                                                                   std::uint64_t afterSeq) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        auto after = [afterSeq](std::vector<AgentEvent> events) {
            if (afterSeq == 0) return events;
            std::erase_if(events, [&](const AgentEvent& event) { return event.seq <= afterSeq; });
            return events;
        };
        if (auto chat = store->transferringSessions().contains(id) ? nullptr : controller(*store, id)) {
            const asio::any_io_executor blocking = store->blockingExecutor();
            store.reset();
            std::vector<AgentEvent> history = co_await chat->transcriptSoFar();
            SessionController::Snapshot live = co_await chat->snapshot();
            TranscriptEventsAnswer answer;
            answer.revertEpoch = live.session.revertEpoch;
            answer.events = after(std::move(history));
            if (afterSeq == 0) {
                auto readHeader = [path = live.session.transcriptPath]() -> std::optional<SessionHeader> {
                    try {
                        return TranscriptReader(path).readHeader();
                    } catch (...) {
                        return std::nullopt;
                    }
                };
                answer.header = co_await app_store_work::onBlocking(blocking, std::move(readHeader));
                if (answer.header) answer.header->revertEpoch = live.session.revertEpoch;
            }
            co_return answer;
        }
        std::optional<Session> stored;
        auto database = store->database();
        const asio::any_io_executor blocking = store->blockingExecutor();
        store.reset();
        try {
            auto load = [database, id] { return database->loadSession(id); };
            stored = co_await app_store_work::onBlocking(blocking, std::move(load));
        } catch (...) {
            stored.reset();
        }
        if (!stored) co_return std::nullopt;
        auto read = [path = stored->transcriptPath]() -> std::optional<TranscriptReader::Contents> {
            try {
                std::error_code error;
                if (!std::filesystem::exists(path, error)) return std::nullopt;
                return TranscriptReader(path).read();
            } catch (...) {
                return std::nullopt;
            }
        };
        std::optional<TranscriptReader::Contents> contents =
            co_await app_store_work::onBlocking(blocking, read);
        if (!contents) co_return std::nullopt;
        TranscriptEventsAnswer answer;
        answer.revertEpoch = stored->revertEpoch;
        answer.events = after(std::move(contents->events));
        if (afterSeq == 0) {
            answer.header = std::move(contents->header);
            answer.header->revertEpoch = stored->revertEpoch;
        }
        co_return answer;
    }

    static asio::awaitable<std::unique_ptr<HostBroadcastFeed>> broadcasts(Weak weak) {
        auto store = weak.lock();
        if (!store) {
            // A stream that has already ended: the host's fan-out finishes at once.
            auto ended = std::make_shared<HostBroadcastContinuation>();
            ended->finish();
            co_return HostBroadcastContinuation::reader(std::move(ended));
        }
        co_return store->broadcasts();
    }

    static asio::awaitable<std::vector<PeerSummary>> peerSummaries(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<PeerSummary>{};
        std::set<std::string> online;
        if (std::shared_ptr<SyncHost> host = store->syncHost()) {
            store.reset();
            online = co_await host->connectedDeviceIDs();
            store = weak.lock();
            if (!store) co_return std::vector<PeerSummary>{};
        }
        for (const auto& peer : store->meshPeers())
            if (peer.connected) online.insert(peer.deviceID);
        std::vector<PeerSummary> summaries;
        for (const PairedDevice& device : store->pairedDevices()) {
            PeerSummary summary;
            summary.deviceID = device.deviceID;
            summary.label = device.label;
            summary.kind = device.kind;
            summary.capabilities = device.capabilities;
            summary.lastSeenAt = device.lastSeenAt;
            summary.online = online.contains(device.deviceID);
            summaries.push_back(std::move(summary));
        }
        co_return summaries;
    }

    static asio::awaitable<void> meshPeersChanged(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->refreshPairedDevices();
    }

    static asio::awaitable<SyncedSettings> syncedSettings(Weak weak) {
        auto store = weak.lock();
        SyncedSettings settings;
        if (store)
            settings.resolveApprovalsViaCloud =
                store->userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);
        co_return settings;
    }

    static asio::awaitable<void> updateSyncedSettings(Weak weak, SyncedSettings settings) {
        auto store = weak.lock();
        if (!store) co_return;
        SettingsStore& defaults = store->userDefaults();
        defaults.set(SyncedSettings::resolveApprovalsViaCloudKey, settings.resolveApprovalsViaCloud);
        if (settings.resolveApprovalsViaCloud) {
            // Approvals resolved through the cloud need the relay among the listeners.
            SyncTransportSetting::EnabledSet enabled =
                SyncTransportSetting::resolveEnabled(syncBridgeEnvironment(), defaults);
            if (!enabled.contains(SyncTransportHint::relay)) {
                enabled.insert(SyncTransportHint::relay);
                SyncTransportSetting::saveEnabled(enabled, defaults);
                if (store->syncRunning()) store->restartSyncServerInBackground();
            }
        }
        store->broadcast(HostBroadcast::settings(settings));
    }
};

AppStoreSyncBridge::AppStoreSyncBridge(std::weak_ptr<AppStore> store, asio::any_io_executor mainExecutor)
    : store_(std::move(store)), main_(std::move(mainExecutor)) {}

using SyncBridgeBodies = AppStoreSyncBridgeBodies;

asio::awaitable<HostInfo> AppStoreSyncBridge::hostInfo() {
    auto work = SyncBridgeBodies::hostInfo(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<WireCapabilities> AppStoreSyncBridge::capabilities() {
    auto work = SyncBridgeBodies::capabilities(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<PeerKind> AppStoreSyncBridge::hostKind() {
    auto work = SyncBridgeBodies::hostKind(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<WireModelCatalog> AppStoreSyncBridge::modelCatalog() {
    auto work = SyncBridgeBodies::modelCatalog(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<ReleaseChannel>> AppStoreSyncBridge::releaseChannel() {
    co_return ReleaseChannel::canary;
}

asio::awaitable<std::vector<wire::SessionSummary>> AppStoreSyncBridge::sessionSummaries() {
    auto work = SyncBridgeBodies::sessionSummaries(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<SessionSnapshot>>
AppStoreSyncBridge::snapshot(SessionID session, std::optional<std::uint64_t> sinceSeq) {
    auto work = SyncBridgeBodies::snapshot(store_, std::move(session), sinceSeq);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::respondToApproval(ApprovalID approval, Decision decision,
                                                            std::string by) {
    auto work =
        SyncBridgeBodies::respondToApproval(store_, std::move(approval), std::move(decision), std::move(by));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::sendInput(SessionID session, AgentInput input) {
    auto work = SyncBridgeBodies::sendInput(store_, std::move(session), std::move(input));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::interrupt(SessionID session) {
    auto work = SyncBridgeBodies::interrupt(store_, std::move(session));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::cancelQueuedMessage(SessionID session, std::string messageID) {
    auto work = SyncBridgeBodies::cancelQueuedMessage(store_, std::move(session), std::move(messageID));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::resolveProcessStall(SessionID session, std::string stallID,
                                                              bool kill) {
    auto work = SyncBridgeBodies::resolveProcessStall(store_, std::move(session), std::move(stallID), kill);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<DashboardSnapshot> AppStoreSyncBridge::dashboardSnapshot() {
    auto work = SyncBridgeBodies::dashboardSnapshot(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::startChat(StartChatRequest) {
    throw syncBridgeUnsupported("starting a chat from a paired device");
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::captureTodo(CaptureTodoRequest request) {
    auto work = SyncBridgeBodies::captureTodo(store_, std::move(request));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::dispatchTodo(TodoID todo, ProjectID project) {
    auto work = SyncBridgeBodies::dispatchTodo(store_, std::move(todo), std::move(project));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::remoteSetTodoStatus(TodoID todo, TodoStatus status) {
    auto work = SyncBridgeBodies::setTodoStatus(store_, std::move(todo), status);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::remoteDeleteTodo(TodoID todo) {
    auto work = SyncBridgeBodies::deleteTodo(store_, std::move(todo));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::renameSession(SessionID session, std::string title) {
    auto work = SyncBridgeBodies::renameSession(store_, std::move(session), std::move(title));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setFavorite(SessionID session, bool favorite) {
    auto work = SyncBridgeBodies::setFavorite(store_, std::move(session), favorite);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::setArchived(SessionID session, bool archived) {
    auto work = SyncBridgeBodies::setArchived(store_, std::move(session), archived);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::deleteSessionRemote(SessionID session) {
    auto work = SyncBridgeBodies::deleteSession(store_, std::move(session));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::integrate(SessionID session, IntegrationMode) {
    throw syncBridgeUnsupported("integrating a chat from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::discard(SessionID session) {
    throw syncBridgeUnsupported("discarding a chat from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionModel(SessionID session, std::optional<std::string>) {
    throw syncBridgeUnsupported("changing a chat's model from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionEffort(SessionID session, std::optional<std::string>) {
    throw syncBridgeUnsupported("changing a chat's effort from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionAuto(SessionID session, bool) {
    throw syncBridgeUnsupported("changing a chat's auto-approve from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionAutoShip(SessionID session, bool) {
    throw syncBridgeUnsupported("changing a chat's auto-ship from a paired device", std::move(session));
    co_return;
}

asio::awaitable<void> AppStoreSyncBridge::setSessionShipBranch(SessionID session,
                                                               std::optional<std::string>) {
    throw syncBridgeUnsupported("changing a chat's ship branch from a paired device", std::move(session));
    co_return;
}

asio::awaitable<std::optional<TranscriptEventsAnswer>>
AppStoreSyncBridge::transcriptEvents(SessionID session, std::uint64_t afterSeq) {
    auto work = SyncBridgeBodies::transcriptEvents(store_, std::move(session), afterSeq);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::unique_ptr<HostBroadcastFeed>> AppStoreSyncBridge::broadcasts() {
    auto work = SyncBridgeBodies::broadcasts(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<PeerSummary>> AppStoreSyncBridge::peerSummaries() {
    auto work = SyncBridgeBodies::peerSummaries(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::meshPeersChanged() {
    auto work = SyncBridgeBodies::meshPeersChanged(store_);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<SyncedSettings> AppStoreSyncBridge::syncedSettings() {
    auto work = SyncBridgeBodies::syncedSettings(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::updateSyncedSettings(SyncedSettings settings) {
    auto work = SyncBridgeBodies::updateSyncedSettings(store_, std::move(settings));
    co_await runOn(main_, std::move(work));
}

} // namespace morvane
