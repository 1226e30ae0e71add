#include "MorvaneCore/AppStore/AppStore.h"

#include <date/tz.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/StoreServices.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

std::shared_ptr<AppStore> AppStore::create(std::shared_ptr<MainExecutor> mainExecutor,
                                           SettingsStore& userDefaults, Arguments arguments,
                                           LazyBuilders lazyBuilders) {
    // The sign-in coordinator for paired devices is the store's own unless the caller builds it.
    if (!lazyBuilders.agentLoginCoordinator) {
        boost::asio::any_io_executor executor = arguments.engineExecutor ? arguments.engineExecutor
                                                : mainExecutor           ? mainExecutor->asioExecutor()
                                                                         : boost::asio::any_io_executor();
        lazyBuilders.agentLoginCoordinator = [executor, claude = arguments.claudeCredentialBroker,
                                              codex = arguments.codexCredentialBroker] {
            return AgentLoginCoordinator::create(executor, claude, codex);
        };
    }
    auto store = std::make_shared<AppStore>(ConstructionKey{}, std::move(mainExecutor), userDefaults,
                                            std::move(arguments), std::move(lazyBuilders));
    store->startShellEventSink();
    return store;
}

AppStore::AppStore(ConstructionKey, std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
                   Arguments arguments, LazyBuilders lazyBuilders)
    : AppStoreState(std::move(mainExecutor), userDefaults, arguments, lazyBuilders),
      gitCredentials_(arguments.gitCredentials),
      dashboards_(
          std::make_unique<Dashboards>(*this, [this](HostBroadcast value) { broadcast(std::move(value)); })),
      signIns_(std::make_unique<SignIns>(*this, arguments.meshCredentialRevocation,
                                         [this](std::string text, std::optional<std::string> icon) {
                                             return openChat_->noteToOpenSession(std::move(text),
                                                                                 std::move(icon));
                                         })),
      fileLocks_(std::make_unique<FileLocks>(
          *this, FileLocks::Hooks{
                     .arbiter =
                         [this] {
                             return std::weak_ptr<ConflictArbiter>(
                                 std::static_pointer_cast<ConflictArbiter>(shared_from_this()));
                         },
                     .activateMergeQueue = [this] { return activateMergeQueue(); },
                     .clearShipStatus = [this](const SessionID& id) { setShipStatus(id, std::nullopt); },
                 })),
      remoteAccess_(std::make_unique<RemoteAccess>(
          *this, RemoteAccess::Hooks{
                     .broadcast = [this](HostBroadcast value) { broadcast(std::move(value)); },
                     .makeBridge = [this]() -> std::shared_ptr<SyncHostBridge> {
                         return std::make_shared<AppStoreSyncBridge>(weak_from_this(), mainAsio_);
                     },
                     .startPeerClient =
                         [this](DeviceIdentity identity, std::shared_ptr<PairedDeviceStore> store,
                                std::shared_ptr<SyncHost> host) {
                             return startPeerClient(std::move(identity), std::move(store), std::move(host));
                         },
                     .deactivateDavevaReplication = [this] { deactivateDavevaReplication(); },
                     .currentLocalAddresses = [this] { return currentLocalAddresses(); },
                     .meshRoster = [this] { return meshRoster(); },
                     .recoverInterruptedTransfers = [this] { return recoverInterruptedTransfers(); },
                 })),
      todoList_(std::make_unique<TodoList>(
          *this,
          [this](Project in, CreateSessionOptions options, std::string_view failurePrefix) {
              return createSessionReporting(std::move(in), std::move(options), failurePrefix);
          })),
      orchestrator_(std::make_unique<Orchestrator>(
          *this,
          [this](Project in, CreateSessionOptions options) {
              return createSession(std::move(in), std::move(options));
          },
          [this](SessionID id) { return setSessionArchived(std::move(id), true); })),
      meshMessenger_(std::make_unique<MeshMessenger>(
          *this,
          MeshMessenger::Mesh{
              .publishCast =
                  [this](std::string channel, std::string typeID, std::optional<std::string> key,
                         std::vector<std::uint8_t> payload) {
                      return publishCast(std::move(channel), std::move(typeID), std::move(key),
                                         std::move(payload), false);
                  },
              .hostLabel = [this](const std::string& hostID) { return remoteAccess_->meshHostLabel(hostID); },
              .localHostID = [this] { return localMeshHostID(); },
              .localCastOrigin = [this] { return localCastOrigin_; },
          })),
      guests_(std::make_unique<Guests>(*this)),
      openChat_(std::make_unique<OpenChat>(
          *this, *fileLocks_,
          OpenChat::Chats{
              .mutateSession =
                  [this](SessionID id, SessionChange change) {
                      return mutateSession(std::move(id), std::move(change));
                  },
              .setSessionArchived =
                  [this](SessionID id, bool archived) { return setSessionArchived(std::move(id), archived); },
              .deleteSession = [this](SessionID id) { return deleteSession(std::move(id)); },
              .upsertSummary = [this](SessionSummary row) { upsertSummary(std::move(row)); },
              .augmentWithAttachments =
                  [this](std::string text, std::vector<PendingAttachment> attachments,
                         std::optional<std::string> worktree) {
                      return augmentWithAttachments(std::move(text), std::move(attachments),
                                                    std::move(worktree));
                  },
              .maybeNameSession =
                  [this](const SessionID& id, std::string firstMessage) {
                      maybeNameSession(id, std::move(firstMessage));
                  },
              .clearAlarm = [this](const SessionID& id) { updateAlarm(std::nullopt, id); },
              .clearAutoShipFailedSeen =
                  [this](SessionID id) { return clearAutoShipFailedSeen(std::move(id)); },
              .ephemeralProject = [this] { return ephemeralProject(); },
          },
          OpenChat::Mesh{
              .broadcast = [this](HostBroadcast value) { broadcast(std::move(value)); },
              .publishCast =
                  [this](std::string channel, std::string typeID, std::optional<std::string> key,
                         std::vector<std::uint8_t> payload) {
                      return publishCast(std::move(channel), std::move(typeID), std::move(key),
                                         std::move(payload), false);
                  },
              .castTips = [this] { return castTips(); },
              .updateRunnerPresence =
                  [this](const std::vector<WireCast>& casts) { updateRunnerPresence(casts); },
              .refreshQueuedDispatchCount = [this] { return refreshQueuedDispatchCount(); },
              .remoteSessionLocation = [this](const SessionID& id) { return remoteSessionLocation(id); },
              .startRemoteStream = [this](const SessionID& id,
                                          const std::string& host) { return startRemoteStream(id, host); },
              .closeLeftRemoteSession = [this] { closeLeftRemoteSession(); },
              .movedDestination = [this](const Session& session) { return movedDestination(session); },
              .arrivedSource = [this](const Session& session) { return arrivedSource(session); },
          })) {}

