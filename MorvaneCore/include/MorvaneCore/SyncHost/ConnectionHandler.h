#pragma once

// One accepted connection from its first frame to its end: the responder handshake, the hello
// and welcome, the registration with the host, one client message at a time in arrival order,
// and every message the host sends this one client. An actor on its own strand; the pump and
// the liveness watch are tasks that hop onto it, and it holds the host weakly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/DirectPunchOffer.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/Subscribe.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

class BroadcastEncodings;
class FrameChannel;
class FrameStream;
class MultipathFrameChannel;
class OneShotEvent;
class PairedDeviceStore;
class SecureSession;
class SyncHost;
class SyncHostBridge;

// A connection's place among those the host lets open at once; dropping it gives the place back.
class ConnectionOpeningPlace {
public:
    virtual ~ConnectionOpeningPlace() = default;
    // The connection's first sealed frame opened, under the keys of a handshake that showed the
    // key stored for `deviceID` (or passed the open window's secret under the name of its own
    // key): only the device's keys and that handshake's own ephemeral key seal such a frame, so
    // no recording of an earlier one does. It leaves the places strangers compete for. Called on
    // the connection's strand, at most once, just before the place is dropped.
    virtual void proven(const std::string& deviceID) = 0;
};

// How long a connection may take to open, both counted from its accept; zero: no limit of its own.
struct ConnectionOpeningTerms {
    // Until a first handshake message that shows a paired key or passes the pairing secret.
    std::chrono::steady_clock::duration firstMessageDeadline{};
    // Until the first sealed frame opens: the handshake done and its keys confirmed.
    std::chrono::steady_clock::duration deadline{};
};

class ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
public:
    using Clock = std::chrono::steady_clock;

    // What the host keeps for a client that does not take what it is sent: a connection gets
    // every broadcast it follows, in order, while the host's messages waiting for it stay within
    // this; a broadcast that finds more waiting closes the connection instead, and the client
    // starts again from snapshots when it comes back. About a minute of a busy chat's stream.
    static constexpr std::size_t maxBroadcastBacklogBytes = std::size_t{4} << 20;

    static std::shared_ptr<ConnectionHandler>
    make(boost::asio::any_io_executor executor, std::shared_ptr<FrameChannel> connection,
         std::shared_ptr<SyncHostBridge> bridge, DeviceIdentity identity,
         std::shared_ptr<PairedDeviceStore> store, std::weak_ptr<SyncHost> host,
         Clock::duration livenessDeadline);
    ConnectionHandler(boost::asio::any_io_executor executor, std::shared_ptr<FrameChannel> connection,
                      std::shared_ptr<SyncHostBridge> bridge, DeviceIdentity identity,
                      std::shared_ptr<PairedDeviceStore> store, std::weak_ptr<SyncHost> host,
                      Clock::duration livenessDeadline);
    ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // The connection's own identifier, a canonical lower-case UUID text, fixed at construction.
    const std::string& id() const { return id_; }
    std::optional<SyncTransportHint> transport() const { return transport_; }
    const std::shared_ptr<FrameChannel>& connection() const { return connection_; }
    // The channel when it is a multipath channel (a relay connection armed for a direct path).
    std::shared_ptr<MultipathFrameChannel> muxChannel() const;
    boost::asio::any_io_executor executor() const { return strand_; }

    // --- lifecycle (ConnectionHandler.cpp)
    // Before `run`: the connection is closed unless it opens within `terms`, and `place` is told
    // when the first sealed frame opens that the handshake proved a device still paired, then
    // released then or when the connection ends, whichever comes first.
    void setOpeningTerms(ConnectionOpeningTerms terms, std::shared_ptr<ConnectionOpeningPlace> place);
    // Before `run`: the host's run that accepted the connection. Its hello is welcomed only while
    // that run still serves; a connection made without a host has none. Set once, before the
    // connection runs, so the host may read it from its own strand.
    void setAcceptedRun(std::uint64_t run) { acceptedRun_ = run; }
    std::optional<std::uint64_t> acceptedRun() const { return acceptedRun_; }
    // The whole life of the connection; returns once it is closed.
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> close();
    boost::asio::awaitable<std::string> responderLabel();
    // Seals and sends while a secure session exists; dropped without one, or when sealing fails.
    boost::asio::awaitable<void> sendIfLive(HostMsg message);
    boost::asio::awaitable<std::string> connectedDeviceID();
    boost::asio::awaitable<void> deliverRelayMembership(WireRelayMembership membership);
    boost::asio::awaitable<void> deliverAgentAuthStatus(std::vector<WireProviderAuthStatus> statuses);
    boost::asio::awaitable<void> deliverMeshRoster(MeshRosterPush roster);
    boost::asio::awaitable<void> deliverDirectAnswer(DirectPunchOffer answer);
    boost::asio::awaitable<void> deliverDirectGo();
    boost::asio::awaitable<void> deliverDirectDecline(std::string reason);
    // Closes the connection once its device, welcomed earlier, is no longer among the paired
    // devices: removed from the mesh, it is served nothing more.
    boost::asio::awaitable<void> closeIfRemoved();

    // --- deliveries (ConnectionHandlerDeliveries.cpp)
    boost::asio::awaitable<void> deliver(HostBroadcast broadcast);
    boost::asio::awaitable<void> deliverRunnerPoolCredential(WireRunnerPoolCredential credential);
    boost::asio::awaitable<void> deliverCredentialNeed(WireCredentialNeed need);
    boost::asio::awaitable<void> deliverCredentialRevocation(std::vector<CredentialTombstone> tombstones);
    // True when the update was sealed and sent: the link's scope allows it and its channel is open.
    boost::asio::awaitable<bool> deliverCredentialUpdate(SealedCredentialEnvelope envelope);
    // Asks the store for its Daveva project keys sealed to this client and sends them, once the
    // client is linked at control scope and has told its sealing key; does nothing otherwise.
    // Returns at once: the sealing runs on a task of its own.
    void sendDavevaProjectKeys();
    boost::asio::awaitable<void> registerIntelligenceWorkerIfOffered();
    boost::asio::awaitable<void> withdrawIntelligenceWorker();

