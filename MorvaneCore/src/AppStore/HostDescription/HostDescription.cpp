// A device that sees a capability flag relies on it, so a flag is announced only when this build
// has the operation that serves it: each is probed on the interface of the service that serves it
// (the store says whether the casts' service, above this one, has its own), and turns on once that operation
// is part of the build.

#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/IntelligenceWorkers/IntelligenceWorkers.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireSessionDiff.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The operations behind the capability flags that other services serve.
template <class Reads>
constexpr bool hostDescriptionServesDiff =
    requires(Reads& reads) { reads.sessionDiff(std::declval<SessionID>()); };
// The call inside `requires` is checked by the compiler and not run. Because the service type is a
// template parameter, a missing operation or one with other argument types gives false here
// instead of a build error.
template <class Credentials>
constexpr bool hostDescriptionServesSealedCredentials = requires(Credentials& signIns) {
    signIns.receiveCredentialProvision(std::declval<SealedCredentialEnvelope>(), std::declval<std::string>());
};
// Probed apart from provisioning, so a build that can take credentials in but not withdraw them
// announces just the first.
template <class Credentials>
constexpr bool hostDescriptionServesRevocation = requires(Credentials& signIns) {
    signIns.receiveCredentialRevocation(std::declval<std::vector<CredentialTombstone>>(),
                                        std::declval<std::string>());
};
template <class Commands>
constexpr bool hostDescriptionServesProjects =
    requires(Commands& commands) { commands.createProject(std::declval<WireCreateProjectRequest>()); };
template <class Typing>
constexpr bool hostDescriptionServesComposer = requires(Typing& typing) {
    typing.receiveComposerTyping(std::declval<WireComposerTyping>(), std::declval<std::string>());
};
// Asks for the acknowledged start by name: another way of starting a chat does not satisfy it.
template <class Commands>
constexpr bool hostDescriptionServesDispatchAcks = requires(Commands& commands) {
    commands.startChatAcknowledged(std::declval<StartChatRequest>(), std::declval<std::string>());
};
// The third argument is a coroutine callback that takes host messages, so a login operation
// without such a reply channel does not count.
template <class Credentials>
constexpr bool hostDescriptionServesAgentLogin = requires(Credentials& signIns) {
    signIns.beginAgentLogin(std::declval<WireAgentLoginBegin>(), std::declval<std::string>(),
                            std::declval<std::function<asio::awaitable<void>(HostMsg)>>());
};
// Both directions are required: handing out the roster and merging one that was pushed. With one
// of them alone the flag stays off.
template <class Access>
constexpr bool hostDescriptionServesRoster = requires(Access& access) {
    access.meshRoster();
    access.mergeMeshRoster(std::declval<MeshRosterPush>(), std::declval<std::string>());
};
// Taking results is not enough; the service must also accept the news that a worker has
// disconnected.
template <class Workers>
constexpr bool hostDescriptionServesIntelligence = requires(Workers& workers) {
    workers.receiveIntelligenceResult(std::declval<WireIntelligenceResult>(), std::declval<std::string>());
    workers.intelligenceWorkerDisconnected(std::declval<std::string>(), std::declval<std::string>());
};
// Requires reading the heads as well as acquiring locks, since one flag stands for both.
template <class Hub>
constexpr bool hostDescriptionServesDaveva = requires(Hub& hub) {
    hub.davevaHeads(std::declval<std::optional<std::string>>());
    hub.davevaLockAcquire(std::declval<DavevaLockRequest>(), std::declval<std::string>());
};

// The process environment as far as the transport and direct-path settings read it.
std::map<std::string, std::string> hostDescriptionEnvironment() {
    // A variable that is not set gets no entry, while one set to an empty string is present with
    // an empty value, so the settings can tell the two apart.
    std::map<std::string, std::string> environment;
    for (std::string_view key :
         {SyncTransportSetting::setEnvKey, SyncTransportSetting::envKey, DirectPathSetting::envKey}) {
        // getenv needs a terminated string, which a string_view does not promise.
        const std::string name(key);
        if (const char* value = std::getenv(name.c_str())) environment[name] = value;
    }
    return environment;
}

// An empty answer stands for a missing keychain as well as for an identity that could not be had.
// The failure is logged and goes no further, so callers need to handle just the empty string.
std::string hostDescriptionFingerprint(const std::shared_ptr<Keychain>& keychain) {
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

} // namespace

// State and remote access are kept by reference and must outlive this object; what the store
// serves is fixed at construction.
HostDescription::HostDescription(AppStoreState& state, RemoteAccess& remoteAccess, StoreServes storeServes)
    : state_(state), remoteAccess_(remoteAccess), storeServes_(storeServes) {}

// Without a sync host ID the host name takes its place, so both fields then hold the same text.
HostInfo HostDescription::hostInfo() const {
    return HostInfo{remoteAccess_.syncHostID().value_or(remoteAccess_.syncHostName()),
                    remoteAccess_.syncHostName()};
}

