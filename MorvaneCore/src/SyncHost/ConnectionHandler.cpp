#include "MorvaneCore/SyncHost/ConnectionHandler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneCore/Transport/SyncTransportError.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/Frames.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "MorvaneProtocol/SecureSession.h"
#include "MorvaneProtocol/SyncHandshake.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The most a device that pairs by code is granted when its window is gone by the time it is read;
// otherwise the window's own scope, which the host's user chose when opening it.
constexpr DeviceScope connectionHandlerNewDeviceScope = DeviceScope::approve;

bool connectionHandlerSameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string connectionHandlerLowerUUID() {
    std::string text = makeUUIDString();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

PeerCapabilities connectionHandlerCapabilities(const Hello& hello) {
    PeerCapabilities capabilities;
    if (hello.clientCaps) {
        capabilities.canHost = hello.clientCaps->canHost;
        capabilities.canRunAgents = hello.clientCaps->canRunAgents;
    }
    return capabilities;
}

std::optional<PeerAddresses> connectionHandlerMergedAddresses(const std::optional<PeerAddresses>& stored,
                                                              const std::optional<PeerAddresses>& hello) {
    if (!hello) return stored;
    if (!stored) return hello;
    return stored->merged(*hello);
}

} // namespace

std::shared_ptr<ConnectionHandler>
ConnectionHandler::make(asio::any_io_executor executor, std::shared_ptr<FrameChannel> connection,
                        std::shared_ptr<SyncHostBridge> bridge, DeviceIdentity identity,
                        std::shared_ptr<PairedDeviceStore> store, std::weak_ptr<SyncHost> host,
                        Clock::duration livenessDeadline) {
    return std::make_shared<ConnectionHandler>(std::move(executor), std::move(connection), std::move(bridge),
                                               std::move(identity), std::move(store), std::move(host),
                                               livenessDeadline);
}

ConnectionHandler::ConnectionHandler(asio::any_io_executor executor, std::shared_ptr<FrameChannel> connection,
                                     std::shared_ptr<SyncHostBridge> bridge, DeviceIdentity identity,
                                     std::shared_ptr<PairedDeviceStore> store, std::weak_ptr<SyncHost> host,
                                     Clock::duration livenessDeadline)
    : strand_(asio::make_strand(executor)), id_(connectionHandlerLowerUUID()),
      connection_(std::move(connection)), transport_(connection_->transport()), bridge_(std::move(bridge)),
      identity_(std::move(identity)), store_(std::move(store)), host_(std::move(host)),
      livenessDeadline_(livenessDeadline), pending_(std::make_shared<FrameStream>()) {}

ConnectionHandler::~ConnectionHandler() = default;

std::shared_ptr<MultipathFrameChannel> ConnectionHandler::muxChannel() const {
    return std::dynamic_pointer_cast<MultipathFrameChannel>(connection_);
}

// --- public operations: each hops onto the strand

asio::awaitable<void> ConnectionHandler::run() {
    return onStrand(strand_, &ConnectionHandler::runOnStrand, shared_from_this());
}

asio::awaitable<void> ConnectionHandler::close() {
    return onStrand(strand_, &ConnectionHandler::closeOnStrand, shared_from_this());
}

asio::awaitable<std::string> ConnectionHandler::responderLabel() {
    return onStrand(strand_, &ConnectionHandler::responderLabelOnStrand, shared_from_this());
}

asio::awaitable<void> ConnectionHandler::sendIfLive(HostMsg message) {
    return onStrand(strand_, &ConnectionHandler::sendOnStrand, shared_from_this(), std::move(message));
}

asio::awaitable<std::string> ConnectionHandler::connectedDeviceID() {
    return onStrand(strand_, &ConnectionHandler::deviceIDOnStrand, shared_from_this());
}

asio::awaitable<void> ConnectionHandler::deliverRelayMembership(WireRelayMembership membership) {
    return sendIfLive(HostMsg::relayMembership(std::move(membership)));
}

asio::awaitable<void>
ConnectionHandler::deliverAgentAuthStatus(std::vector<WireProviderAuthStatus> statuses) {
    return sendIfLive(HostMsg::agentAuthStatus(std::move(statuses)));
}

