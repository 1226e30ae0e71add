#pragma once

// The client side of the device mesh on this machine: one managed link to every paired Mac or
// cloud runner that can host, dialled over its candidate endpoints in order and redialled with
// a linear back-off; what each live host sends, applied; and the calls the engine makes of the
// hosts (pairing, remote chats, transcript and Daveva fetches, Daveva locks, transfers, roster
// and credential pushes). Every host's state is published as a presence list.
//
// An actor: all of its state is touched only on its own strand. Public operations hop onto the
// strand and resume the caller on its own executor; every await inside (the store, the browser,
// the dialer, a link, a sleep, a handler) is a point where other operations run, so each loop
// re-checks `running_` and its own cancellation after it. Private members whose names end in
// `OnStrand`, and every private coroutine, expect to run on the strand already.
//
// Owners of the sections below add their private helpers and fields in their own section only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/PeerClient/PeerClientTransferChannel.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/PeerClient/TranscriptFetchChannel.h"
#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/RemoteSessionChannel.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/DirectCandidates.h"
#include "MorvaneCore/Transport/PeerEndpoint.h"
#include "MorvaneCore/Transport/PeerLANBrowsing.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DavevaProjectKeys.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/ReleaseChannel.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "MorvaneProtocol/WireCast.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

class MultipathFrameChannel;

class MeshPeerClient final : public PeerClient, public std::enable_shared_from_this<MeshPeerClient> {
public:
    // The live link of one host: the secure client of the mesh protocol.
    using LinkClient = SyncClientConnection;

    struct Config {
        std::string deviceID;    // this machine's host identifier; skipped in the paired list
        std::string deviceLabel; // sent in every hello
        std::optional<ReleaseChannel> releaseChannel;
        PeerKind selfKind = PeerKind::mac();
        // Present: this machine offers model work to the mesh.
        std::optional<IntelligenceWorkerProfile> intelligenceProfile;
        BootClock::duration maxReconnectDelay = std::chrono::seconds(30);
        BootClock::duration idleRecheckDelay = std::chrono::seconds(30);
        bool directEnabled = false; // relay links are wrapped for a direct-path upgrade
        bool mirrorsDaveva = true;
        bool alwaysOn = false; // the engine sets it only for a cloud runner

        // What every hello declares.
        WireClientCapabilities clientCaps() const;
    };

    // The durations of the protocol, shortened by tests; `standard()` holds the real ones.
    struct Timing {
        // One step of the linear reconnect back-off; also the wait after a link that was up.
        BootClock::duration backoffStep = std::chrono::milliseconds(1500);
        // How long a fresh link may take to reach the host's welcome.
        BootClock::duration welcomeTimeout = std::chrono::seconds(10);
        // Direct-path upgrade of a relay link: attempts, the pause between them, and the wait
        // for each reply of the host.
        int directAttempts = 3;
        BootClock::duration directRetryDelay = std::chrono::seconds(60);
        BootClock::duration directReplyTimeout = std::chrono::seconds(20);
        // One pairing attempt over one endpoint of a code.
        BootClock::duration pairAttemptTimeout = std::chrono::seconds(130);
        // The deadline of every request the client makes of a host (transcript, diff, Daveva
        // fetches, lock acquisition, remote calls): a live host that never answers settles the
        // request as if its link had ended.
        BootClock::duration requestTimeout = std::chrono::seconds(60);
        // Keepalive and silence limit of each link.
        SyncClientConnection::Timing link = SyncClientConnection::Timing::standard();

        static Timing standard() { return {}; }
    };

    // --- P3 (presence and roster publishing): shared records -----------------------------------
    // What the interface shows of one managed host; identified by `deviceID`.
    struct PeerPresence {
        std::string deviceID;
        std::string label;
        PeerKind kind = PeerKind::mac();
        bool connected = false;
        std::optional<SyncTransportHint> transport;
        std::optional<DeviceScope> grantedScope;
        std::vector<PeerSummary> remotePeers;
        std::vector<wire::SessionSummary> sessions;
        std::optional<DashboardSnapshot> dashboard;
        bool canReceiveSessionTransfer = false;
        bool canAcknowledgeDispatch = false;
        bool canTransferOnRequest = false;
        std::optional<std::string> lastError;

