/*
 * Takes connections from a listener, runs a handler for each one admitted, and keeps on one strand
 * the tables that tell which handler speaks for which device. The public operations hop onto that
 * strand, where their bodies read and change the tables; handler runs, registration pushes and
 * upgrade attempts are spawned on the inner executor instead. A connection gets an opening place
 * in accept, may be reported as proven, then registers and later unregisters. Stopping advances a
 * run number, and loops or registrations carrying an older number end rather than join the next
 * run.
 */
#include "MorvaneCore/SyncHost/SyncHost.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneCore/Transport/DirectHostUpgrader.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "SyncHostOpenings.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The upgrader's replies go through the connection's own deliveries, so they are sealed with its
// session and travel on whichever path the multipath channel uses; a closed connection gets none.
class SyncHostDirectReplies final : public DirectHostReplies {
public:
    explicit SyncHostDirectReplies(std::weak_ptr<ConnectionHandler> handler) : handler_(std::move(handler)) {}

    // The locked pointer stays in the coroutine's frame, so the handler cannot be destroyed while
    // its delivery is suspended.
    asio::awaitable<void> sendAnswer(DirectPunchOffer offer) override {
        if (std::shared_ptr<ConnectionHandler> handler = handler_.lock()) {
            asio::awaitable<void> delivery = handler->deliverDirectAnswer(std::move(offer));
            co_await std::move(delivery);
        }
    }
    asio::awaitable<void> sendGo() override {
        if (std::shared_ptr<ConnectionHandler> handler = handler_.lock()) co_await handler->deliverDirectGo();
    }
    asio::awaitable<void> sendDecline(std::string reason) override {
        if (std::shared_ptr<ConnectionHandler> handler = handler_.lock()) {
            asio::awaitable<void> delivery = handler->deliverDirectDecline(std::move(reason));
            co_await std::move(delivery);
        }
    }

private:
    // Weak, so that an upgrade attempt holding these replies does not prolong the connection's
    // life.
    std::weak_ptr<ConnectionHandler> handler_;
};

// Where a connection comes from, for counting the connections of one address: its description
// without the port ("10.0.0.2:51234" and "fe80::1:51234" alike).
std::string syncHostConnectionSource(const FrameChannel& channel) {
    std::string description = channel.peerDescription();
    // The last colon is the one that matters, since an IPv6 address has colons of its own:
    // "fe80::1:51234" is cut to "fe80::1".
    const std::size_t colon = description.rfind(':');
    // Without a colon, or with nothing after it, there is no port to remove and the whole
    // description serves as the source.
    if (colon == std::string::npos || colon + 1 == description.size()) return description;
    // Anything but digits after the colon means it does not introduce a port, so a text such as
    // "name:a1" is kept whole.
    for (std::size_t i = colon + 1; i < description.size(); ++i)
        if (description[i] < '0' || description[i] > '9') return description;
    description.resize(colon);
    return description;
}

// Every spawned body takes what it touches as parameters: no capturing coroutine lambdas.

asio::awaitable<void> syncHostRunHandler(std::shared_ptr<ConnectionHandler> handler) {
    co_await handler->run();
}

// The upgrader comes by shared pointer because unregisterOnStrand may erase its table entry while
// this attempt is still suspended; the coroutine's own reference keeps it alive until the attempt
// returns.
asio::awaitable<void> syncHostUpgraderStart(std::shared_ptr<DirectHostUpgrader> upgrader,
                                            DirectPunchOffer offer) {
    asio::awaitable<void> attempt = upgrader->start(std::move(offer));
    co_await std::move(attempt);
}

asio::awaitable<void> syncHostUpgraderSelect(std::shared_ptr<DirectHostUpgrader> upgrader,
                                             DirectSelect selection) {
    asio::awaitable<void> attempt = upgrader->select(std::move(selection));
    co_await std::move(attempt);
}

asio::awaitable<void> syncHostUpgraderCancel(std::shared_ptr<DirectHostUpgrader> upgrader) {
    co_await upgrader->cancel();
}

asio::awaitable<void> syncHostPeersChanged(std::shared_ptr<SyncHostBridge> bridge) {
    co_await bridge->meshPeersChanged();
}

