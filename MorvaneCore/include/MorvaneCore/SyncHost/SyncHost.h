#pragma once

// The server side of the mesh protocol on this machine, one actor for as long as remote access
// runs: it accepts every channel its listener yields, runs one connection handler per channel,
// keeps the handlers that finished their hello by device, fans the store's broadcasts out to
// them, and holds the push, Live Activity and pairing-window state that spans connections.
// Every operation hops onto the host's strand; handlers hold the host weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/DirectPunchOffer.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/LiveActivitySnapshot.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

class ConnectionHandler;
class DirectHostUpgrader;
class FrameChannel;
class PairedDeviceStore;
class PushRelayClient;
class SettingsStore;
class SyncHostBridge;
class SyncHostOpenings;
class SyncListener;

// The waits the store passes; tests shorten them.
struct SyncHostDurations {
    std::chrono::steady_clock::duration dedupGrace = std::chrono::seconds(2);
    std::chrono::steady_clock::duration reconnectNudgeGrace = std::chrono::seconds(3);
    std::chrono::steady_clock::duration connectionLivenessDeadline = std::chrono::seconds(60);
    // How long a connection may take from its accept to a first handshake message that shows a
    // paired device's key: what a silent stranger may hold a place for. The device sends it at
    // once.
    std::chrono::steady_clock::duration firstMessageDeadline = std::chrono::seconds(3);
    // How long a connection may take from its accept to its first sealed frame (its handshake
    // done and the hello come).
    std::chrono::steady_clock::duration handshakeDeadline = std::chrono::seconds(10);
    // How long a source whose connection ended without showing a paired key may not take a
    // place from another when every place is taken.
    std::chrono::steady_clock::duration openingSourceCooldown = std::chrono::seconds(2);
    // How long a pairing window stays open without being used.
    std::chrono::steady_clock::duration pairingWindowLifetime = std::chrono::minutes(5);
    // Wall-clock spacing of Live Activity updates that leave what needs the user unchanged.
    std::chrono::system_clock::duration liveActivitySpacing = std::chrono::seconds(45);
};

class SyncHost : public std::enable_shared_from_this<SyncHost> {
public:
    using Clock = std::chrono::steady_clock;
    // Mints a membership of this host's relay room for a device, or none.
    using RelayMembershipHook =
        std::function<boost::asio::awaitable<std::optional<WireRelayMembership>>(std::string deviceID)>;

    using Durations = SyncHostDurations;

    // Connections that have not yet proven who they are, in all and from one source address. A
    // source past its own share is closed as soon as it is accepted; when every place is taken, a
    // newcomer from a source holding fewer takes the place of the oldest connection of the source
    // holding the most, unless its own source just lost one. So a stranger that fills them from
    // many addresses keeps a paired device out only by turning every place over, from addresses
    // that did not just lose one, within the device's handshake. A first handshake message that
    // shows a paired device's key proves nothing, since it can be recorded and sent again: until
    // its handshake is proven by its first sealed frame, such a connection holds a stranger's
    // place under its own source address, and a replay of the device's message takes nothing the
    // device holds.
    static constexpr int maxOpeningConnections = 64;
    static constexpr int maxOpeningConnectionsPerSource = 8;
    // Connections whose handshake proved a paired device (or one that holds the open window's
    // secret) and whose places have not yet been given back, in all and of one device; past
    // either the longest-proven of the device holding the most is closed. The proof is the
    // device's first sealed frame, which ends its opening, so a proven connection gives its place
    // back at once and its source does not cool. Only paired devices reach these places, four
    // each at most; the places of all are many, for every device of a mesh coming back at once
    // after the host restarts.
    static constexpr int maxProvenOpeningConnections = 256;
    static constexpr int maxProvenOpeningConnectionsPerDevice = 4;

    // How many connections hold the places above now.
    struct OpeningLoad {
        int strangers = 0;
        int proven = 0;
    };