// Works in two stages: the state of the running store is turned into flags, then the flags tied to
// a probed operation are combined with their probe. The combination can turn a flag off but not
// on: a diff flag that is true stays true only if the probe is true as well, and one that is false
// stays false whatever the probe says.
WireCapabilities HostDescription::capabilities() const {
    MacHostCapabilityState state;
    state.delegatesIntelligence = state_.delegatesIntelligence();
    // The database must also implement the casts interface. The cast of a null database gives null
    // too, so a store without one reports false.
    state.canKeepCasts = std::dynamic_pointer_cast<CastPersisting>(state_.database()) != nullptr;
    // The environment is read again on each call, so the answer follows the settings as they are
    // now.
    state.directPathsEnabled =
        DirectPathSetting::enabled(hostDescriptionEnvironment(), state_.userDefaults());
    // One broker of the two is enough to offer agent logins.
    state.hasAgentLoginBroker =
        state_.claudeCredentialBroker() != nullptr || state_.codexCredentialBroker() != nullptr;
    WireCapabilities caps = macHostCapabilities(state);

    caps.canFetchDiff = caps.canFetchDiff && hostDescriptionServesDiff<RemoteReads>;
    caps.canSyncRoster = caps.canSyncRoster && hostDescriptionServesRoster<RemoteAccess>;
    caps.canDelegateIntelligence =
        caps.canDelegateIntelligence && hostDescriptionServesIntelligence<IntelligenceWorkers>;
    caps.canReceiveSealedCredentials =
        caps.canReceiveSealedCredentials && hostDescriptionServesSealedCredentials<SignIns>;
    caps.canRevokeCredentials = caps.canRevokeCredentials && hostDescriptionServesRevocation<SignIns>;
    caps.canCreateProjects = caps.canCreateProjects && hostDescriptionServesProjects<RemoteCommands>;
    // Uses the value given to the constructor in place of a probe, because that service sits above
    // this one and cannot be named here.
    caps.canCast = caps.canCast && storeServes_.casts;
    caps.canStreamComposer = caps.canStreamComposer && hostDescriptionServesComposer<ComposerTyping>;
    caps.canAcknowledgeDispatch =
        caps.canAcknowledgeDispatch && hostDescriptionServesDispatchAcks<RemoteCommands>;
    caps.canBrokerAgentLogin = caps.canBrokerAgentLogin && hostDescriptionServesAgentLogin<SignIns>;
    caps.canServeDaveva = caps.canServeDaveva && hostDescriptionServesDaveva<DavevaHub>;
    return caps;
}

std::optional<ReleaseChannel> HostDescription::releaseChannel() const {
    return ReleaseChannel::canary;
}

// Joins two sources of presence: the sync host's connected devices and the mesh peers marked
// connected. A paired device is online when either source names it, and the set absorbs a device
// named by both.
asio::awaitable<std::vector<PeerSummary>> HostDescription::peerSummaries() {
    // Holds the state across the wait for the sync host; the mesh peers are read from it
    // afterwards.
    auto self = state_.sharedState();
    std::set<std::string> online;
    if (std::shared_ptr<SyncHost> host = remoteAccess_.syncHost())
        online = co_await host->connectedDeviceIDs();
    // Read after the wait, so the mesh part reflects the moment the summaries are built. Without a
    // sync host it is the sole source.
    for (const PeerPresence& peer : state_.meshPeers())
        if (peer.connected) online.insert(peer.deviceID);
    std::vector<PeerSummary> summaries;
    summaries.reserve(remoteAccess_.pairedDevices().size());
    // The pairing list decides who appears: a connected ID that is not paired yields no summary,
    // and a paired device found in neither source is listed as offline.
    for (const PairedDevice& device : remoteAccess_.pairedDevices())
        summaries.push_back(PeerSummary{device.deviceID, device.label, device.kind, device.capabilities,
                                        online.contains(device.deviceID), device.lastSeenAt});
    co_return summaries;
}

SyncedSettings HostDescription::syncedSettings() const {
    SyncedSettings settings;
    // A setting that was never stored reads as off.
    settings.resolveApprovalsViaCloud =
        state_.userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);
    return settings;
}

// Stores the setting first, then makes sure of the relay, then tells the listeners, so whoever
// reacts to the broadcast finds the new value in place. The body does not suspend between these
// steps.
asio::awaitable<void> HostDescription::updateSyncedSettings(SyncedSettings settings) {
    auto self = state_.sharedState();
    state_.userDefaults().set(SyncedSettings::resolveApprovalsViaCloudKey, settings.resolveApprovalsViaCloud);
    // Works in one direction: turning the setting off leaves the relay enabled.
    if (settings.resolveApprovalsViaCloud) enforceRelayForCloudApprovals();
    state_.events().broadcast(HostBroadcast::settings(settings));
    co_return;
}

void HostDescription::enforceRelayForCloudApprovals() {
    // Starts from the transports in effect, as environment and stored settings together give them,
    // not from an empty set.
    SyncTransportSetting::EnabledSet enabled =
        SyncTransportSetting::resolveEnabled(hostDescriptionEnvironment(), state_.userDefaults());
    // With the relay already there nothing is written and remote access is not restarted, which
    // would needlessly interrupt its connections.
    if (enabled.contains(SyncTransportHint::relay)) return;
    enabled.insert(SyncTransportHint::relay);
    // Saves the whole set, so the other transports stay enabled: a set with one other transport is
    // stored with two. The save comes before the restart so that the restart finds it.
    SyncTransportSetting::saveEnabled(enabled, state_.userDefaults());
    // The restarted remote access listens on the relay as well.
    if (remoteAccess_.syncRunning()) remoteAccess_.restartSyncServerInBackground();
}

std::function<std::string()> HostDescription::deviceFingerprintBuilder(std::shared_ptr<Keychain> keychain) {
    // Captures the keychain and not this object, so the function may outlive it. The fingerprint
    // is worked out on each call, so an identity that was unavailable once can still be found
    // later.
    return [keychain = std::move(keychain)] { return hostDescriptionFingerprint(keychain); };
}

} // namespace morvane