asio::awaitable<void> ConnectionHandler::deliverMeshRoster(MeshRosterPush roster) {
    return sendIfLive(HostMsg::meshRoster(std::move(roster)));
}

asio::awaitable<void> ConnectionHandler::deliverDirectAnswer(DirectPunchOffer answer) {
    return sendIfLive(HostMsg::directAnswer(std::move(answer)));
}

asio::awaitable<void> ConnectionHandler::deliverDirectGo() {
    return sendIfLive(HostMsg::directGo());
}

asio::awaitable<void> ConnectionHandler::deliverDirectDecline(std::string reason) {
    return sendIfLive(HostMsg::directDecline(std::move(reason)));
}

asio::awaitable<void> ConnectionHandler::closeIfRemoved() {
    return onStrand(strand_, &ConnectionHandler::closeIfRemovedOnStrand, shared_from_this());
}

// --- bodies on the strand

bool ConnectionHandler::sendNow(const HostMsg& message) {
    if (!session_) return false;
    std::vector<std::uint8_t> sealed;
    try {
        // The encoding is sealed where it lies: no one else reads it.
        sealed = session_->sealBytes(CBOREncoder().encode(message));
    } catch (const std::exception&) {
        // A message that cannot be encoded or sealed is dropped; a retry would fail the same way.
        return false;
    }
    connection_->send(sealed);
    return true;
}

bool ConnectionHandler::sendEncodedNow(std::span<const std::uint8_t> plaintext) {
    if (!session_) return false;
    std::vector<std::uint8_t> sealed;
    try {
        sealed = session_->sealBytes(plaintext);
    } catch (const std::exception&) {
        // A message that cannot be sealed is dropped; a retry would fail the same way.
        return false;
    }
    connection_->send(sealed);
    return true;
}

asio::awaitable<void> ConnectionHandler::sendOnStrand(std::shared_ptr<ConnectionHandler> self,
                                                      HostMsg message) {
    self->sendNow(message);
    co_return;
}

asio::awaitable<std::string> ConnectionHandler::deviceIDOnStrand(std::shared_ptr<ConnectionHandler> self) {
    co_return self->deviceID_;
}

asio::awaitable<std::string>
ConnectionHandler::responderLabelOnStrand(std::shared_ptr<ConnectionHandler> self) {
    const std::optional<PairedDevice> device = self->store_->device(self->deviceID_);
    const std::string name = device && !device->label.empty() ? device->label : self->peerKind_.displayName();
    co_return ResponderLabel::compose(name, std::string_view(self->deviceID_).substr(0, 16));
}

void ConnectionHandler::startPump() {
    asio::co_spawn(strand_, pumpLoop(weak_from_this(), connection_->frames()), asio::detached);
}

