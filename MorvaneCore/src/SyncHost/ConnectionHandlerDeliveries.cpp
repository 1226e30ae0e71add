// What the host pushes to one client besides its answers: the store's broadcasts, filtered by
// what this client follows, may see and can take; the credential messages of its scope; and the
// model jobs of the host's queue once the client has offered itself as a worker. Every delivery
// runs whole on the handler's strand without a suspension, so one broadcast is judged against
// one view of the connection and written before any other work of the handler runs.

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "BroadcastEncodings.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/Subscribe.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

BroadcastEncodings::Form deliveriesEventsForm(Verbosity verbosity) {
    switch (verbosity) {
    case Verbosity::full:
        return BroadcastEncodings::Form::eventsInFull;
    case Verbosity::coalesced:
        return BroadcastEncodings::Form::eventsCoalesced;
    case Verbosity::statusOnly:
        return BroadcastEncodings::Form::eventsStatusOnly;
    }
    return BroadcastEncodings::Form::eventsInFull;
}

} // namespace

// The bodies that run on the handler's strand, static and taking their state by value (see
// StrandHop.h).
struct ConnectionHandlerDeliveryBodies {
    using Self = std::shared_ptr<ConnectionHandler>;

    static asio::awaitable<void> deliver(Self self, HostBroadcast broadcast) {
        BroadcastEncodings encodings;
        self->deliverNow(broadcast, encodings);
        co_return;
    }

    static asio::awaitable<void> send(Self self, HostMsg message, DeviceScope lowestScope) {
        if (self->grantedScope_ >= lowestScope) self->sendNow(message);
        co_return;
    }

    static asio::awaitable<bool> sendReporting(Self self, HostMsg message, DeviceScope lowestScope) {
        co_return self->grantedScope_ >= lowestScope && self->sendNow(message);
    }

    // Project keys open every Copy of their projects: only a client at control scope that is
    // still paired gets them, sealed to the key it named, and both are judged again once they
    // are sealed (a removal may have landed meanwhile).
    static bool takesProjectKeys(ConnectionHandler& self) {
        return !self.closed_ && self.stillPaired() && self.grantedScope_ == DeviceScope::control;
    }
    // Another of the user's computers linked below control scope (one it learnt of second-hand)
    // gets only what opens under a key it holds already: a project's newer keys after a removal.
    static bool takesKeyRotations(ConnectionHandler& self) {
        return !self.closed_ && self.stillPaired() && self.grantedScope_ != DeviceScope::control &&
               self.peerKind_.canOwnSessions();
    }
    static asio::awaitable<std::optional<std::pair<std::vector<std::uint8_t>, bool>>>
    keyRecipient(Self self) {
        if (!self->clientSealingKey_) co_return std::nullopt;
        if (takesProjectKeys(*self)) co_return std::pair(*self->clientSealingKey_, true);
        if (takesKeyRotations(*self)) co_return std::pair(*self->clientSealingKey_, false);
        co_return std::nullopt;
    }
    static asio::awaitable<void> sendProjectKeys(Self self, HostMsg message, bool whole) {
        if (whole ? takesProjectKeys(*self) : takesKeyRotations(*self)) self->sendNow(message);
        co_return;
    }