// Gives a replaced connection the grace period before closing it. The weak pointer lets the older
// handler end by itself in the meantime, in which case there is nothing left to close.
asio::awaitable<void> syncHostCloseDuplicate(std::weak_ptr<ConnectionHandler> older,
                                             std::chrono::steady_clock::duration grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    boost::system::error_code ec;
    // An error of the wait goes into ec instead of being thrown, so the close below is reached
    // however the wait ended.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (std::shared_ptr<ConnectionHandler> handler = older.lock()) co_await handler->close();
}

asio::awaitable<void> syncHostCloseOpening(std::shared_ptr<ConnectionHandler> handler) {
    co_await handler->close();
}

// Asks the hook for a membership and delivers it to the connection. The handler is held weakly
// through the pauses and the minting, so a device that leaves is not kept connected by a pending
// request.
asio::awaitable<void> syncHostPushMembership(SyncHost::RelayMembershipHook hook, std::string deviceID,
                                             std::weak_ptr<ConnectionHandler> weak) {
    // A mint the relay failed is asked again a few times while the connection lasts: the device
    // would otherwise have no relay path to this host until it next connects.
    std::chrono::seconds pause{2};
    // Up to four requests: the first at once, the others after pauses of 2, 4 and 8 seconds, so
    // the pauses come to 14 seconds at most, besides the time the requests take.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            pause *= 2;
        }
        // Tested before the hook is called, so that no membership is minted for a connection that
        // went away during the pause.
        if (weak.expired()) co_return;
        asio::awaitable<std::optional<WireRelayMembership>> minting = hook(deviceID);
        std::optional<WireRelayMembership> membership = co_await std::move(minting);
        // Locked again after the mint, since the connection may have ended while it was awaited.
        // From here the strong reference carries the handler through the delivery.
        std::shared_ptr<ConnectionHandler> handler = weak.lock();
        if (!handler) co_return;
        if (!membership) continue;
        asio::awaitable<void> delivery = handler->deliverRelayMembership(std::move(*membership));
        co_await std::move(delivery);
        co_return;
    }
}

// This push and the three after it share one shape: await the bridge's answer with only a weak
// reference to the handler, then lock it and deliver. A slow answer therefore does not keep a
// finished connection alive, and an absent or empty answer sends nothing.
asio::awaitable<void> syncHostPushPoolCredential(std::shared_ptr<SyncHostBridge> bridge,
                                                 std::weak_ptr<ConnectionHandler> weak) {
    std::optional<WireRunnerPoolCredential> credential = co_await bridge->runnerPoolCredential();
    std::shared_ptr<ConnectionHandler> handler = weak.lock();
    if (!credential || !handler) co_return;
    asio::awaitable<void> delivery = handler->deliverRunnerPoolCredential(std::move(*credential));
    co_await std::move(delivery);
}

asio::awaitable<void> syncHostPushCredentialNeed(std::shared_ptr<SyncHostBridge> bridge,
                                                 std::weak_ptr<ConnectionHandler> weak) {
    std::optional<WireCredentialNeed> need = co_await bridge->credentialNeed();
    std::shared_ptr<ConnectionHandler> handler = weak.lock();
    if (!need || !handler) co_return;
    asio::awaitable<void> delivery = handler->deliverCredentialNeed(std::move(*need));
    co_await std::move(delivery);
}

asio::awaitable<void> syncHostPushTombstones(std::shared_ptr<SyncHostBridge> bridge,
                                             std::weak_ptr<ConnectionHandler> weak) {
    std::vector<CredentialTombstone> tombstones = co_await bridge->credentialTombstones();
    std::shared_ptr<ConnectionHandler> handler = weak.lock();
    if (tombstones.empty() || !handler) co_return;
    asio::awaitable<void> delivery = handler->deliverCredentialRevocation(std::move(tombstones));
    co_await std::move(delivery);
}

asio::awaitable<void> syncHostPushAuthStatus(std::shared_ptr<SyncHostBridge> bridge,
                                             std::weak_ptr<ConnectionHandler> weak) {
    std::vector<WireProviderAuthStatus> statuses = co_await bridge->providerAuthStatuses();
    std::shared_ptr<ConnectionHandler> handler = weak.lock();
    if (statuses.empty() || !handler) co_return;
    asio::awaitable<void> delivery = handler->deliverAgentAuthStatus(std::move(statuses));
    co_await std::move(delivery);
}

} // namespace