        friend bool operator==(const PeerPresence&, const PeerPresence&) = default;

        // A host first seen: labelled with its identifier, a Mac, not connected, nothing known.
        static PeerPresence fresh(std::string deviceID);
    };
    // Cast traffic from a host, as the engine's cast handler takes it: a live batch's casts, or
    // one catch-up batch.
    struct PeerCastEvent {
        std::variant<std::vector<WireCast>, CastCatchUp> value;
    };
    // --- end P3 shared records ------------------------------------------------------------------

    using PresenceStream = EventStream<std::vector<PeerPresence>>;

    // The engine's callbacks. Each may be called from any task; none is installed at first.
    using DavevaHeadObserver = std::function<boost::asio::awaitable<void>(DavevaHead, std::string hostID)>;
    using DavevaProjectKeysHandler =
        std::function<boost::asio::awaitable<void>(DavevaProjectKeys, std::string hostID)>;
    using MeshRosterHandler = std::function<boost::asio::awaitable<void>(MeshRosterPush, std::string hostID)>;
    using PoolCredentialHandler = std::function<boost::asio::awaitable<void>(WireRunnerPoolCredential)>;
    // A host's record in the paired-device store changed through its link (a relay membership).
    using PairedRecordHandler = std::function<boost::asio::awaitable<void>(std::string hostID)>;
    using CredentialManifestProvider =
        std::function<boost::asio::awaitable<std::optional<CredentialManifest>>()>;
    using CredentialSealer =
        std::function<boost::asio::awaitable<std::optional<SealedCredentialEnvelope>>(WireCredentialNeed)>;
    using CredentialUpdateHandler = std::function<boost::asio::awaitable<void>(SealedCredentialEnvelope)>;
    using CredentialRevocationHandler =
        std::function<boost::asio::awaitable<void>(std::vector<CredentialTombstone>, std::string hostID)>;
    using IntelligenceExecutor =
        std::function<boost::asio::awaitable<WireIntelligenceResult>(WireIntelligenceRequest)>;
    using CastHandler = std::function<boost::asio::awaitable<void>(PeerCastEvent, std::string hostID)>;
    using RevertHandler = std::function<boost::asio::awaitable<void>(
        SessionID, std::uint64_t throughSeq, std::optional<std::uint64_t> revertEpoch, std::string hostID)>;
    using CastCursorProvider = std::function<boost::asio::awaitable<std::vector<CastCursor>>()>;
    using ChatStartedHandler = std::function<boost::asio::awaitable<void>(WireChatStarted)>;
    using ProjectCreatedHandler = std::function<boost::asio::awaitable<void>(WireProjectCreated)>;
    // A host told this computer, in a session its known key opened, that its user removed this
    // computer; the handler returns once this computer has stopped deciding for the mesh and has
    // recorded the removal, and only then is the host answered.
    using RemovedByHostHandler = std::function<boost::asio::awaitable<void>(std::string hostID)>;

    // Stopped until `start()`. `discovery` is absent when local-network browsing is off.
    static std::shared_ptr<MeshPeerClient>
    make(boost::asio::any_io_executor executor, DeviceIdentity identity,
         std::shared_ptr<PairedDeviceStore> store, std::shared_ptr<PeerDialer> dialer, Config config,
         std::shared_ptr<PeerLANBrowsing> discovery = nullptr, Timing timing = Timing::standard());
    MeshPeerClient(boost::asio::any_io_executor executor, DeviceIdentity identity,
                   std::shared_ptr<PairedDeviceStore> store, std::shared_ptr<PeerDialer> dialer,
                   Config config, std::shared_ptr<PeerLANBrowsing> discovery, Timing timing);
    ~MeshPeerClient() override;
    MeshPeerClient(const MeshPeerClient&) = delete;
    MeshPeerClient& operator=(const MeshPeerClient&) = delete;