AppStore::~AppStore() = default;

boost::asio::awaitable<ArbitrationOutcome> AppStore::arbitrate(SessionID sessionID, std::string task,
                                                               std::vector<std::string> files,
                                                               std::optional<std::string> toolUseID) {
    return fileLocks_->arbitrate(std::move(sessionID), std::move(task), std::move(files),
                                 std::move(toolUseID));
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
        openChat_->clearToolSummaryCaches();
        openChat_->refreshToolGroupSummaries();
        break;
    case Property::summarizeToolCalls:
        openChat_->refreshToolGroupSummaries();
        break;
    case Property::enabledStatusProviders:
        dashboards_->enabledStatusProvidersChanged();
        break;
    default:
        break;
    }
}

void AppStore::openSessionIDChanged(const std::optional<SessionID>& before) {
    openChat_->openSessionIDChanged(before);
}

boost::asio::awaitable<void> AppStore::resumeRemoteAccess() {
    startDavevaProducer();
    co_await remoteAccess_->startSyncServer();
}

std::int64_t AppStore::localTurnInFlightCount() const {
    std::int64_t count = 0;
    for (const auto& row : summaries()) {
        if (row.hostID) continue;
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running ||
            row.status == SessionStatus::awaitingApproval)
            ++count;
    }
    return count;
}
} // namespace morvane