// One connection's place among those still opening: what it is told and its release reach the
// host on the host's strand.
struct SyncHostOpeningSlot final : ConnectionOpeningPlace {
    SyncHostOpeningSlot(std::weak_ptr<SyncHost> host, asio::strand<asio::any_io_executor> strand,
                        std::uint64_t opening)
        : host(std::move(host)), strand(std::move(strand)), opening(opening) {}
    // The last reference to the slot may be dropped on any thread, so the release is posted to the
    // strand that guards the openings. The lambda takes the host and the number with it because
    // the members are gone by the time it runs; if the host has ended too, nothing is done.
    ~SyncHostOpeningSlot() override {
        asio::post(strand, [host = std::move(host), opening = opening] {
            if (std::shared_ptr<SyncHost> self = host.lock()) self->releaseOpening(opening);
        });
    }
    // deviceID is captured by value, as the caller's string may be gone when the strand gets to
    // it. The host pointer is copied rather than moved, because the destructor still needs it to
    // release the place.
    void proven(const std::string& deviceID) override {
        asio::post(strand, [host = host, opening = opening, deviceID] {
            if (std::shared_ptr<SyncHost> self = host.lock()) self->openingProven(opening, deviceID);
        });
    }

    std::weak_ptr<SyncHost> host;
    asio::strand<asio::any_io_executor> strand;
    std::uint64_t opening;
};

void SyncHost::releaseOpening(std::uint64_t opening) {
    openings_->release(opening, Clock::now());
}

// Proving one opening can cost others their place: the handlers the table returns are closed here.
void SyncHost::openingProven(std::uint64_t opening, const std::string& deviceID) {
    closeOpenings(openings_->proven(opening, deviceID));
}

// The closes are spawned, not awaited, so plain functions such as accept can call this and the
// strand does not wait for them. Handlers that have already ended fail to lock and are skipped.
void SyncHost::closeOpenings(const std::vector<std::weak_ptr<ConnectionHandler>>& handlers) {
    for (const std::weak_ptr<ConnectionHandler>& weak : handlers)
        if (std::shared_ptr<ConnectionHandler> handler = weak.lock())
            asio::co_spawn(strand_.get_inner_executor(), syncHostCloseOpening(std::move(handler)),
                           asio::detached);
}

// The host has to be owned by a shared pointer: the public operations call shared_from_this, which
// throws for an object that no shared pointer owns.
std::shared_ptr<SyncHost> SyncHost::make(asio::any_io_executor executor, DeviceIdentity identity,
                                         std::shared_ptr<SyncHostBridge> bridge,
                                         std::shared_ptr<PairedDeviceStore> store,
                                         std::shared_ptr<PushRelayClient> pushRelay,
                                         RelayMembershipHook relayMembership, Durations durations,
                                         const SettingsStore* settings) {
    return std::make_shared<SyncHost>(std::move(executor), std::move(identity), std::move(bridge),
                                      std::move(store), std::move(pushRelay), std::move(relayMembership),
                                      durations, settings);
}

// The opening limits are fixed here for the life of the host; only the cooldown comes from the
// durations, the counts being constants of the class. A null settings pointer is accepted, and
// directPathEnabled then uses a fresh in-memory store.
SyncHost::SyncHost(asio::any_io_executor executor, DeviceIdentity identity,
                   std::shared_ptr<SyncHostBridge> bridge, std::shared_ptr<PairedDeviceStore> store,
                   std::shared_ptr<PushRelayClient> pushRelay, RelayMembershipHook relayMembership,
                   Durations durations, const SettingsStore* settings)
    : strand_(asio::make_strand(executor)), identity_(std::move(identity)), bridge_(std::move(bridge)),
      store_(std::move(store)), pushRelay_(std::move(pushRelay)),
      relayMembership_(std::move(relayMembership)), durations_(durations), directPathDefaults_(settings),
      openings_(std::make_unique<SyncHostOpenings>(SyncHostOpenings::Limits{
          maxOpeningConnections, maxOpeningConnectionsPerSource, maxProvenOpeningConnections,
          maxProvenOpeningConnectionsPerDevice, durations.openingSourceCooldown})) {}