    // --- P1 (links): lifecycle and the engine's calls ---------------------------------------------
    // Starts managing the paired hosts and returns the presence stream at once: every publish
    // yields the whole list, sorted as `presences()` sorts it. Starting again after `stop()`
    // begins afresh; a second start while running gives a stream that ends at once.
    boost::asio::awaitable<std::unique_ptr<PresenceStream>> start();
    // Ends every loop and link, settles every open transfer channel ("mesh stopped"),
    // transcript fetch and remote-session stream, marks every host disconnected, publishes and
    // ends the presence stream.
    boost::asio::awaitable<void> stop();
    // Sorted by label, case-insensitively.
    boost::asio::awaitable<std::vector<PeerPresence>> presences();

    // Each replaces the stored handler(s); a later call wins.
    boost::asio::awaitable<void> setMeshRosterHandler(MeshRosterHandler handler);
    boost::asio::awaitable<void> setRunnerPoolCredentialHandler(PoolCredentialHandler handler);
    boost::asio::awaitable<void> setPairedRecordHandler(PairedRecordHandler handler);
    boost::asio::awaitable<void> setCredentialHandlers(CredentialManifestProvider manifest,
                                                       CredentialSealer seal,
                                                       CredentialUpdateHandler landUpdate,
                                                       CredentialRevocationHandler landRevocation);
    boost::asio::awaitable<void> setIntelligenceExecutor(IntelligenceExecutor executor);
    boost::asio::awaitable<void> setCastHandlers(CastCursorProvider cursors, CastHandler ingest);
    boost::asio::awaitable<void> setRevertHandler(RevertHandler handler);
    boost::asio::awaitable<void> setChatStartedHandler(ChatStartedHandler handler);
    boost::asio::awaitable<void> setProjectCreatedHandler(ProjectCreatedHandler handler);
    boost::asio::awaitable<void> setDavevaHeadObserver(DavevaHeadObserver observer);
    // Called with the project keys a host sent, only for a host this computer holds at control
    // scope; the keys of any other host are dropped unopened.
    boost::asio::awaitable<void> setDavevaProjectKeysHandler(DavevaProjectKeysHandler handler);
    boost::asio::awaitable<void> setRemovedByHostHandler(RemovedByHostHandler handler);

    // Stores this machine's addresses (also their absence); present ones go to every live host
    // that takes address updates, without waiting for the sends.
    boost::asio::awaitable<void> setLocalAddresses(std::optional<PeerAddresses> addresses);
    // Drops the local-network, relay and direct links (their loops redial); tailnet links stay.
    boost::asio::awaitable<void> networkPathChanged();
    // After a wake: optionally drops the stale links first, then asks every live host for its
    // sessions, dashboard, peers and casts again.
    boost::asio::awaitable<void> refreshAfterWake(bool reconnectStaleTransports);
    // Starts a link loop for every wanted host that has none, ends those no longer wanted.
    boost::asio::awaitable<void> reconcile() override;

    // The candidate endpoints a host's addresses give: the local-network hint, then the tailnet
    // address on port 43753.
    static std::vector<PeerEndpoint> endpoints(const std::optional<PeerAddresses>& addresses);
    // "host:port", "[v6]:port"; nothing for a missing or bad port or an empty host.
    static std::optional<std::pair<std::string, std::uint16_t>> parseHostPort(std::string_view text);

    static constexpr std::uint16_t tailnetPort = 43753;
    static constexpr std::int64_t relayRetransmitCap = 8'388'608;
    static constexpr const char* noAddressesError =
        "No known addresses yet \xE2\x80\x94 connect it to this computer once, or re-pair.";

    // The engine's view (PeerClient): the live links and what their hosts announced.
    boost::asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() override;
    boost::asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities() override;
    // --- end P1 public ---------------------------------------------------------------------------

    // --- P3 (pairing and presence): public -------------------------------------------------------
    // Pairs this machine with the host whose pairing code `code` is (white space around it is
    // ignored): dials the code's endpoints in order, runs the pairing handshake and the hello on
    // a short-lived link, stores the host the handshake proved, closes that link and lets
    // reconciliation open the managed one. Gives the host's presence. Raises PeerPairError
    // (MorvaneProtocol/MeshPairing.h), or operation_aborted when the caller is cancelled (the
    // pairing link is closed then). Works while stopped too: the host is stored, and no link is
    // opened.
    boost::asio::awaitable<PeerPresence> pair(std::string code);
    // Forgets a host; reconciliation ends its link. The host is not told.
    boost::asio::awaitable<void> unpair(std::string deviceID);