    static asio::awaitable<void> projectKeys(std::weak_ptr<ConnectionHandler> weak) {
        std::shared_ptr<ConnectionHandler> handler = weak.lock();
        if (!handler) co_return;
        std::optional<std::pair<std::vector<std::uint8_t>, bool>> recipient =
            co_await onStrand(handler->strand_, &keyRecipient, handler);
        if (!recipient) co_return;
        const bool whole = recipient->second;
        std::shared_ptr<SyncHostBridge> bridge = handler->bridge_;
        handler.reset();
        DavevaProjectKeys keys;
        try {
            if (whole)
                keys = co_await bridge->davevaProjectKeys(std::move(recipient->first));
            else
                keys = co_await bridge->davevaKeyRotations(std::move(recipient->first));
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "Could not seal the Daveva project keys for a device");
            co_return;
        }
        handler = weak.lock();
        if ((keys.keys.empty() && keys.rotations.empty()) || !handler) co_return;
        if (!whole) keys.keys.clear();
        co_await onStrand(handler->strand_, &sendProjectKeys, handler,
                          HostMsg::davevaProjectKeys(std::move(keys)), whole);
    }

    static asio::awaitable<void> revocation(Self self, std::vector<CredentialTombstone> tombstones) {
        if (!tombstones.empty() && self->grantedScope_ >= DeviceScope::approve)
            self->sendNow(HostMsg::credentialRevoked(std::move(tombstones)));
        co_return;
    }

    static asio::awaitable<void> roster(Self self, MeshRosterPush push, std::vector<PeerSummary> summaries) {
        self->deliverRosterNow(push, summaries);
        co_return;
    }

    static asio::awaitable<void> registerWorker(Self self) {
        ConnectionHandler& h = *self;
        if (h.closed_ || h.intelligenceWorkerRegistration_ || h.grantedScope_ == DeviceScope::view ||
            !h.clientIntelligenceProfile_ || h.deviceID_.empty())
            co_return;
        auto registered = std::make_shared<OneShotEvent>();
        h.intelligenceWorkerRegistration_ = registered;
        h.intelligenceWorkerRegistered_ = true;
        std::weak_ptr<ConnectionHandler> weak = self;
        SyncHostBridge::SendIntelligenceRequest send = [weak](WireIntelligenceRequest request) {
            return sendJob(weak, std::move(request));
        };
        // The store may take its time; the connection's run goes on to its message loop.
        asio::co_spawn(h.strand_,
                       announceWorker(h.bridge_, h.deviceID_, h.id_, *h.clientIntelligenceProfile_,
                                      std::move(send), std::move(registered)),
                       asio::detached);
    }

    static asio::awaitable<void> withdrawWorker(Self self) {
        ConnectionHandler& h = *self;
        if (!h.intelligenceWorkerRegistration_) co_return;
        std::shared_ptr<OneShotEvent> registered = std::move(h.intelligenceWorkerRegistration_);
        h.intelligenceWorkerRegistration_.reset();
        h.intelligenceWorkerRegistered_ = false;
        asio::co_spawn(h.strand_, retractWorker(h.bridge_, h.deviceID_, h.id_, std::move(registered)),
                       asio::detached);
        co_return;
    }

    // The worker's send operation: the store may call it from anywhere, long after the
    // connection has gone.
    static asio::awaitable<void> sendJob(std::weak_ptr<ConnectionHandler> weak,
                                         WireIntelligenceRequest request) {
        Self self = weak.lock();
        if (!self) co_return;
        co_await onStrand(self->strand_, &ConnectionHandlerDeliveryBodies::sendJobOnStrand, self,
                          std::move(request));
    }

    static asio::awaitable<void> sendJobOnStrand(Self self, WireIntelligenceRequest request) {
        // A job that is not sent is never answered; the store's queue times it out.
        if (self->grantedScope_ != DeviceScope::view)
            self->sendNow(HostMsg::intelligenceRequest(std::move(request)));
        co_return;
    }

    static asio::awaitable<void> announceWorker(std::shared_ptr<SyncHostBridge> bridge, std::string deviceID,
                                                std::string connectionID, IntelligenceWorkerProfile profile,
                                                SyncHostBridge::SendIntelligenceRequest send,
                                                std::shared_ptr<OneShotEvent> registered) {
        try {
            auto call = bridge->intelligenceWorkerConnected(std::move(deviceID), std::move(connectionID),
                                                            std::move(profile), std::move(send));
            co_await std::move(call);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "The store did not take an intelligence worker");
        }
        registered->set();
    }

    static asio::awaitable<void> retractWorker(std::shared_ptr<SyncHostBridge> bridge, std::string deviceID,
                                               std::string connectionID,
                                               std::shared_ptr<OneShotEvent> registered) {
        // The store must never hear of a worker's end before its start.
        co_await registered->waitUnlessCancelled();
        try {
            auto call = bridge->intelligenceWorkerDisconnected(std::move(deviceID), std::move(connectionID));
            co_await std::move(call);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "The store did not take an intelligence worker's end");
        }
    }
};

asio::awaitable<void> ConnectionHandler::deliver(HostBroadcast broadcast) {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::deliver, shared_from_this(),
                    std::move(broadcast));
}

asio::awaitable<void> ConnectionHandler::deliverRunnerPoolCredential(WireRunnerPoolCredential credential) {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::send, shared_from_this(),
                    HostMsg::runnerPoolCredential(std::move(credential)), DeviceScope::control);
}

asio::awaitable<void> ConnectionHandler::deliverCredentialNeed(WireCredentialNeed need) {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::send, shared_from_this(),
                    HostMsg::credentialNeeded(std::move(need)), DeviceScope::approve);
}

asio::awaitable<void>
ConnectionHandler::deliverCredentialRevocation(std::vector<CredentialTombstone> tombstones) {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::revocation, shared_from_this(),
                    std::move(tombstones));
}

asio::awaitable<bool> ConnectionHandler::deliverCredentialUpdate(SealedCredentialEnvelope envelope) {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::sendReporting, shared_from_this(),
                    HostMsg::credentialUpdate(std::move(envelope)), DeviceScope::approve);
}

void ConnectionHandler::sendDavevaProjectKeys() {
    asio::co_spawn(strand_, ConnectionHandlerDeliveryBodies::projectKeys(weak_from_this()), asio::detached);
}

asio::awaitable<void> ConnectionHandler::registerIntelligenceWorkerIfOffered() {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::registerWorker, shared_from_this());
}