// Defined in this file because destroying the unique pointer needs SyncHostOpenings as a complete
// type.
SyncHost::~SyncHost() = default;

// --- public operations: each hops onto the strand

asio::awaitable<void> SyncHost::start(std::shared_ptr<SyncListener> listener) {
    // The body receives a shared pointer to the host as its self, here and in the operations
    // below, so the host lives until the body ends even if the caller lets go of it.
    return onStrand(strand_, &SyncHost::startOnStrand, shared_from_this(), std::move(listener));
}

asio::awaitable<void> SyncHost::stop() {
    return onStrand(strand_, &SyncHost::stopOnStrand, shared_from_this());
}

asio::awaitable<void> SyncHost::handleDirectOffer(DirectPunchOffer offer,
                                                  std::shared_ptr<ConnectionHandler> from) {
    return onStrand(strand_, &SyncHost::directOfferOnStrand, shared_from_this(), std::move(offer),
                    std::move(from));
}

asio::awaitable<void> SyncHost::handleDirectSelect(DirectSelect selection,
                                                   std::shared_ptr<ConnectionHandler> from) {
    return onStrand(strand_, &SyncHost::directSelectOnStrand, shared_from_this(), std::move(selection),
                    std::move(from));
}

asio::awaitable<void> SyncHost::registerHandler(std::shared_ptr<ConnectionHandler> handler,
                                                std::string deviceID) {
    return onStrand(strand_, &SyncHost::registerOnStrand, shared_from_this(), std::move(handler),
                    std::move(deviceID));
}

asio::awaitable<void> SyncHost::unregisterHandler(std::shared_ptr<ConnectionHandler> handler,
                                                  std::string deviceID) {
    return onStrand(strand_, &SyncHost::unregisterOnStrand, shared_from_this(), std::move(handler),
                    std::move(deviceID));
}

asio::awaitable<bool> SyncHost::pushCredentialUpdate(std::string deviceID,
                                                     SealedCredentialEnvelope envelope) {
    return onStrand(strand_, &SyncHost::credentialUpdateOnStrand, shared_from_this(), std::move(deviceID),
                    std::move(envelope));
}

asio::awaitable<void> SyncHost::broadcastCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                              std::optional<std::string> excluding) {
    return onStrand(strand_, &SyncHost::revocationOnStrand, shared_from_this(), std::move(tombstones),
                    std::move(excluding));
}

asio::awaitable<void> SyncHost::pushDavevaProjectKeys() {
    return onStrand(strand_, &SyncHost::projectKeysOnStrand, shared_from_this());
}

asio::awaitable<std::set<std::string>> SyncHost::connectedDeviceIDs() {
    return onStrand(strand_, &SyncHost::connectedOnStrand, shared_from_this());
}

asio::awaitable<bool> SyncHost::servesRun(std::uint64_t run) {
    return onStrand(strand_, &SyncHost::servesRunOnStrand, shared_from_this(), run);
}

asio::awaitable<SyncHost::OpeningLoad> SyncHost::openingLoad() {
    return onStrand(strand_, &SyncHost::openingLoadOnStrand, shared_from_this());
}

// --- bodies on the strand

bool SyncHost::directPathEnabled() const {
    // Environment and settings are read on each call, so a changed setting counts from the next
    // relay connection or direct offer on, without a restart. The map holds this one key at most:
    // an unset variable leaves it empty, while a variable set to an empty text still makes an
    // entry.
    std::map<std::string, std::string> environment;
    const std::string key(DirectPathSetting::envKey);
    if (const char* value = std::getenv(key.c_str())) environment[key] = value;
    if (directPathDefaults_) return DirectPathSetting::enabled(environment, *directPathDefaults_);
    return DirectPathSetting::enabled(environment, InMemorySettingsStore());
}

