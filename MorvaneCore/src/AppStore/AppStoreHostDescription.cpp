// How this computer describes itself to the devices that connect to it: its identity and name,
// the services it announces, its release channel, the paired devices with their online state,
// the one setting it shares with them, and the device fingerprint it signs its answers with.
//
// A device that sees a capability flag relies on it, so a flag is announced only when the store
// has the operation that serves it: each is probed on the store's own interface, and turns on
// once that operation is part of the build.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/ReleaseChannel.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "MorvaneProtocol/WireCast.h"
#include "MorvaneProtocol/WireSessionDiff.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The store operations behind the capability flags that other parts of the store serve.
template <class Store>
constexpr bool hostDescriptionServesDiff =
    requires(Store& s) { s.remoteReads().sessionDiff(std::declval<SessionID>()); };
template <class Store>
constexpr bool hostDescriptionServesRoster = requires(Store& s) {
    s.meshRoster();
    s.mergeMeshRoster(std::declval<MeshRosterPush>(), std::declval<std::string>());
};
template <class Store>
constexpr bool hostDescriptionServesIntelligence = requires(Store& s) {
    s.receiveIntelligenceResult(std::declval<WireIntelligenceResult>(), std::declval<std::string>());
    s.intelligenceWorkerDisconnected(std::declval<std::string>(), std::declval<std::string>());
};
template <class Store>
constexpr bool hostDescriptionServesSealedCredentials = requires(Store& s) {
    s.signIns().receiveCredentialProvision(std::declval<SealedCredentialEnvelope>(),
                                           std::declval<std::string>());
};
template <class Store>
constexpr bool hostDescriptionServesRevocation = requires(Store& s) {
    s.signIns().receiveCredentialRevocation(std::declval<std::vector<CredentialTombstone>>(),
                                            std::declval<std::string>());
};
template <class Store>
constexpr bool hostDescriptionServesProjects =
    requires(Store& s) { s.remoteCommands().createProject(std::declval<WireCreateProjectRequest>()); };
template <class Store>
constexpr bool hostDescriptionServesCasts = requires(Store& s) {
    s.peerCasts().castTips();
    s.peerCasts().castCatchUp(std::declval<std::string>(), std::declval<std::string>(),
                              std::declval<std::uint64_t>());
};
template <class Store>
constexpr bool hostDescriptionServesComposer = requires(Store& s) {
    s.composerTyping().receiveComposerTyping(std::declval<WireComposerTyping>(), std::declval<std::string>());
};
template <class Store>
constexpr bool hostDescriptionServesDispatchAcks = requires(Store& s) {
    s.remoteCommands().startChatAcknowledged(std::declval<StartChatRequest>(), std::declval<std::string>());
};
template <class Store>
constexpr bool hostDescriptionServesAgentLogin = requires(Store& s) {
    s.signIns().beginAgentLogin(std::declval<WireAgentLoginBegin>(), std::declval<std::string>(),
                                std::declval<std::function<asio::awaitable<void>(HostMsg)>>());
};
template <class Store>
constexpr bool hostDescriptionServesDaveva = requires(Store& s) {
    s.davevaHub().davevaHeads(std::declval<std::optional<std::string>>());
    s.davevaHub().davevaLockAcquire(std::declval<DavevaLockRequest>(), std::declval<std::string>());
};

} // namespace

struct AppStoreHostDescriptionBodies {
    static std::string fingerprint(const std::shared_ptr<Keychain>& keychain) {
        if (!keychain) return {};
        try {
            return HostIdentityStore(keychain).loadOrCreate().fingerprint();
        } catch (const std::exception& error) {
            // Answers are then signed with the host's name alone, as they are without an identity.
            logError(LogCategory::mesh,
                     std::string("This computer's device identity is unavailable: ") + error.what());
            return {};
        }
    }
};

HostInfo AppStore::hostInfo() const {
    return HostInfo{syncHostID().value_or(syncHostName()), syncHostName()};
}