asio::awaitable<void> ConnectionHandler::withdrawIntelligenceWorker() {
    return onStrand(strand_, &ConnectionHandlerDeliveryBodies::withdrawWorker, shared_from_this());
}

bool ConnectionHandler::receivesFullRoster() const {
    return grantedScope_ == DeviceScope::control && peerKind_.canOwnSessions();
}

void ConnectionHandler::deliverRosterNow(const MeshRosterPush& roster,
                                         const std::vector<PeerSummary>& summaries) {
    if (!clientSyncsRoster_) return;
    if (receivesFullRoster())
        sendNow(HostMsg::meshRoster(roster));
    else
        sendNow(HostMsg::peerList(summaries));
}

void ConnectionHandler::deliverNow(const HostBroadcast& broadcast, BroadcastEncodings& encodings) {
    using Form = BroadcastEncodings::Form;
    using Encoding = BroadcastEncodings::Encoding;
    if (!session_ || closed_) return;
    if (const std::size_t waiting = connection_->queuedOutboundBytes(); waiting > maxBroadcastBacklogBytes) {
        // Queueing on would hold the client's whole backlog here for as long as it stays away.
        if (!cutForBacklog_)
            logNotice(LogCategory::mesh, "sync connection " + id_ + " is closed: " + std::to_string(waiting) +
                                             " bytes wait for a client that does not read them");
        cutForBacklog_ = true;
        connection_->close();
        return;
    }
    const auto sendForm = [this, &encodings](Form form, const auto& encode) {
        const Encoding* encoded = nullptr;
        try {
            encoded = &encodings.of(form, encode);
        } catch (const std::exception&) {
            // Dropped as sendNow drops a message it cannot encode: a retry would fail the same way.
            return;
        }
        if (*encoded) sendEncodedNow(**encoded);
    };
    const auto whole = [&broadcast]() -> Encoding { return CBOREncoder().encode(hostMessage(broadcast)); };
    const auto sendWhole = [&] { sendForm(Form::whole, whole); };
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            const auto& p = c.payload;
            if constexpr (std::is_same_v<C, HostBroadcast::Events>) {
                const auto followed = subscriptions_.find(p.sessionID);
                if (followed == subscriptions_.end()) return;
                // What a subscriber is sent depends on its verbosity alone, so subscribers at the
                // same one share its encoding.
                const Verbosity verbosity = followed->second;
                sendForm(deliveriesEventsForm(verbosity), [&]() -> Encoding {
                    std::vector<AgentEvent> left = forwardedEvents(verbosity, p.events);
                    if (left.empty()) return std::nullopt;
                    return CBOREncoder().encode(
                        HostMsg::events(EventBatch{.sessionID = p.sessionID, .events = std::move(left)}));
                });
            } else if constexpr (std::is_same_v<C, HostBroadcast::ApprovalRequested>) {
                if (subscriptions_.contains(p.sessionID)) sendWhole();
            } else if constexpr (std::is_same_v<C, HostBroadcast::ToolSummaries>) {
                if (subscriptions_.contains(p.sessionID) && !p.lines.empty()) sendWhole();
            } else if constexpr (std::is_same_v<C, HostBroadcast::MacPairRequested> ||
                                 std::is_same_v<C, HostBroadcast::MacPairResolved>) {
                if (grantedScope_ == DeviceScope::control) sendWhole();
            } else if constexpr (std::is_same_v<C, HostBroadcast::Casts>) {
                if (!clientCasts_ || !castSubscribed_ || p.casts.empty()) return;
                const auto receives = [this](const WireCast& cast) {
                    if (cast.originHostID == deviceID_) return false; // a device never receives its own casts
                    if (castChannels_ && !castChannels_->contains(cast.channel)) return false;
                    return grantedScope_ >= CastChannelRegistry::minimumScope(cast.channel);
                };
                // Which casts a client is sent depends on the client itself (its own casts, its
                // channels, its scope): only one that is sent all of them gets the shared batch.
                if (std::all_of(p.casts.begin(), p.casts.end(), receives)) {
                    sendWhole();
                    return;
                }
                std::vector<WireCast> left;
                std::copy_if(p.casts.begin(), p.casts.end(), std::back_inserter(left), receives);
                if (left.empty()) return;
                sendNow(HostMsg::casts(CastBatch{.casts = std::move(left)}));
            } else if constexpr (std::is_same_v<C, HostBroadcast::DavevaHeadAdvanced> ||
                                 std::is_same_v<C, HostBroadcast::DavevaLockLedgerAdvanced>) {
                if (clientMirrorsDaveva_) sendWhole();
            } else {
                // Approval resolutions (they carry no session), chat summaries and lists, the
                // dashboard, reverted transcripts and settings go to every client.
                sendWhole();
            }
        },
        broadcast.value);
}

} // namespace morvane