asio::awaitable<void> SyncHost::startOnStrand(std::shared_ptr<SyncHost> self,
                                              std::shared_ptr<SyncListener> listener) {
    // A start while a listener is recorded does nothing and reports nothing; the run in progress
    // goes on with the listener it has.
    if (self->listener_) co_return;
    self->listener_ = listener;
    // A failed start leaves the listener recorded: the next start waits for a stop.
    std::unique_ptr<FrameChannelStream> channels = listener->start();
    // Cleared after the listener has started, so a start that throws does not make servesRun claim
    // a run that has no loops.
    self->stopped_ = false;
    // The number is read here and advanced by stop. If this run has number 3, stopping makes it 4
    // and the next start hands 4 to its loops, so a loop left over from run 3 sees the difference
    // and ends.
    const std::uint64_t generation = self->runGeneration_;

    // The completion handler below captures the signal, so the slot the loop listens on outlives
    // the loop even when a later start replaces acceptCancel_. The signal is emitted by
    // stopOnStrand on the same strand the loop runs on, which matters because a cancellation
    // signal has no locking of its own.
    self->acceptCancel_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(self->strand_, acceptLoop(self, std::move(channels), generation),
                   asio::bind_cancellation_slot(self->acceptCancel_->slot(),
                                                [signal = self->acceptCancel_](std::exception_ptr) {}));
    // A signal of its own, kept alive by its completion handler in the same way. The loop is also
    // given the bridge directly, since it holds the host weakly and must be able to read the feed
    // without it.
    self->broadcastCancel_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(self->strand_, broadcastLoop(self, self->bridge_, generation),
                   asio::bind_cancellation_slot(self->broadcastCancel_->slot(),
                                                [signal = self->broadcastCancel_](std::exception_ptr) {}));
}

// Waits for connections with only a weak reference to the host, so an idle loop does not keep the
// host alive. The strong reference is taken after a connection arrives and ends with that turn of
// the loop, before the next wait.
asio::awaitable<void> SyncHost::acceptLoop(std::weak_ptr<SyncHost> weak,
                                           std::unique_ptr<EventStream<std::shared_ptr<FrameChannel>>> stream,
                                           std::uint64_t generation) {
    for (;;) {
        std::optional<std::shared_ptr<FrameChannel>> channel;
        try {
            channel = co_await stream->next();
        } catch (const std::exception& error) {
            // The listener failed, or stop() cancelled the wait; either way nothing more comes.
            logDebug(LogCategory::mesh, std::string("sync host stopped accepting: ") + error.what());
            co_return;
        }
        if (!channel) co_return;
        std::shared_ptr<SyncHost> self = weak.lock();
        // A connection that came in around a stop, or after the host ended, is closed here because
        // no handler will ever own it.
        if (!self || self->runGeneration_ != generation) {
            (*channel)->close();
            // With the host gone the loop goes on and closes further arrivals until the stream
            // ends or throws. With the host alive but in another run it returns at once.
            if (!self) continue;
            co_return;
        }
        self->accept(std::move(*channel));
    }
}

// Hands the feed's broadcasts to the connections one at a time: a fanout is awaited before the
// next broadcast is read, which keeps their order but lets a slow fanout hold back the following
// one.
asio::awaitable<void> SyncHost::broadcastLoop(std::weak_ptr<SyncHost> weak,
                                              std::shared_ptr<SyncHostBridge> bridge,
                                              std::uint64_t generation) {
    std::unique_ptr<HostBroadcastFeed> feed;
    try {
        feed = co_await bridge->broadcasts();
        for (;;) {
            std::optional<HostBroadcast> broadcast = co_await feed->next();
            if (!broadcast) co_return;
            std::shared_ptr<SyncHost> self = weak.lock();
            // Without a host the broadcast is dropped and the feed is read on until it ends.
            if (!self) continue;
            if (self->runGeneration_ != generation) co_return;
            asio::awaitable<void> delivery = self->fanout(std::move(*broadcast));
            co_await std::move(delivery);
        }
    } catch (const std::exception& error) {
        // A cancelled wait (stop) or a failed feed ends the loop; the connections stay served.
        logDebug(LogCategory::mesh, std::string("sync host broadcasts ended: ") + error.what());
    }
}