    static std::shared_ptr<SyncHost> make(boost::asio::any_io_executor executor, DeviceIdentity identity,
                                          std::shared_ptr<SyncHostBridge> bridge,
                                          std::shared_ptr<PairedDeviceStore> store,
                                          std::shared_ptr<PushRelayClient> pushRelay,
                                          RelayMembershipHook relayMembership, Durations durations = {},
                                          const SettingsStore* settings = nullptr);
    // `settings` are the store's settings, which the direct-path switch reads at every use
    // beside the process environment; they must outlive the host. Without them only the
    // environment decides.
    SyncHost(boost::asio::any_io_executor executor, DeviceIdentity identity,
             std::shared_ptr<SyncHostBridge> bridge, std::shared_ptr<PairedDeviceStore> store,
             std::shared_ptr<PushRelayClient> pushRelay, RelayMembershipHook relayMembership,
             Durations durations, const SettingsStore* settings = nullptr);
    ~SyncHost();
    SyncHost(const SyncHost&) = delete;
    SyncHost& operator=(const SyncHost&) = delete;

    boost::asio::any_io_executor executor() const { return strand_; }

    // --- lifecycle and registry (SyncHost.cpp)
    // Starts accepting; a second start does nothing. The listener's start failure is raised.
    boost::asio::awaitable<void> start(std::shared_ptr<SyncListener> listener);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<void> handleDirectOffer(DirectPunchOffer offer,
                                                   std::shared_ptr<ConnectionHandler> from);
    boost::asio::awaitable<void> handleDirectSelect(DirectSelect selection,
                                                    std::shared_ptr<ConnectionHandler> from);
    boost::asio::awaitable<void> registerHandler(std::shared_ptr<ConnectionHandler> handler,
                                                 std::string deviceID);
    boost::asio::awaitable<void> unregisterHandler(std::shared_ptr<ConnectionHandler> handler,
                                                   std::string deviceID);
    // True when the update went out over the device's link.
    boost::asio::awaitable<bool> pushCredentialUpdate(std::string deviceID,
                                                      SealedCredentialEnvelope envelope);
    boost::asio::awaitable<void> broadcastCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                               std::optional<std::string> excluding);
    boost::asio::awaitable<std::set<std::string>> connectedDeviceIDs();
    // Whether the run a connection was accepted in is still the one that serves: false once the
    // host has stopped, and after it has started again.
    boost::asio::awaitable<bool> servesRun(std::uint64_t run);
    // For diagnostics and tests.
    boost::asio::awaitable<OpeningLoad> openingLoad();
    // Offers every linked client at control scope the Daveva project keys this computer holds.
    boost::asio::awaitable<void> pushDavevaProjectKeys();

    // --- broadcast and fan-out (SyncHostBroadcast.cpp)
    boost::asio::awaitable<void> broadcastMeshRoster(MeshRosterPush roster);
    boost::asio::awaitable<void> broadcastAgentAuthStatus(std::vector<WireProviderAuthStatus> statuses);
    boost::asio::awaitable<void> tombstone(std::string deviceID, Date at);
    // Closes the links of every device that is no longer paired, as after a roster that removed
    // devices was merged into the store behind the host.
    boost::asio::awaitable<void> closeLinksOfRemovedDevices();

    // --- pushes and Live Activities (SyncHostPushes.cpp)
    boost::asio::awaitable<void> setPushTopic(std::string deviceID, std::optional<std::string> topic);
    boost::asio::awaitable<void> didReceivePushToken(std::string deviceID, std::string token);
    boost::asio::awaitable<void> registerLiveActivity(std::string deviceID, std::string token);
    boost::asio::awaitable<void> registerPushToStartToken(std::string deviceID, std::string token);
    boost::asio::awaitable<void> setDeviceForeground(std::string deviceID, bool foreground);
    boost::asio::awaitable<void> endLiveActivity(std::string deviceID);

    // --- pairing window (SyncHostPairing.cpp)
    boost::asio::awaitable<PairingPayload>
    beginPairing(std::optional<std::string> lanHost, std::optional<std::uint16_t> lanPort,
                 std::optional<SyncTransportHint> transport, std::optional<std::string> tailnetHost,
                 std::optional<std::uint16_t> tailnetPort, std::optional<WireRelayMembership> relay,
                 DeviceScope scope = DeviceScope::approve);
    boost::asio::awaitable<void> cancelPairing();
    const Durations& durations() const { return durations_; }
    // The open window's secret, or none when no pairing is in progress (or the window expired).
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> activePairingSecret();
    // Closes the window only when it still holds `usedSecret`: one code pairs one device, and
    // true tells the caller that its handshake was the one that consumed it.
    boost::asio::awaitable<bool> didPair(std::vector<std::uint8_t> usedSecret);
    // The scope the open window grants at most, while it still holds `secret`; none for a closed,
    // expired or replaced window. Read before `didPair`, which consumes the window.
    boost::asio::awaitable<std::optional<DeviceScope>> pairingWindowScope(std::vector<std::uint8_t> secret);
    boost::asio::awaitable<std::vector<PairedDevice>> pairedDevices();
    // The host's session was locked: an open window closes with it.
    boost::asio::awaitable<void> sessionLocked();

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    DeviceIdentity identity_;
    std::shared_ptr<SyncHostBridge> bridge_;
    std::shared_ptr<PairedDeviceStore> store_;
    std::shared_ptr<PushRelayClient> pushRelay_;
    RelayMembershipHook relayMembership_;
    Durations durations_;

    // --- H1: lifecycle and registry state (SyncHost.cpp)
    std::shared_ptr<SyncListener> listener_;
    std::set<std::shared_ptr<ConnectionHandler>> handlers_;
    std::map<std::string, std::shared_ptr<ConnectionHandler>> handlersByDevice_;
    std::map<std::string, std::shared_ptr<DirectHostUpgrader>> directUpgraders_; // by handler id
    bool stopped_ = false;
    // Cancels the accept and broadcast loops of the current run; each run gets new ones.
    std::shared_ptr<boost::asio::cancellation_signal> acceptCancel_;
    std::shared_ptr<boost::asio::cancellation_signal> broadcastCancel_;
    // Raised by every stop, so that a loop of an earlier run drops what still reaches it.
    std::uint64_t runGeneration_ = 0;
    // The settings the direct-path switch reads beside the process environment, or none.
    const SettingsStore* directPathDefaults_;
    bool directPathEnabled() const;
    void accept(std::shared_ptr<FrameChannel> channel);
    // The places of connections still opening. On the strand.
    std::unique_ptr<SyncHostOpenings> openings_;
    void openingProven(std::uint64_t opening, const std::string& deviceID);
    void releaseOpening(std::uint64_t opening);
    void closeOpenings(const std::vector<std::weak_ptr<ConnectionHandler>>& handlers);
    friend struct SyncHostOpeningSlot;
    static boost::asio::awaitable<OpeningLoad> openingLoadOnStrand(std::shared_ptr<SyncHost> self);
    void startRegistrationPushes(const std::shared_ptr<ConnectionHandler>& handler,
                                 const std::string& deviceID);
    static boost::asio::awaitable<void> startOnStrand(std::shared_ptr<SyncHost> self,
                                                      std::shared_ptr<SyncListener> listener);
    static boost::asio::awaitable<void> stopOnStrand(std::shared_ptr<SyncHost> self);
    static boost::asio::awaitable<void> directOfferOnStrand(std::shared_ptr<SyncHost> self,
                                                            DirectPunchOffer offer,
                                                            std::shared_ptr<ConnectionHandler> from);
    static boost::asio::awaitable<void> directSelectOnStrand(std::shared_ptr<SyncHost> self,
                                                             DirectSelect selection,
                                                             std::shared_ptr<ConnectionHandler> from);
    static boost::asio::awaitable<void> registerOnStrand(std::shared_ptr<SyncHost> self,
                                                         std::shared_ptr<ConnectionHandler> handler,
                                                         std::string deviceID);
    static boost::asio::awaitable<void> unregisterOnStrand(std::shared_ptr<SyncHost> self,
                                                           std::shared_ptr<ConnectionHandler> handler,
                                                           std::string deviceID);
    static boost::asio::awaitable<bool> credentialUpdateOnStrand(std::shared_ptr<SyncHost> self,
                                                                 std::string deviceID,
                                                                 SealedCredentialEnvelope envelope);
    static boost::asio::awaitable<void> revocationOnStrand(std::shared_ptr<SyncHost> self,
                                                           std::vector<CredentialTombstone> tombstones,
                                                           std::optional<std::string> excluding);
    static boost::asio::awaitable<std::set<std::string>> connectedOnStrand(std::shared_ptr<SyncHost> self);
    static boost::asio::awaitable<bool> servesRunOnStrand(std::shared_ptr<SyncHost> self, std::uint64_t run);
    static boost::asio::awaitable<void> projectKeysOnStrand(std::shared_ptr<SyncHost> self);
    static boost::asio::awaitable<void>
    acceptLoop(std::weak_ptr<SyncHost> weak,
               std::unique_ptr<EventStream<std::shared_ptr<FrameChannel>>> stream, std::uint64_t generation);
    static boost::asio::awaitable<void> broadcastLoop(std::weak_ptr<SyncHost> weak,
                                                      std::shared_ptr<SyncHostBridge> bridge,
                                                      std::uint64_t generation);

    // --- H3: broadcast and fan-out (SyncHostBroadcast.cpp)
    // One broadcast to every registered connection, then the pushes to paired devices that are
    // away; hops onto the host's strand itself.
    boost::asio::awaitable<void> fanout(HostBroadcast broadcast);
    boost::asio::awaitable<int> totalPendingApprovals();
    friend struct SyncHostBroadcastBodies;

    // --- H4: pushes and Live Activities (SyncHostPushes.cpp)
    std::map<std::string, std::string> liveActivityTokens_;
    std::map<std::string, std::string> pushToStartTokens_;
    std::set<std::string> pushStarted_;
    std::map<std::string, bool> deviceForeground_;
    std::map<std::string, LiveActivitySnapshot> lastLiveActivity_;
    std::set<std::string> heldDoneGlance_;
    std::map<std::string, std::chrono::system_clock::time_point> lastLiveActivityPushAt_;
    std::map<std::string, std::string> deviceTopics_;
    bool liveActivityPushPending_ = false;
    bool liveActivityPushRunning_ = false;
    // On the strand, like the two below them.
    void nudgeReconnectAfterLANDrop(const std::string& deviceID);
    void scheduleLiveActivityPush();
    void endLiveActivityOnStrand(const std::string& deviceID);
    boost::asio::awaitable<void> sendReconnectNudgeIfStillGone(std::string deviceID,
                                                               std::shared_ptr<PushRelayClient> pushRelay);
    boost::asio::awaitable<void> performLiveActivityPush();
    friend struct SyncHostPushBodies;

    // --- H4: pairing window (SyncHostPairing.cpp)
    std::optional<std::vector<std::uint8_t>> pairingSecret_;
    std::optional<Clock::time_point> pairingOpenedAt_;
    // The highest scope a device that pairs in the open window is granted; its hello's claim can
    // only lower it.
    DeviceScope pairingScope_ = DeviceScope::approve;
    // Closes the window: `stop`, a cancel, a lock of the session, its expiry. On the strand.
    void closePairingWindow();
    // Closes an expired window first; true while one is open. On the strand.
    bool pairingWindowIsOpen();
    friend struct SyncHostPairingBodies;

    friend class ConnectionHandler;
    friend struct SyncHostBodies;
};

} // namespace morvane