    // The dial targets a pairing code names: the relay (with a non-empty membership token), the
    // local-network host and port, the tailnet host and port.
    static std::vector<PeerEndpoint> endpoints(const PairingPayload& payload);
    // The addresses stored for a host paired from `payload`, stamped now; the tailnet port is
    // not kept (managed links dial the fixed one).
    static PeerAddresses addresses(const PairingPayload& payload);

    // Sends this machine's roster to every live host that syncs rosters, one after the other.
    boost::asio::awaitable<void> pushRoster(MeshRosterPush roster) override;
    // Sends the tombstones to every live host that takes revocations; nothing for none.
    boost::asio::awaitable<void> pushCredentialRevocation(std::vector<CredentialTombstone> tombstones);
    // --- end P3 public ---------------------------------------------------------------------------

    // --- P4 (remote sessions, transfers, Daveva): public -----------------------------------------
    // Every request here goes over the host's live link and answers nothing for an absent one:
    // streams end at once, sends are dropped, lookups give nothing. A request that waits for a
    // reply also gives up once the host has been silent on it for `Timing::requestTimeout`
    // (each reply that belongs to it starts the wait afresh), and settles as if the link had
    // ended.

    // The engine's view (PeerClient) of remote chats, commands and Daveva locks.
    boost::asio::awaitable<bool> sendCommand(ClientMsg message, std::string hostDeviceID) override;
    boost::asio::awaitable<void> respondRemoteApproval(ApprovalID approval, Decision decision,
                                                       std::string hostDeviceID) override;
    // A host that never decides, or stays silent past the deadline after reporting the request
    // queued, gives nothing; should it grant the lock after all, the lock is handed back to it
    // at once. The caller's cancellation is treated the same way.
    boost::asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string projectUUID, std::string domainRef, std::string sessionID,
                      std::vector<std::string> paths, std::string from,
                      std::function<void()> onQueued) override;
    boost::asio::awaitable<void> sendRemoteInput(AgentInput input, SessionID session,
                                                 std::string hostDeviceID) override;
    boost::asio::awaitable<std::unique_ptr<RemoteSessionStream>>
    openRemoteSession(SessionID session, std::string hostDeviceID,
                      std::optional<std::uint64_t> sinceSeq) override;
    boost::asio::awaitable<void> closeRemoteSession() override;

    // The events of `session` after `afterSeq`, from a host that announced transcript sync;
    // otherwise, and when its link ends or it stays silent past the deadline, `disconnected`.
    // Letting go of the stream abandons the fetch.
    boost::asio::awaitable<std::unique_ptr<TranscriptFetchStream>>
    fetchTranscript(SessionID session, std::uint64_t afterSeq, std::string from) override;

    // True only while the host is connected and announced that it receives transfers.
    boost::asio::awaitable<bool> canTransfer(std::string deviceID);
    // The transfer channel to a host with a live link; an earlier channel to it ends first.
    boost::asio::awaitable<std::optional<PeerClientTransferChannel>>
    openTransferChannel(std::string deviceID);
    // Sends one transfer message; without a live link an open channel hears `disconnected`
    // ("the other computer is offline") and stays open.
    boost::asio::awaitable<void> sendTransfer(ClientMsg message, std::string deviceID);
    boost::asio::awaitable<void> closeTransferChannel(std::string deviceID);

    // The host's Daveva heads, of one project or (nothing) of all; nothing when the host cannot
    // be asked, its link ends first or it stays silent past the deadline.
    boost::asio::awaitable<std::optional<std::vector<DavevaHead>>>
    fetchDavevaHeads(std::optional<std::string> projectUUID, std::string from);
    // The sealed blobs the host holds of `ids`, asked for in batches of 64 manifests or 256
    // shards, one batch at a time; ids it does not hold, or that were not answered before the
    // link ended or the host fell silent, are absent. Every shard received is acknowledged.
    boost::asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>>
    fetchDavevaManifests(std::vector<std::string> ids, std::string projectUUID, std::string from);
    boost::asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>>
    fetchDavevaShards(std::vector<std::string> ids, std::string projectUUID, std::string from);
    // Hands locks back to the host; true once the release was sent. An empty `requiredHeads`
    // sends none.
    boost::asio::awaitable<bool> davevaLockRelease(std::string projectUUID, std::string domainRef,
                                                   std::string sessionID,
                                                   std::optional<std::vector<std::string>> paths,
                                                   std::vector<DavevaHead> requiredHeads, std::string from);

    static constexpr const char* transferOfflineReason = "the other computer is offline";
    static constexpr const char* transferDroppedReason = "connection to the other computer dropped";
    static constexpr const char* transferStoppedReason = "mesh stopped";
    static constexpr std::size_t manifestBatchLimit = 64;
    static constexpr std::size_t shardBatchLimit = 256;
    // --- end P4 public ---------------------------------------------------------------------------