// Runs on the strand without suspending, so admission, handler creation and attachment form one
// step that no stop or release can interrupt.
void SyncHost::accept(std::shared_ptr<FrameChannel> channel) {
    const asio::any_io_executor executor = strand_.get_inner_executor();
    SyncHostOpenings::Admission admission =
        openings_->admit(syncHostConnectionSource(*channel), Clock::now());
    // Admitting a connection may push out others that are still opening. They are closed before
    // the result is looked at, whether or not the newcomer got a place.
    closeOpenings(admission.evicted);
    if (!admission.opening) {
        // Closed at once: its descriptor is the one thing a stranger could pile up here.
        channel->close();
        return;
    }
    // The slot's destructor gives the place back, so it is made as soon as the place is taken:
    // should anything below throw, unwinding still releases it. Later the place lasts as long as
    // the handler, or whoever it passes the slot to, keeps it.
    auto slot = std::make_shared<SyncHostOpeningSlot>(weak_from_this(), strand_, *admission.opening);
    // Wrapped before the handler exists, so the handler works through the multipath channel from
    // its first frame. A direct path can be attached later only to such a channel; a connection of
    // another transport stays as it is and has its direct offers declined unless it brings a
    // multipath channel itself.
    if (channel->transport() == SyncTransportHint::relay && directPathEnabled())
        channel = MultipathFrameChannel::make(executor, std::move(channel),
                                              MultipathFrameChannel::standardRetransmitCap);
    std::shared_ptr<ConnectionHandler> handler =
        ConnectionHandler::make(executor, std::move(channel), bridge_, identity_, store_, weak_from_this(),
                                durations_.connectionLivenessDeadline);
    // Admission came before the handler existed, so the handler is tied to its number here. The
    // table can then name it when a later connection evicts it.
    openings_->attach(*admission.opening, handler);
    // The deadlines, the slot and the run number are set before the run is spawned, since on the
    // inner executor the handler may start reading on another thread at once.
    handler->setOpeningTerms({durations_.firstMessageDeadline, durations_.handshakeDeadline},
                             std::move(slot));
    // registerOnStrand compares this number with the host's current one to refuse a connection
    // whose run has ended.
    handler->setAcceptedRun(runGeneration_);
    // The run alone keeps the handler until it registers.
    asio::co_spawn(executor, syncHostRunHandler(std::move(handler)), asio::detached);
}

// Starts an upgrade when the setting allows it, the connection has a multipath channel that can
// take a direct path, and no upgrader is recorded for it; otherwise the offer is declined. The
// from handler must not be null.
asio::awaitable<void> SyncHost::directOfferOnStrand(std::shared_ptr<SyncHost> self, DirectPunchOffer offer,
                                                    std::shared_ptr<ConnectionHandler> from) {
    std::shared_ptr<MultipathFrameChannel> mux = from->muxChannel();
    if (self->directPathEnabled() && mux && mux->canAttachDirect() &&
        !self->directUpgraders_.contains(from->id())) {
        const asio::any_io_executor executor = self->strand_.get_inner_executor();
        auto upgrader =
            DirectHostUpgrader::make(executor, mux, std::make_shared<SyncHostDirectReplies>(from));
        // Recorded before the attempt is spawned, so a selection that follows finds it. While the
        // entry stands, a second offer on the same connection is declined; unregisterOnStrand
        // removes it.
        self->directUpgraders_[from->id()] = upgrader;
        asio::co_spawn(executor, syncHostUpgraderStart(upgrader, std::move(offer)), asio::detached);
        co_return;
    }
    asio::awaitable<void> decline = from->deliverDirectDecline("direct upgrade unavailable");
    co_await std::move(decline);
}

asio::awaitable<void> SyncHost::directSelectOnStrand(std::shared_ptr<SyncHost> self, DirectSelect selection,
                                                     std::shared_ptr<ConnectionHandler> from) {
    // The selection goes to the upgrader its connection's offer created, looked up by handler id.
    // It is spawned with its own reference, so neither the strand nor the caller waits for the
    // attempt.
    if (auto found = self->directUpgraders_.find(from->id()); found != self->directUpgraders_.end()) {
        asio::co_spawn(self->strand_.get_inner_executor(),
                       syncHostUpgraderSelect(found->second, std::move(selection)), asio::detached);
        co_return;
    }
    asio::awaitable<void> decline = from->deliverDirectDecline("no direct attempt in flight");
    co_await std::move(decline);
}