WireCapabilities AppStore::capabilities() const {
    MacHostCapabilityState state;
    state.delegatesIntelligence = delegatesIntelligence();
    state.canKeepCasts = std::dynamic_pointer_cast<CastPersisting>(database()) != nullptr;
    state.directPathsEnabled =
        DirectPathSetting::enabled(app_store_sync_bridge::syncBridgeEnvironment(), userDefaults());
    state.hasAgentLoginBroker = claudeCredentialBroker() != nullptr || codexCredentialBroker() != nullptr;
    WireCapabilities caps = macHostCapabilities(state);

    caps.canFetchDiff = caps.canFetchDiff && hostDescriptionServesDiff<AppStore>;
    caps.canSyncRoster = caps.canSyncRoster && hostDescriptionServesRoster<AppStore>;
    caps.canDelegateIntelligence =
        caps.canDelegateIntelligence && hostDescriptionServesIntelligence<AppStore>;
    caps.canReceiveSealedCredentials =
        caps.canReceiveSealedCredentials && hostDescriptionServesSealedCredentials<AppStore>;
    caps.canRevokeCredentials = caps.canRevokeCredentials && hostDescriptionServesRevocation<AppStore>;
    caps.canCreateProjects = caps.canCreateProjects && hostDescriptionServesProjects<AppStore>;
    caps.canCast = caps.canCast && hostDescriptionServesCasts<AppStore>;
    caps.canStreamComposer = caps.canStreamComposer && hostDescriptionServesComposer<AppStore>;
    caps.canAcknowledgeDispatch = caps.canAcknowledgeDispatch && hostDescriptionServesDispatchAcks<AppStore>;
    caps.canBrokerAgentLogin = caps.canBrokerAgentLogin && hostDescriptionServesAgentLogin<AppStore>;
    caps.canServeDaveva = caps.canServeDaveva && hostDescriptionServesDaveva<AppStore>;
    return caps;
}

std::optional<ReleaseChannel> AppStore::releaseChannel() const {
    return ReleaseChannel::canary;
}

asio::awaitable<std::vector<PeerSummary>> AppStore::peerSummaries() {
    auto self = shared_from_this();
    std::set<std::string> online;
    if (std::shared_ptr<SyncHost> host = syncHost()) online = co_await host->connectedDeviceIDs();
    for (const PeerPresence& peer : meshPeers())
        if (peer.connected) online.insert(peer.deviceID);
    std::vector<PeerSummary> summaries;
    summaries.reserve(pairedDevices().size());
    for (const PairedDevice& device : pairedDevices())
        summaries.push_back(PeerSummary{device.deviceID, device.label, device.kind, device.capabilities,
                                        online.contains(device.deviceID), device.lastSeenAt});
    co_return summaries;
}

SyncedSettings AppStore::syncedSettings() const {
    SyncedSettings settings;
    settings.resolveApprovalsViaCloud =
        userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);
    return settings;
}

asio::awaitable<void> AppStore::updateSyncedSettings(SyncedSettings settings) {
    auto self = shared_from_this();
    userDefaults().set(SyncedSettings::resolveApprovalsViaCloudKey, settings.resolveApprovalsViaCloud);
    if (settings.resolveApprovalsViaCloud) enforceRelayForCloudApprovals();
    broadcast(HostBroadcast::settings(settings));
    co_return;
}

void AppStore::enforceRelayForCloudApprovals() {
    SyncTransportSetting::EnabledSet enabled =
        SyncTransportSetting::resolveEnabled(app_store_sync_bridge::syncBridgeEnvironment(), userDefaults());
    if (enabled.contains(SyncTransportHint::relay)) return;
    enabled.insert(SyncTransportHint::relay);
    SyncTransportSetting::saveEnabled(enabled, userDefaults());
    // The restarted remote access listens on the relay as well.
    if (syncRunning()) remoteAccess_->restartSyncServerInBackground();
}

std::function<std::string()> AppStore::deviceFingerprintBuilder(std::shared_ptr<Keychain> keychain) {
    return [keychain = std::move(keychain)] { return AppStoreHostDescriptionBodies::fingerprint(keychain); };
}

} // namespace morvane