asio::awaitable<void> ConnectionHandler::pumpLoop(std::weak_ptr<ConnectionHandler> weak,
                                                  std::shared_ptr<FrameStream> frames) {
    for (;;) {
        std::optional<std::vector<std::uint8_t>> frame = co_await frames->next();
        std::shared_ptr<ConnectionHandler> self = weak.lock();
        if (!frame) {
            if (!self) co_return;
            self->pending_->finish();
            // The question goes with the computer that asked it.
            if (self->askingHostUser_) {
                try {
                    asio::awaitable<void> withdrawal =
                        self->bridge_->respondToMacPairing(self->deviceID_, false);
                    co_await std::move(withdrawal);
                } catch (const std::exception& error) {
                    logDebug(LogCategory::mesh, std::string("a join request stayed asked: ") + error.what());
                }
            }
            co_return;
        }
        if (!self) continue;
        // Any frame counts as life, before it is opened: handshake messages and frames that
        // fail authentication included.
        self->lastInboundAt_ = Clock::now();
        self->pending_->push(std::move(*frame));
    }
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> ConnectionHandler::nextFrame() {
    return pending_->next();
}

void ConnectionHandler::startLivenessWatch() {
    lastInboundAt_ = Clock::now();
    const Clock::duration tick = std::min<Clock::duration>(std::chrono::seconds(20), livenessDeadline_);
    if (livenessTimer_) livenessTimer_->cancel();
    livenessTimer_ = std::make_shared<asio::steady_timer>(strand_);
    asio::co_spawn(strand_, livenessLoop(weak_from_this(), livenessTimer_, tick), asio::detached);
}

asio::awaitable<void> ConnectionHandler::livenessLoop(std::weak_ptr<ConnectionHandler> weak,
                                                      std::shared_ptr<asio::steady_timer> timer,
                                                      Clock::duration tick) {
    for (;;) {
        boost::system::error_code ec;
        timer->expires_after(tick);
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::shared_ptr<ConnectionHandler> self = weak.lock();
        // A cancelled wait means close() (or a newer watch) took the timer away.
        if (ec || !self || self->livenessTimer_ != timer || self->closed_) co_return;
        // A computer waiting for the host's user sends nothing until it is answered.
        if (!self->lastInboundAt_ || self->askingHostUser_) continue;
        if (Clock::now() - *self->lastInboundAt_ <= self->livenessDeadline_) continue;
        asio::awaitable<void> closing = closeOnStrand(std::move(self));
        co_await std::move(closing);
        co_return;
    }
}

void ConnectionHandler::setOpeningTerms(ConnectionOpeningTerms terms,
                                        std::shared_ptr<ConnectionOpeningPlace> place) {
    openingTerms_ = terms;
    openingPlace_ = std::move(place);
}

void ConnectionHandler::startHandshakeWatch() {
    acceptedAt_ = Clock::now();
    const Clock::duration first = openingTerms_.firstMessageDeadline;
    const Clock::duration whole = openingTerms_.deadline;
    if (first > Clock::duration::zero() && (whole <= Clock::duration::zero() || first < whole))
        watchOpeningUntil(acceptedAt_ + first);
    else if (whole > Clock::duration::zero())
        watchOpeningUntil(acceptedAt_ + whole);
}

void ConnectionHandler::watchOpeningUntil(Clock::time_point at) {
    if (handshakeTimer_) handshakeTimer_->cancel();
    handshakeTimer_ = std::make_shared<asio::steady_timer>(strand_, at);
    asio::co_spawn(strand_, handshakeWatch(weak_from_this(), handshakeTimer_), asio::detached);
}

void ConnectionHandler::firstMessageShown() {
    // A stranger's silence gets the first message's short time; a connection that has shown a
    // paired key gets the rest of the opening's, in which its handshake and hello have to come.
    // It keeps its stranger's place: the message may be a recording sent again.
    if (openingTerms_.deadline > Clock::duration::zero()) {
        watchOpeningUntil(acceptedAt_ + openingTerms_.deadline);
    } else if (handshakeTimer_) {
        handshakeTimer_->cancel();
        handshakeTimer_.reset();
    }
}

void ConnectionHandler::openingDone() {
    opened_ = true;
    if (handshakeTimer_) handshakeTimer_->cancel();
    handshakeTimer_.reset();
    connection_->setInboundFrameLimit(static_cast<std::size_t>(WireFraming::maxFrameSize));
    if (!openingPlace_) return;
    // Judged against the devices as they are now: one removed while its handshake ran ends as
    // the stranger it has become, and its source cools like any other's.
    bool proven = usedPairingSecret_.has_value();
    if (!proven) {
        const std::optional<PairedDevice> stored = store_->device(deviceID_);
        proven = stored && connectionHandlerSameKey(session_->remoteStaticKey(), stored->staticPublicKey);
    }
    if (proven) openingPlace_->proven(deviceID_);
    openingPlace_.reset();
}

// Whoever connects gets the handshake's few messages' worth of time, not the liveness deadline
// of a device that has shown its key: a connection that sends a byte now and then would
// otherwise hold its descriptor for as long as it likes.
asio::awaitable<void> ConnectionHandler::handshakeWatch(std::weak_ptr<ConnectionHandler> weak,
                                                        std::shared_ptr<asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::shared_ptr<ConnectionHandler> self = weak.lock();
    if (ec || !self || self->handshakeTimer_ != timer || self->closed_ || self->opened_) co_return;
    logDebug(LogCategory::mesh, "sync connection " + self->id_ + " did not open in time");
    asio::awaitable<void> closing = closeOnStrand(std::move(self));
    co_await std::move(closing);
}

asio::awaitable<void> ConnectionHandler::handshake() {
    ConnectionOpening::HostKeys keys;
    if (std::shared_ptr<SyncHost> host = host_.lock())
        keys.pairingSecret = co_await host->activePairingSecret();
    std::shared_ptr<PairedDeviceStore> store = store_;
    keys.pairedStaticKey = [store](const std::string& deviceID) -> std::optional<std::vector<std::uint8_t>> {
        if (std::optional<PairedDevice> device = store->device(deviceID)) return device->staticPublicKey;
        return std::nullopt;
    };
    // Called from within the opening below, on this strand, while this handler runs it.
    keys.firstMessageShown = [this](const HandshakePreamble&) { firstMessageShown(); };
    keys.removedDevice = [store](const std::string& deviceID) {
        return !store->device(deviceID) && store->removedDevice(deviceID).has_value();
    };
    std::optional<ConnectionOpening::HostOpening> opening;
    try {
        // Until its first sealed frame opens, whoever sent a paired key's first message may have
        // recorded it: it gets frames of a hello's size, not the session's.
        opening.emplace(co_await ConnectionOpening::openAsHost(*connection_, *pending_, identity_, keys,
                                                               ConnectionOpening::maxAnsweredFrameSize));
    } catch (const NoiseSession::HandshakeChannelClosed&) {
        throw SyncTransportError::connectionClosed();
    }
    deviceID_ = opening->preamble.deviceID;
    if (opening->preamble.mode == HandshakeMode::pair) usedPairingSecret_ = keys.pairingSecret;
    removedDevice_ = opening->removed;
    session_ = std::move(opening->session);
}

// A device the user removed here is told so, once a frame sealed in this session has shown that
// it is the device itself and no recording: its answer says it has stopped deciding anything for
// the mesh, and only then is it noted as told. It is served nothing else.
asio::awaitable<void> ConnectionHandler::tellRemoved() {
    std::optional<std::vector<std::uint8_t>> hello = co_await nextFrame();
    if (!hello) throw SyncTransportError::connectionClosed();
    (void)session_->openBytes(std::move(*hello));
    if (!sendNow(HostMsg::deviceRemoved())) co_return;
    logNotice(LogCategory::mesh, "Told removed device " + deviceID_.substr(0, 8) + " of its removal");
    // Still an opening: it keeps a stranger's place and frames, and has a short while to answer.
    // One that does not is told again at its next dial.
    watchOpeningUntil(Clock::now() + removalAnswerTime);
    std::optional<std::vector<std::uint8_t>> answer = co_await nextFrame();
    if (!answer) co_return;
    openingDone();
    const ClientMsg message = CBORDecoder().decode<ClientMsg>(session_->openBytes(std::move(*answer)));
    if (!message.is<ClientMsg::RemovalAcknowledged>()) co_return;
    store_->noteRemovalTold(deviceID_);
    // Whatever waits for it (a take of the lock authority) reads the store at its next pass.
    logNotice(LogCategory::mesh,
              "Removed device " + deviceID_.substr(0, 8) + " stopped deciding for the mesh");
}

asio::awaitable<bool> ConnectionHandler::askHostUser(const std::string& label) {
    if (closed_ || pending_->isFinished()) throw SyncTransportError::connectionClosed();
    asio::awaitable<bool> approval = bridge_->approveMacPairing(
        deviceID_, label, DeviceIdentity::fingerprint(session_->remoteStaticKey()));
    askingHostUser_ = true;
    bool approved = false;
    try {
        approved = co_await std::move(approval);
    } catch (...) {
        askingHostUser_ = false;
        throw;
    }
    askingHostUser_ = false;
    // The silence of the wait is not the peer's: the watch counts again from the answer.
    lastInboundAt_ = Clock::now();
    // Whatever the answer, nothing is stored for a computer that is no longer there to take it.
    if (closed_ || pending_->isFinished()) throw SyncTransportError::connectionClosed();
    co_return approved;
}

asio::awaitable<bool> ConnectionHandler::helloWelcome() {
    std::optional<std::vector<std::uint8_t>> frame = co_await nextFrame();
    if (!frame) throw SyncTransportError::connectionClosed();
    const std::vector<std::uint8_t> plaintext = session_->openBytes(std::move(*frame));
    // A sealed frame that opens confirms the handshake's keys: the device is no longer opening.
    openingDone();
    const ClientMsg message = CBORDecoder().decode<ClientMsg>(plaintext);
    const Hello* helloPayload = message.payloadIf<ClientMsg::HelloCase>();
    if (!helloPayload) throw WireError(WireError::Code::malformed, "expected hello");
    const Hello hello = *helloPayload;

    const std::optional<ReleaseChannel> hostChannel = co_await bridge_->releaseChannel();
    if (std::optional<WireError> refusal = helloRefusal(hello, hostChannel)) throw *refusal;

    const Date now = Date::now();
    const PeerKind claimedKind = hello.kind();
    const std::optional<PairedDevice> stored = store_->device(deviceID_);
    PairedDevice record;
    HelloPeerTerms terms;
    if (stored) {
        if (!connectionHandlerSameKey(session_->remoteStaticKey(), stored->staticPublicKey))
            throw WireError(WireError::Code::unauthorized, "device key mismatch");
        // The kind is the one recorded at pairing; a device stored as a phone becomes a Mac or a
        // cloud runner only when the host's user approves it as one.
        terms.kind = stored->kind;
        if (claimedKind.canOwnSessions() && !stored->kind.canOwnSessions()) {
            if (!co_await askHostUser(hello.deviceLabel))
                throw WireError(WireError::Code::unauthorized, "pairing declined on the host");
            terms.kind = claimedKind;
        }
        terms.scope = stored->scope;
        record = *stored;
    } else {
        if (claimedKind.canOwnSessions()) {
            if (!co_await askHostUser(hello.deviceLabel))
                throw WireError(WireError::Code::unauthorized, "pairing declined on the host");
        }
        terms.kind = claimedKind;
        terms.scope = connectionHandlerNewDeviceScope;
        // One code pairs one device: only the handshake whose secret is still the window's may
        // store a new device, and taking it closes the window for every other.
        std::shared_ptr<SyncHost> host = host_.lock();
        bool consumed = false;
        if (host && usedPairingSecret_) {
            // The scope the host's user chose for this window, read before taking it.
            asio::awaitable<std::optional<DeviceScope>> windowScope =
                host->pairingWindowScope(*usedPairingSecret_);
            if (std::optional<DeviceScope> chosen = co_await std::move(windowScope)) terms.scope = *chosen;
            asio::awaitable<bool> consume = host->didPair(*usedPairingSecret_);
            consumed = co_await std::move(consume);
        }
        // A computer that the host's user let into the mesh is a member like this one: starting
        // and moving chats, its roster and remote work all need control. The window's bound is
        // for phones, which join without being asked about.
        if (claimedKind.canOwnSessions()) terms.scope = DeviceScope::control;
        if (!consumed) throw WireError(WireError::Code::unauthorized, "no pairing in progress");
        record.deviceID = deviceID_;
        record.label = hello.deviceLabel;
        record.staticPublicKey = session_->remoteStaticKey();
        record.pushToken = hello.pushToken;
        record.pairedAt = now;
        record.lastSeenAt = now;
        record.kind = terms.kind;
        record.capabilities = connectionHandlerCapabilities(hello);
        record.addresses = hello.addresses;
    }
    const AcceptedHello accepted = acceptHello(hello, terms);
    if (stored) {
        // Applied to the device as stored now, not as read before the approval: another
        // connection may have written it meanwhile (a relay membership, addresses).
        auto applyHello = [&](PairedDevice& device) {
            device.label = hello.deviceLabel;
            if (hello.pushToken) device.pushToken = hello.pushToken;
            device.lastSeenAt = now;
            device.kind = terms.kind;
            device.capabilities = connectionHandlerCapabilities(hello);
            device.addresses = connectionHandlerMergedAddresses(device.addresses, hello.addresses);
            record = device;
            return true;
        };
        if (!store_->update(deviceID_, applyHello)) {
            applyHello(record);
            store_->upsert(record);
        }
    } else {
        record.scope = accepted.grantedScope;
        store_->upsert(record);
    }

    grantedScope_ = accepted.grantedScope;
    peerKind_ = accepted.kind;
    clientSyncsRoster_ = accepted.canSyncRoster;
    clientCasts_ = accepted.canCast;
    clientMirrorsDaveva_ = accepted.canMirrorDaveva;
    clientIntelligenceProfile_ = accepted.intelligenceProfile;

    co_await bridge_->meshPeersChanged();
    if (std::shared_ptr<SyncHost> host = host_.lock()) {
        if (hello.pushTopic && !hello.pushTopic->empty()) {
            asio::awaitable<void> topic = host->setPushTopic(deviceID_, hello.pushTopic);
            co_await std::move(topic);
        }
        if (record.pushToken && !record.pushToken->empty()) {
            asio::awaitable<void> token = host->didReceivePushToken(deviceID_, *record.pushToken);
            co_await std::move(token);
        }
    }

    // A host that stopped while this hello was answered welcomes nobody: the store behind it may
    // be gone, and its welcome would name no host and grant nothing.
    if (acceptedRun_) {
        bool serving = false;
        if (std::shared_ptr<SyncHost> host = host_.lock()) {
            asio::awaitable<bool> asking = host->servesRun(*acceptedRun_);
            serving = co_await std::move(asking);
        }
        if (!serving) throw std::runtime_error("the host stopped while the hello was answered");
    }
    WireCapabilities capabilities = co_await bridge_->capabilities();
    HostInfo hostInfo = co_await bridge_->hostInfo();
    WireModelCatalog modelCatalog = co_await bridge_->modelCatalog();
    std::optional<PeerAddresses> addresses = co_await bridge_->localAddresses();
    const PeerKind hostKind = co_await bridge_->hostKind();
    SyncedSettings settings = SyncedSettings::defaults();
    if (capabilities.canSyncSettings) settings = co_await bridge_->syncedSettings();
    const bool hostSyncsRoster = capabilities.canSyncRoster;
    const bool hostDirectConnects = capabilities.canDirectConnect;
    sendNow(HostMsg::welcome(makeWelcome(grantedScope_, std::move(hostInfo), std::move(capabilities),
                                         std::move(modelCatalog), hostChannel, std::move(addresses),
                                         std::string(hostKind.rawValue()), settings)));

    if (hostSyncsRoster && clientSyncsRoster_) {
        // Keys and addresses of every device go only to a device that may act for the whole
        // mesh; any other gets the summaries a peer listing shows.
        if (receivesFullRoster()) {
            MeshRosterPush roster = co_await bridge_->meshRoster();
            sendNow(HostMsg::meshRoster(std::move(roster)));
        } else {
            std::vector<PeerSummary> summaries = co_await bridge_->peerSummaries();
            sendNow(HostMsg::peerList(std::move(summaries)));
        }
    }

    const bool clientDirect = hello.clientCaps && hello.clientCaps->canDirectConnect;
    if (hostDirectConnects && clientDirect && session_) {
        if (std::shared_ptr<MultipathFrameChannel> mux = muxChannel()) {
            mux->arm(MultipathFrameChannel::bindingKey(session_->handshakeHash()));
            clientDirectConnects_ = true;
        }
    }
    co_return true;
}

bool ConnectionHandler::stillPaired() {
    const std::optional<PairedDevice> record = store_->device(deviceID_);
    if (!record) return false;
    if (record->scope < grantedScope_) grantedScope_ = record->scope;
    return true;
}

asio::awaitable<void> ConnectionHandler::closeIfRemovedOnStrand(std::shared_ptr<ConnectionHandler> self) {
    if (!self->welcomed_ || self->closed_ || self->stillPaired()) co_return;
    logNotice(LogCategory::mesh,
              "Closed the link of " + self->deviceID_.substr(0, 8) + ", which is no longer a paired device");
    asio::awaitable<void> closing = closeOnStrand(std::move(self));
    co_await std::move(closing);
}

asio::awaitable<void> ConnectionHandler::messageLoop() {
    for (;;) {
        std::optional<std::vector<std::uint8_t>> frame = co_await nextFrame();
        if (!frame) co_return;
        // A device removed while its link was open, here or by another computer's roster, is
        // answered nothing more, whichever way its removal reached this computer.
        if (!stillPaired()) throw std::runtime_error("the device is no longer paired");
        std::vector<std::uint8_t> plaintext;
        try {
            plaintext = session_->openBytes(std::move(*frame));
        } catch (const std::exception&) {
            // The receive counter stays behind after a failed open, so every later frame would
            // fail as well: nothing more can be read from this connection.
            throw SyncTransportError::connectionClosed();
        }
        std::optional<ClientMsg> message;
        try {
            message.emplace(CBORDecoder().decode<ClientMsg>(plaintext));
        } catch (const std::exception&) {
            sendNow(HostMsg::error(WireError(WireError::Code::malformed, "undecodable frame")));
            continue;
        }
        asio::awaitable<void> handling = dispatch(std::move(*message));
        co_await std::move(handling);
    }
}

asio::awaitable<void> ConnectionHandler::runOnStrand(std::shared_ptr<ConnectionHandler> self) {
    self->startPump();
    self->startLivenessWatch();
    self->startHandshakeWatch();
    std::optional<WireError> failure;
    try {
        co_await self->handshake();
        if (self->closed_) co_return;
        if (self->removedDevice_) {
            co_await self->tellRemoved();
            asio::awaitable<void> closing = closeOnStrand(self);
            co_await std::move(closing);
            co_return;
        }
        co_await self->helloWelcome();
        self->welcomed_ = true;
        // A connection closed while its hello was answered must not enter the host's tables:
        // its close has already run and nothing would take it out again.
        if (!self->closed_) {
            if (std::shared_ptr<SyncHost> host = self->host_.lock()) {
                asio::awaitable<void> registration = host->registerHandler(self, self->deviceID_);
                co_await std::move(registration);
                if (self->closed_) {
                    asio::awaitable<void> withdrawal = host->unregisterHandler(self, self->deviceID_);
                    co_await std::move(withdrawal);
                }
            }
        }
        if (!self->closed_) {
            co_await self->registerIntelligenceWorkerIfOffered();
            co_await self->messageLoop();
        }
    } catch (const WireError& error) {
        failure = error;
    } catch (const std::exception& error) {
        // Not the client's to read: the connection just ends.
        logDebug(LogCategory::mesh, "sync connection " + self->id_ + " ended: " + error.what());
    }
    if (failure) self->sendNow(HostMsg::error(*failure));
    asio::awaitable<void> closing = closeOnStrand(self);
    co_await std::move(closing);
}

asio::awaitable<void> ConnectionHandler::closeOnStrand(std::shared_ptr<ConnectionHandler> self) {
    if (self->closed_) co_return;
    self->closed_ = true;
    if (self->livenessTimer_) self->livenessTimer_->cancel();
    self->livenessTimer_.reset();
    if (self->handshakeTimer_) self->handshakeTimer_->cancel();
    self->handshakeTimer_.reset();
    self->openingPlace_.reset();
    // The channel must close whatever the store says about the withdrawal.
    try {
        co_await self->withdrawIntelligenceWorker();
    } catch (const std::exception&) {
        logDroppedError(LogCategory::mesh,
                        "Could not withdraw the intelligence worker of a closed connection");
    }
    if (std::shared_ptr<SyncHost> host = self->host_.lock()) {
        asio::awaitable<void> withdrawal = host->unregisterHandler(self, self->deviceID_);
        co_await std::move(withdrawal);
    }
    self->connection_->close();
}

} // namespace morvane