asio::awaitable<SyncHost::OpeningLoad> SyncHost::openingLoadOnStrand(std::shared_ptr<SyncHost> self) {
    co_return OpeningLoad{self->openings_->strangers(), self->openings_->provenCount()};
}

// Both tests are needed. After run 3 stops, the number is already 4, so stopped_ is what keeps run
// 4 from counting as served before it starts; once it has started, the number is what rules out
// run 3.
asio::awaitable<bool> SyncHost::servesRunOnStrand(std::shared_ptr<SyncHost> self, std::uint64_t run) {
    co_return !self->stopped_ && self->runGeneration_ == run;
}

asio::awaitable<void> SyncHost::registerOnStrand(std::shared_ptr<SyncHost> self,
                                                 std::shared_ptr<ConnectionHandler> handler,
                                                 std::string deviceID) {
    // A connection that finished its hello after the run it came in on had stopped belongs to no
    // run: nothing would close it, and the store that answered it may be gone.
    if (const std::optional<std::uint64_t> run = handler->acceptedRun();
        run && (self->stopped_ || self->runGeneration_ != *run)) {
        // Closed without entering any table. A handler that carries no run number skips this test
        // and registers normally.
        co_await handler->close();
        co_return;
    }
    // A handler without a device identifier goes into this set alone: stop still closes it, but
    // nothing addressed to a device reaches it. There is no suspension between the run test and
    // the table changes, so a stop cannot fall between them.
    self->handlers_.insert(handler);
    if (deviceID.empty()) co_return;
    const asio::any_io_executor executor = self->strand_.get_inner_executor();
    // The ids are compared so that a handler registering again under the same device does not
    // schedule its own close.
    if (auto older = self->handlersByDevice_.find(deviceID);
        older != self->handlersByDevice_.end() && older->second->id() != handler->id())
        asio::co_spawn(executor,
                       syncHostCloseDuplicate(std::weak_ptr<ConnectionHandler>(older->second),
                                              self->durations_.dedupGrace),
                       asio::detached);
    // The new connection speaks for the device from now on, while the older one stays in handlers_
    // and is still served during its grace period. When it later unregisters, this entry no longer
    // matches it and is left alone.
    self->handlersByDevice_[deviceID] = handler;
    self->startRegistrationPushes(handler, deviceID);
}

void SyncHost::startRegistrationPushes(const std::shared_ptr<ConnectionHandler>& handler,
                                       const std::string& deviceID) {
    // Separate tasks: a slow store answer holds up neither the others nor the registration.
    const asio::any_io_executor executor = strand_.get_inner_executor();
    // The tasks get a weak reference and their own copy of the identifier, so none of them keeps
    // the connection alive while waiting or depends on the caller's arguments.
    const std::weak_ptr<ConnectionHandler> weak = handler;
    asio::co_spawn(executor, syncHostPeersChanged(bridge_), asio::detached);
    if (relayMembership_)
        asio::co_spawn(executor, syncHostPushMembership(relayMembership_, deviceID, weak), asio::detached);
    asio::co_spawn(executor, syncHostPushPoolCredential(bridge_, weak), asio::detached);
    asio::co_spawn(executor, syncHostPushCredentialNeed(bridge_, weak), asio::detached);
    asio::co_spawn(executor, syncHostPushTombstones(bridge_, weak), asio::detached);
    asio::co_spawn(executor, syncHostPushAuthStatus(bridge_, weak), asio::detached);
}

asio::awaitable<void> SyncHost::unregisterOnStrand(std::shared_ptr<SyncHost> self,
                                                   std::shared_ptr<ConnectionHandler> handler,
                                                   std::string deviceID) {
    self->handlers_.erase(handler);
    const asio::any_io_executor executor = self->strand_.get_inner_executor();
    if (auto upgrader = self->directUpgraders_.find(handler->id());
        upgrader != self->directUpgraders_.end()) {
        // The spawned cancel holds the upgrader itself, which is why the entry can be erased right
        // after.
        asio::co_spawn(executor, syncHostUpgraderCancel(upgrader->second), asio::detached);
        self->directUpgraders_.erase(upgrader);
    }
    bool wasCurrent = false;
    if (!deviceID.empty()) {
        // The entry must still point to this very handler. If A was replaced by B, A's late close
        // finds B here and leaves both the entry and the device's foreground state untouched.
        if (auto entry = self->handlersByDevice_.find(deviceID);
            entry != self->handlersByDevice_.end() && entry->second == handler) {
            self->handlersByDevice_.erase(entry);
            self->deviceForeground_.erase(deviceID);
            wasCurrent = true;
        }
    }
    // Only the device's current connection dropping off the local network asks it to come back;
    // neither a replaced connection nor one that never finished its hello does.
    if (wasCurrent && handler->transport() == SyncTransportHint::lan)
        self->nudgeReconnectAfterLANDrop(deviceID);
    asio::co_spawn(executor, syncHostPeersChanged(self->bridge_), asio::detached);
    co_return;
}