private:
    // A strand of its own; every field below is touched only there.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string id_;
    std::shared_ptr<FrameChannel> connection_;
    std::optional<SyncTransportHint> transport_;
    std::shared_ptr<SyncHostBridge> bridge_;
    DeviceIdentity identity_;
    std::shared_ptr<PairedDeviceStore> store_;
    std::weak_ptr<SyncHost> host_;
    std::optional<std::uint64_t> acceptedRun_;
    std::unique_ptr<SecureSession> session_;
    std::string deviceID_;
    DeviceScope grantedScope_ = DeviceScope::approve;
    // The raw X25519 key the client's credential manifest named: what is sealed to it only the
    // client can open.
    std::optional<std::vector<std::uint8_t>> clientSealingKey_;
    PeerKind peerKind_ = PeerKind::iphone();
    bool clientSyncsRoster_ = false;
    bool clientCasts_ = false;
    bool clientMirrorsDaveva_ = false;
    bool clientDirectConnects_ = false;
    bool castSubscribed_ = false;
    std::optional<std::set<std::string>> castChannels_;
    std::optional<IntelligenceWorkerProfile> clientIntelligenceProfile_;
    bool intelligenceWorkerRegistered_ = false;
    std::map<SessionID, Verbosity> subscriptions_;
    bool closed_ = false;
    // Set once the hello was welcomed: from then on the device is held to the paired devices as
    // they stand at each message, not as they stood at its hello.
    bool welcomed_ = false;
    bool cutForBacklog_ = false;
    Clock::duration livenessDeadline_;
    std::optional<Clock::time_point> lastInboundAt_;
    bool askingHostUser_ = false;

    struct DavevaShardQueue {
        std::string projectUUID;
        std::vector<std::string> pending;
        int unacked = 0;
    };
    std::map<std::string, DavevaShardQueue> davevaShardQueues_;

    // --- H1: lifecycle (ConnectionHandler.cpp)
    std::shared_ptr<FrameStream> pending_; // inbound frames not yet taken, and the end of the channel
    // The liveness watch's timer; cancelling it ends the watch.
    std::shared_ptr<boost::asio::steady_timer> livenessTimer_;
    ConnectionOpeningTerms openingTerms_;
    std::shared_ptr<ConnectionOpeningPlace> openingPlace_;
    Clock::time_point acceptedAt_{};
    bool opened_ = false;
    std::shared_ptr<boost::asio::steady_timer> handshakeTimer_;
    void startHandshakeWatch();
    // Watches the opening until `at`; replaces the watch there was.
    void watchOpeningUntil(Clock::time_point at);
    void firstMessageShown();
    // The first sealed frame opened: the place goes back, proven when the device is still paired
    // or pairs now, and the opening's deadline and frame limit end.
    void openingDone();
    static boost::asio::awaitable<void> handshakeWatch(std::weak_ptr<ConnectionHandler> weak,
                                                       std::shared_ptr<boost::asio::steady_timer> timer);
    // The secret a pairing handshake ran with, so that the hello consumes exactly that window.
    std::optional<std::vector<std::uint8_t>> usedPairingSecret_;
    // The handshake proved a device the user removed here: it is told so and nothing more.
    bool removedDevice_ = false;
    static constexpr std::chrono::seconds removalAnswerTime{15};
    boost::asio::awaitable<void> tellRemoved();
    void startPump();
    void startLivenessWatch();
    boost::asio::awaitable<void> handshake();
    boost::asio::awaitable<bool> helloWelcome();
    // Asks the host's user to let this computer in, holding the connection open meanwhile; raises
    // when the computer left before the answer.
    boost::asio::awaitable<bool> askHostUser(const std::string& label);
    boost::asio::awaitable<void> messageLoop();
    // On the strand: false once the device is no longer paired; else the granted scope, lowered
    // to the one its record holds now where that is lower.
    bool stillPaired();
    static boost::asio::awaitable<void> closeIfRemovedOnStrand(std::shared_ptr<ConnectionHandler> self);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> nextFrame();
    // On the strand: seals and sends, or drops without a session or when sealing fails.
    // False when there is no secure channel yet or the message could not be sealed.
    bool sendNow(const HostMsg& message);
    // The same for a message already encoded (its CBOR): only the sealing is this connection's.
    bool sendEncodedNow(std::span<const std::uint8_t> plaintext);
    static boost::asio::awaitable<void> runOnStrand(std::shared_ptr<ConnectionHandler> self);
    static boost::asio::awaitable<void> closeOnStrand(std::shared_ptr<ConnectionHandler> self);
    static boost::asio::awaitable<std::string>
    responderLabelOnStrand(std::shared_ptr<ConnectionHandler> self);
    static boost::asio::awaitable<void> sendOnStrand(std::shared_ptr<ConnectionHandler> self,
                                                     HostMsg message);
    static boost::asio::awaitable<std::string> deviceIDOnStrand(std::shared_ptr<ConnectionHandler> self);
    static boost::asio::awaitable<void> livenessLoop(std::weak_ptr<ConnectionHandler> weak,
                                                     std::shared_ptr<boost::asio::steady_timer> timer,
                                                     Clock::duration tick);
    static boost::asio::awaitable<void> pumpLoop(std::weak_ptr<ConnectionHandler> weak,
                                                 std::shared_ptr<FrameStream> frames);

    // --- H2: dispatch (ConnectionHandlerDispatch.cpp)
    boost::asio::awaitable<void> dispatch(ClientMsg message);
    boost::asio::awaitable<bool> requireControl(std::optional<SessionID> session);
    boost::asio::awaitable<bool> requireTransferPeer();
    // Awaits `body`; a failure goes to the client as a WireError (its own, or `backpressure` with
    // the failure's description and `session`). Success sends nothing.
    boost::asio::awaitable<void> guardedCall(std::optional<SessionID> session,
                                             boost::asio::awaitable<void> body);
    boost::asio::awaitable<bool> requireApprove(std::optional<SessionID> session);
    // Control scope and a kind that owns chats; otherwise sends `refusal` and gives false.
    boost::asio::awaitable<bool> requireSessionOwner(const char* refusal);
    // Control scope, or a computer that owns chats at any scope; otherwise refuses as control
    // scope required.
    boost::asio::awaitable<bool> requireLockPeer();
    boost::asio::awaitable<void> sendWireError(WireError error);
    boost::asio::awaitable<bool> dispatchSessionCommand(const ClientMsg& message);
    boost::asio::awaitable<bool> dispatchChatsAndReads(const ClientMsg& message);
    boost::asio::awaitable<bool> dispatchMesh(const ClientMsg& message);
    // Takes a chunk's bytes out of the message, which is not read after it.
    boost::asio::awaitable<bool> dispatchTransfer(ClientMsg& message);
    boost::asio::awaitable<bool> dispatchDaveva(const ClientMsg& message);
    boost::asio::awaitable<bool> dispatchHostRequests(const ClientMsg& message);
    boost::asio::awaitable<void> updateAddresses(PeerAddresses addresses);
    boost::asio::awaitable<void> acknowledgeDavevaShards(DavevaShardAck ack);
    boost::asio::awaitable<void> acquireDavevaLock(DavevaLockRequest request);
    static boost::asio::awaitable<void> runRequestedTransfer(std::weak_ptr<ConnectionHandler> weak,
                                                             SessionID session, std::string destination);
    static boost::asio::awaitable<void> awaitDavevaLock(std::weak_ptr<ConnectionHandler> weak,
                                                        std::shared_ptr<SyncHostBridge> bridge,
                                                        DavevaLockRequest request, std::string deviceID);
    static boost::asio::awaitable<void> sendFromElsewhere(std::weak_ptr<ConnectionHandler> weak,
                                                          HostMsg message);

    // --- H3: served fetches (ConnectionHandlerFetches.cpp)
    boost::asio::awaitable<void> serveTranscriptFetch(TranscriptFetch fetch);
    boost::asio::awaitable<void> serveDavevaManifestFetch(DavevaBlobsFetch fetch);
    boost::asio::awaitable<void> serveDavevaShardFetch(DavevaBlobsFetch fetch);
    boost::asio::awaitable<void> pumpDavevaShards(std::string requestID);
    boost::asio::awaitable<void> serveCastSubscribe(CastSubscribe subscribe);

    // --- H3: deliveries (ConnectionHandlerDeliveries.cpp)
    // Set when the bridge's worker registration call has returned; present from the moment the
    // connection registers as a worker until it withdraws.
    std::shared_ptr<OneShotEvent> intelligenceWorkerRegistration_;
    // The broadcast as this client is to get it, taking each shared form from `encodings`, which
    // the other deliveries of the same broadcast share.
    void deliverNow(const HostBroadcast& broadcast, BroadcastEncodings& encodings);
    // Whether this connection may see the whole roster, whose members carry every device's keys
    // and addresses: only a control-scope device that owns sessions dials and merges it.
    bool receivesFullRoster() const;
    // The roster to a client that syncs it: the push itself, or `summaries` as a peer list when
    // the client may not see the push.
    void deliverRosterNow(const MeshRosterPush& roster, const std::vector<PeerSummary>& summaries);
    friend struct ConnectionHandlerDeliveryBodies;
    friend struct SyncHostBroadcastBodies;

    friend class SyncHost;
    friend struct ConnectionHandlerBodies;
};

} // namespace morvane