private:
    // The state every section shares, in the order of the state table. Only the strand touches it.
    boost::asio::any_io_executor strand_;
    DeviceIdentity identity_;
    std::shared_ptr<PairedDeviceStore> store_;
    std::shared_ptr<PeerDialer> dialer_;
    std::shared_ptr<PeerLANBrowsing> discovery_; // may be null
    Config config_;
    Timing timing_;
    bool running_ = false;
    std::optional<PeerAddresses> localAddresses_;

    // The link loop of one managed host (defined with the loops).
    struct LinkLoop;
    std::map<std::string, std::shared_ptr<LinkLoop>> loops_;
    std::map<std::string, PeerEndpoint> promotedLANEndpoints_;
    std::set<std::string> skipLANOptimization_;
    // Set at the host's welcome, removed at the end of the link only while it holds that client.
    std::map<std::string, std::shared_ptr<LinkClient>> liveClients_;
    // From each host's welcome; kept after the link ends.
    std::map<std::string, WireCapabilities> peerCapabilities_;
    std::map<std::string, PeerPresence> presence_;
    std::shared_ptr<EventChannel<std::vector<PeerPresence>>> emit_; // null while stopped

    // The sinks of open requests; their records belong to the section that fills them.
    struct TransferSink;        // one open transfer channel's reply stream
    struct RemoteSessionSub;    // (host, session, update stream) of the one followed chat
    struct TranscriptFetchSink; // (host, update stream) of one transcript fetch
    struct DavevaHeadSink;      // (host, waiter for an optional list of heads)
    struct DavevaBlobCollector;
    struct DavevaLockSink;
    std::map<std::string, std::shared_ptr<TransferSink>> transferSinks_;          // by host
    std::shared_ptr<RemoteSessionSub> openSessionSub_;                            // null: none
    std::map<std::string, std::shared_ptr<TranscriptFetchSink>> fetchSinks_;      // by request ID
    std::map<std::string, std::shared_ptr<DavevaHeadSink>> davevaHeadSinks_;      // by request ID
    std::map<std::string, std::shared_ptr<DavevaBlobCollector>> davevaBlobSinks_; // by request ID
    std::map<std::string, std::shared_ptr<DavevaLockSink>> davevaLockSinks_;      // by request ID

    // The engine's callbacks, empty until installed.
    DavevaHeadObserver davevaHeadObserver_;
    DavevaProjectKeysHandler landDavevaProjectKeys_;
    MeshRosterHandler mergeRoster_;
    PoolCredentialHandler mergePoolCredential_;
    PairedRecordHandler pairedRecordChanged_;
    CredentialManifestProvider credentialManifest_;
    CredentialSealer sealCredentials_;
    CredentialUpdateHandler landCredentialUpdate_;
    CredentialRevocationHandler landCredentialRevocation_;
    IntelligenceExecutor intelligenceExecutor_;
    CastHandler castHandler_;
    RevertHandler revertHandler_;
    CastCursorProvider castCursorProvider_;
    ChatStartedHandler chatStartedHandler_;
    ProjectCreatedHandler projectCreatedHandler_;
    RemovedByHostHandler removedByHost_;

    // --- P1 (links): private ------------------------------------------------------------------------
    struct Bodies; // the strand bodies of the public operations and of the link loops

    boost::asio::any_io_executor executor_; // the engine's; links make their own strands on it

    // One pass of a host's link loop: read the record, dial the candidates in order and run
    // the first link that opens to its end. The wait before the next pass, or nothing when the
    // loop ends. `attempt` counts the failed passes since the last link that was up.
    boost::asio::awaitable<std::optional<BootClock::duration>>
    managePass(const std::string& deviceID, const std::shared_ptr<LinkLoop>& loop, int& attempt);
    // Drops a live relay link so that its next pass dials `endpoint` first; nothing unless
    // `client` is still the host's live client and its presence shows the relay. Await it on
    // the strand.
    boost::asio::awaitable<void> promoteRelaySessionToLAN(std::string deviceID, PeerEndpoint endpoint,
                                                          std::shared_ptr<LinkClient> client);
    // At the host's welcome: label, last seen, and the addresses it announced.
    void refreshRecord(const std::string& deviceID, const Welcome& welcome);
    boost::asio::awaitable<void> reconcileOnStrand();
    void reconcileHosts();
    boost::asio::awaitable<void> networkPathChangedOnStrand();
    boost::asio::awaitable<void> refreshAfterWakeOnStrand(bool reconnectStaleTransports);
    void stopOnStrand();
    void setLocalAddressesOnStrand(std::optional<PeerAddresses> addresses);
    // The candidates of one pass, in dialling order, and the host's local-network endpoints.
    struct Candidates {
        std::vector<PeerEndpoint> ordered;
        std::vector<PeerEndpoint> lanEndpoints;
    };
    boost::asio::awaitable<Candidates> candidatesFor(const std::string& deviceID, const PairedDevice& record);
    std::shared_ptr<LinkClient> makeLinkClient(std::shared_ptr<FrameChannel> channel,
                                               const PairedDevice& record);
    bool loopShouldEnd(const std::shared_ptr<LinkLoop>& loop) const;
    // Runs `work` on the strand without waiting for it; the client stays alive until it ends.
    void spawnOnStrand(boost::asio::awaitable<void> work);
    // --- end P1 private ------------------------------------------------------------------------------

    // --- P2 (consume and upgrade): private ---------------------------------------------------------
    // Starts the client, applies its events until the link ends and settles what the link
    // owned; true when the host's welcome arrived. At the welcome it records the client in
    // `liveClients_` and the capabilities, calls `refreshRecord` and updates the presence.
    boost::asio::awaitable<bool> consume(std::shared_ptr<LinkClient> client, std::string deviceID,
                                         SyncTransportHint transport,
                                         std::shared_ptr<MultipathFrameChannel> mux,
                                         std::vector<PeerEndpoint> lanEndpoints);
    // Sets the presence's transport to `hint` while the host is connected.
    void noteDirectPathChanged(const std::string& deviceID, SyncTransportHint hint);

    // The path-upgrade state of one link: its promotion task (which is also its direct task)
    // and the reply box of the direct-path attempt.
    struct LinkUpgrade;
    struct ConsumeWatchdog;
    // The coroutine bodies of the tasks consume and the upgrade start.
    struct ConsumeBodies;
    struct UpgradeBodies;
    // What one run of consume keeps of its link; it lives as long as the call.
    struct ConsumeRun {
        std::shared_ptr<LinkClient> client;
        std::string deviceID;
        SyncTransportHint transport = SyncTransportHint::lan;
        std::shared_ptr<MultipathFrameChannel> mux; // relay links with direct paths on only
        std::vector<PeerEndpoint> lanEndpoints;     // relay links only
        bool welcomed = false;                      // the result of consume
        std::shared_ptr<ConsumeWatchdog> watchdog;
        std::shared_ptr<LinkUpgrade> upgrade; // null until a relay link's first welcome
    };
    boost::asio::awaitable<void> consumeWelcome(ConsumeRun& run, const Welcome& welcome);
    boost::asio::awaitable<void> consumeHostMessage(ConsumeRun& run, const HostMsg& message);
    // The families of host messages; each returns true when it took the message.
    bool consumeHostState(ConsumeRun& run, const HostMsg& message);
    bool consumeRemoteSession(ConsumeRun& run, const HostMsg& message);
    bool consumeTransferReply(ConsumeRun& run, const HostMsg& message);
    bool consumeTranscriptFetch(ConsumeRun& run, const HostMsg& message);
    bool consumeDaveva(ConsumeRun& run, const HostMsg& message);
    boost::asio::awaitable<bool> consumeStoreNews(ConsumeRun& run, const HostMsg& message);
    // True when the host's record changed.
    bool consumeRelayMembership(const std::string& deviceID, const WireRelayMembership& membership);
    // The link's end: stops its tasks, lets go of the client and settles what waits on the host.
    boost::asio::awaitable<void> consumeEnd(ConsumeRun& run);
    boost::asio::awaitable<void> consumeRemoved(ConsumeRun& run);

    // Run at every welcome: a relay link gets its promotion task once (and an armed direct
    // path when the host and this machine allow it); other links get nothing.
    boost::asio::awaitable<void> setUpPathUpgrade(ConsumeRun& run, const WireCapabilities& capabilities);
    // Hands a directAnswer, directDecline or directGo to the link's reply box; dropped without
    // one. False for any other message.
    static bool deliverDirectReply(const std::shared_ptr<LinkUpgrade>& upgrade, const HostMsg& message);
    // Cancels the link's promotion and direct task and finishes its reply box.
    static void endPathUpgrade(const std::shared_ptr<LinkUpgrade>& upgrade);
    // How a direct-path attempt gathers its candidates; tests put in their own.
    DirectAttemptGathering directGathering_ = standardAttemptGathering();

    friend struct MeshPeerClientConsumeTestAccess;
    // --- end P2 private ------------------------------------------------------------------------------

    // --- P3 (pairing and presence): private -------------------------------------------------------
    // Applies `change` to the host's presence, only while `loops_` holds the host, then
    // publishes.
    void setPresence(const std::string& deviceID, const std::function<void(PeerPresence&)>& change);
    // Yields the sorted presence list on `emit_` when it is set.
    void publish();
    // The presence values sorted by label (case-insensitive); shared by `presences()` and
    // `publish()`.
    std::vector<PeerPresence> sortedPresences() const;
    // Every paired device as a roster member, with the store's tombstones: what a link sends a
    // host that syncs rosters once it is up.
    boost::asio::awaitable<MeshRosterPush> localMeshRoster() const;

    struct PairingBodies;  // the strand bodies of pairing
    struct PresenceBodies; // the strand bodies of the pushes
    // Stores the host a pairing link proved and updates its capabilities and presence.
    boost::asio::awaitable<PairedDevice> pin(const Welcome& welcome, LinkClient& client,
                                             const PairingPayload& payload);
    // --- end P3 private ------------------------------------------------------------------------------

    // --- P4 (remote sessions, transfers, Daveva): private ------------------------------------------
    // Settles what `stop()` ends: every transfer channel gets `disconnected` "mesh stopped" and
    // finishes, every transcript fetch and the remote-session stream get `disconnected` and
    // finish; the three tables are emptied. The Daveva tables are not touched.
    void endStreamsOnStop();
    // Settles every pending request and stream of one host whose link ended (the consume
    // loop's clean-up calls it): the transfer channel hears `disconnected` and stays open, the
    // fetches and the followed chat of that host hear `disconnected` and end, heads and lock
    // requests give nothing, blob batches give what they hold. Other hosts' stay pending, and
    // so do the fetches and the followed chat that went out on a link of the host other than
    // `link`, the one that ended: the newer link that took its place answers them.
    void failPendingForHost(const std::string& deviceID, const std::shared_ptr<LinkClient>& link);

    // Where the consume loop hands what a host sent. Each drops what no request waits for.
    // An update of the followed chat, taken only from its host's link and, when the update
    // names a session (`session` set), only for the followed one.
    void deliverRemoteSessionUpdate(const std::string& deviceID, const std::optional<SessionID>& session,
                                    RemoteSessionUpdate update);
    // A transfer reply, to the open transfer channel of the link's host.
    void deliverTransferReply(const std::string& deviceID, TransferReply reply);
    // A transcript fetch's reply, by its request ID on whichever link; `complete` and
    // `unavailable` end the fetch (as `finishFetch` does).
    void deliverTranscriptUpdate(const std::string& requestID, TranscriptFetchUpdate update);
    // Ends the fetch of that request ID, when there is one.
    void finishFetch(const std::string& requestID);
    // A heads reply, by its request ID.
    void settleDavevaHeads(DavevaHeadsReply reply);
    // One answer of a manifest or shard batch: an id with its blob, an id not held (no blob),
    // or a refusal of the whole batch (no id). A shard received is acknowledged on `ackOn`
    // when it is given; pass none for manifests and refusals.
    void settleDavevaBlob(const std::string& requestID, const std::optional<std::string>& id,
                          std::optional<std::vector<std::uint8_t>> blob, std::shared_ptr<LinkClient> ackOn);
    // One decision on a lock acquisition, by its request ID, taken only from `from`, the host
    // the request was sent to.
    void settleDavevaLockDecision(const DavevaLockDecisionMsg& decision, const std::string& from);

    // The records of the sinks declared with the shared state.
    struct RequestDeadline; // the silence limit of one waiting request
    struct TransferSink {
        std::shared_ptr<EventChannel<TransferReply>> replies;
    };
    struct RemoteSessionSub {
        std::string deviceID;
        SessionID sessionID;
        std::shared_ptr<EventChannel<RemoteSessionUpdate>> updates;
        std::weak_ptr<LinkClient> link; // the one its subscription went out on
    };
    struct TranscriptFetchSink {
        std::string deviceID;
        std::shared_ptr<EventChannel<TranscriptFetchUpdate>> updates;
        std::shared_ptr<RequestDeadline> deadline;
        std::weak_ptr<LinkClient> link; // the one its request went out on
    };
    struct DavevaHeadSink {
        std::string deviceID;
        std::optional<std::vector<DavevaHead>> heads;
        std::shared_ptr<RequestDeadline> deadline;
    };
    struct DavevaBlobCollector {
        std::string deviceID;
        bool acksShards = false;
        std::set<std::string> remaining;
        std::map<std::string, std::vector<std::uint8_t>> blobs;
        std::shared_ptr<RequestDeadline> deadline;
    };
    struct DavevaLockSink {
        std::string deviceID;
        std::function<void()> onQueued;
        std::optional<DavevaLockDecisionMsg::Outcome> outcome;
        std::shared_ptr<RequestDeadline> deadline;
        DavevaLockRequest request; // what a grant that comes after the caller gave up hands back
    };
    // Lock acquisitions whose caller gave up while the host could still grant them, by request
    // ID: a late grant is released at once, so that the host does not keep a lock nobody holds.
    std::map<std::string, std::shared_ptr<DavevaLockSink>> abandonedDavevaLocks_;

    struct RemoteBodies; // the strand bodies of remote chats, fetches and transfers
    struct DavevaBodies; // the strand bodies of the Daveva requests
    std::shared_ptr<RequestDeadline> makeRequestDeadline();
    // The host's live client, or null.
    std::shared_ptr<LinkClient> liveClientFor(const std::string& deviceID) const;
    // The live client of a host that may be asked for Daveva data, or null.
    std::shared_ptr<LinkClient> davevaClientFor(const std::string& deviceID) const;
    // Sends on the link from a task of its own; the caller does not wait.
    void sendInTask(std::shared_ptr<LinkClient> client, ClientMsg message);
    void releaseAbandonedLock(const DavevaLockSink& sink);
    // The Daveva part of `failPendingForHost`.
    void failDavevaRequestsForHost(const std::string& deviceID);
    void expireTranscriptFetch(const std::string& requestID,
                               const std::shared_ptr<TranscriptFetchSink>& sink);
    friend struct MeshPeerClientRemoteTestAccess;
    // --- end P4 private ------------------------------------------------------------------------------
};

} // namespace morvane