asio::awaitable<bool> SyncHost::credentialUpdateOnStrand(std::shared_ptr<SyncHost> self, std::string deviceID,
                                                         SealedCredentialEnvelope envelope) {
    auto found = self->handlersByDevice_.find(deviceID);
    // False means that the device has no current connection; otherwise the answer is whatever the
    // delivery reports.
    if (found == self->handlersByDevice_.end()) co_return false;
    // A copy of the pointer, because the table entry may be erased or replaced while the delivery
    // is awaited.
    std::shared_ptr<ConnectionHandler> handler = found->second;
    asio::awaitable<bool> delivery = handler->deliverCredentialUpdate(std::move(envelope));
    const bool sent = co_await std::move(delivery);
    co_return sent;
}

asio::awaitable<void> SyncHost::revocationOnStrand(std::shared_ptr<SyncHost> self,
                                                   std::vector<CredentialTombstone> tombstones,
                                                   std::optional<std::string> excluding) {
    if (tombstones.empty()) co_return;
    // A copy: the table may change while a delivery is awaited.
    const auto targets = self->handlersByDevice_;
    for (const auto& [deviceID, handler] : targets) {
        // Without an excluded device, the revocation goes to every device in the copied table.
        if (excluding && deviceID == *excluding) continue;
        asio::awaitable<void> delivery = handler->deliverCredentialRevocation(tombstones);
        co_await std::move(delivery);
    }
}

asio::awaitable<void> SyncHost::projectKeysOnStrand(std::shared_ptr<SyncHost> self) {
    // The table itself can be walked here, without a copy, because nothing in the loop suspends.
    for (const auto& [deviceID, handler] : self->handlersByDevice_)
        handler->sendDavevaProjectKeys();
    co_return;
}

asio::awaitable<std::set<std::string>> SyncHost::connectedOnStrand(std::shared_ptr<SyncHost> self) {
    // Copied because the loop suspends at each handler and registrations may change the set
    // meanwhile. The result is a set of identifiers, so a device with an old and a new connection
    // during the grace period appears once; handlers without an identifier are left out.
    const auto handlers = self->handlers_;
    std::set<std::string> devices;
    for (const std::shared_ptr<ConnectionHandler>& handler : handlers) {
        std::string deviceID = co_await handler->connectedDeviceID();
        if (!deviceID.empty()) devices.insert(std::move(deviceID));
    }
    co_return devices;
}

asio::awaitable<void> SyncHost::stopOnStrand(std::shared_ptr<SyncHost> self) {
    // Advanced before the first suspension, so a connection or registration that turns up while
    // the handlers are being closed is already recognised as belonging to an ended run.
    ++self->runGeneration_;
    self->stopped_ = true;
    if (self->acceptCancel_) self->acceptCancel_->emit(asio::cancellation_type::terminal);
    if (self->broadcastCancel_) self->broadcastCancel_->emit(asio::cancellation_type::terminal);
    if (self->listener_) self->listener_->stop();
    // Letting go of the listener is what allows a later start, which refuses while one is
    // recorded.
    self->listener_.reset();
    // A copy again: handlers may unregister, and so leave handlers_, while their closes are
    // awaited.
    const auto handlers = self->handlers_;
    for (const std::shared_ptr<ConnectionHandler>& handler : handlers)
        co_await handler->close();
    // Drops the entries of handlers that have not unregistered themselves by now, so the tables no
    // longer keep them alive.
    self->handlers_.clear();
    self->handlersByDevice_.clear();
    co_await self->cancelPairing();
}

} // namespace morvane
