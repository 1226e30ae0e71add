#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/MeshPairing.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The link client reports a channel that ended during the handshake, or before the welcome, as
// a wire error of its own making: no host sends one before a session exists. Such an attempt
// only ended without an answer (no pairing window, a wrong secret, a dropped channel), so the
// next endpoint is tried, as after any other failed handshake.
bool meshPeerClientPairingLinkEndedEarly(const WireError& error) {
    return error.code == WireError::Code::unauthorized &&
           (error.message == ConnectionRefused::handshakeClosed || error.message == "closed before welcome");
}

asio::awaitable<void> meshPeerClientPairingDisconnect(std::shared_ptr<MeshPeerClient::LinkClient> client) {
    co_await client->disconnect();
}

// Closes the link on its own task: the caller may be cancelled already, and every await of a
// cancelled coroutine raises at once.
void meshPeerClientPairingCloseLink(const asio::any_io_executor& executor,
                                    const std::shared_ptr<MeshPeerClient::LinkClient>& client) {
    asio::co_spawn(executor, meshPeerClientPairingDisconnect(client), asio::detached);
}

// The time limit of one attempt. It holds the client weakly, so an attempt that ended first
// leaves nothing for it to close.
struct MeshPeerClientPairingDeadline {
    explicit MeshPeerClientPairingDeadline(const asio::any_io_executor& executor) : timer(executor) {}
    BootTimer timer;
    bool cancelled = false;
};

asio::awaitable<void> meshPeerClientPairingWatch(std::shared_ptr<MeshPeerClientPairingDeadline> deadline,
                                                 std::weak_ptr<MeshPeerClient::LinkClient> weak) {
    boost::system::error_code ec;
    co_await deadline->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline->cancelled) co_return;
    std::shared_ptr<MeshPeerClient::LinkClient> client = weak.lock();
    if (!client) co_return;
    co_await client->disconnect();
}

// One attempt's link and its deadline, both ended on every way out of the attempt.
class MeshPeerClientPairingAttempt {
public:
    MeshPeerClientPairingAttempt(asio::any_io_executor executor,
                                 std::shared_ptr<MeshPeerClient::LinkClient> client,
                                 BootClock::duration limit)
        : executor_(std::move(executor)), client_(std::move(client)),
          deadline_(std::make_shared<MeshPeerClientPairingDeadline>(executor_)) {
        deadline_->timer.expires_after(limit);
        asio::co_spawn(executor_, meshPeerClientPairingWatch(deadline_, client_), asio::detached);
    }
    ~MeshPeerClientPairingAttempt() {
        endDeadline();
        meshPeerClientPairingCloseLink(executor_, client_);
    }
    MeshPeerClientPairingAttempt(const MeshPeerClientPairingAttempt&) = delete;
    MeshPeerClientPairingAttempt& operator=(const MeshPeerClientPairingAttempt&) = delete;

    void endDeadline() {
        deadline_->cancelled = true;
        deadline_->timer.cancel();
    }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<MeshPeerClient::LinkClient> client_;
    std::shared_ptr<MeshPeerClientPairingDeadline> deadline_;
};

// The link client's events, moved into a channel whose reader ends its wait when the pairing is
// cancelled (the link client's own stream waits on regardless). It ends with the link.
using MeshPeerClientPairingEvents = EventChannel<MeshPeerClient::LinkClient::Event>;

asio::awaitable<void>
meshPeerClientPairingPump(std::shared_ptr<MeshPeerClient::LinkClient::EventStream> events,
                          std::shared_ptr<MeshPeerClientPairingEvents> into) {
    while (std::optional<MeshPeerClient::LinkClient::Event> event = co_await events->next())
        into->yield(std::move(*event));
    into->finish();
}

[[noreturn]] void meshPeerClientPairingThrowCancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace

std::vector<PeerEndpoint> MeshPeerClient::endpoints(const PairingPayload& payload) {
    std::vector<PeerEndpoint> found;
    if (payload.relayMembershipToken && !payload.relayMembershipToken->empty())
        found.push_back(PeerEndpoint{PeerEndpoint::Relay{payload.relayURL, *payload.relayMembershipToken}});
    if (payload.lanHost && payload.lanPort)
        found.push_back(PeerEndpoint{PeerEndpoint::LAN{*payload.lanHost, *payload.lanPort}});
    if (payload.tailnetHost && payload.tailnetPort)
        found.push_back(PeerEndpoint{PeerEndpoint::Tailnet{*payload.tailnetHost, *payload.tailnetPort}});
    return found;
}

PeerAddresses MeshPeerClient::addresses(const PairingPayload& payload) {
    PeerAddresses addresses;
    if (payload.lanHost && payload.lanPort)
        addresses.lanHint = *payload.lanHost + ":" + std::to_string(*payload.lanPort);
    addresses.tailnet = payload.tailnetHost;
    addresses.relayRoomID = payload.relayRoomID;
    addresses.updatedAt = Date::now();
    return addresses;
}

asio::awaitable<PairedDevice> MeshPeerClient::pin(const Welcome& welcome, LinkClient& client,
                                                  const PairingPayload& payload) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // The pairing handshake already refused a host whose proven key is not the code's; the code's
    // key only stands in when the client reports none.
    std::optional<std::vector<std::uint8_t>> proven = co_await client.hostKey();
    std::vector<std::uint8_t> key = proven ? std::move(*proven) : payload.hostStaticKey;

    PairedDevice device;
    device.deviceID = DeviceIdentity::hostID(key);
    device.label = welcome.host.hostName;
    device.staticPublicKey = std::move(key);
    device.scope = DeviceScope::control;
    const Date now = Date::now();
    device.pairedAt = now;
    device.lastSeenAt = now;
    device.kind = welcome.kind();
    device.capabilities = PeerCapabilities::hostAndAgents();
    if (welcome.addresses && !welcome.addresses->isEmpty())
        device.addresses = welcome.addresses;
    else
        device.addresses = addresses(payload);
    device.relayMembershipToken = payload.relayMembershipToken;
    device.relayURL = payload.relayURL;
    store_->upsert(device);
    store_->forgetRemovedBy();

    peerCapabilities_[device.deviceID] = welcome.capabilities;
    PeerPresence& presence =
        presence_.try_emplace(device.deviceID, PeerPresence::fresh(device.deviceID)).first->second;
    presence.label = welcome.host.hostName;
    presence.kind = device.kind;
    presence.grantedScope = welcome.grantedScope;
    publish();
    co_return device;
}

struct MeshPeerClient::PairingBodies {
    static bool isCancelled(const asio::cancellation_state& state) {
        return state.cancelled() != asio::cancellation_type::none;
    }

    // Parses the code and checks it locally; nothing touches the network before it passes.
    static PairingPayload readCode(const MeshPeerClient& self, const std::string& code) {
        std::optional<PairingPayload> payload;
        try {
            payload = PairingPayload::fromQRString(text::trimmed(code));
        } catch (const std::exception&) {
            throw PeerPairError::invalidCode();
        }
        if (payload->hostStaticKey == self.identity_.staticPublicKey()) throw PeerPairError::selfPairing();
        return std::move(*payload);
    }

    static std::shared_ptr<LinkClient> makePairingClient(const MeshPeerClient& self,
                                                         std::shared_ptr<FrameChannel> channel,
                                                         const PairingPayload& payload) {
        LinkClient::Settings settings;
        settings.deviceID = self.config_.deviceID;
        settings.deviceLabel = self.config_.deviceLabel;
        settings.scopeClaim = DeviceScope::control;
        settings.releaseChannel = self.config_.releaseChannel;
        settings.deviceKind = self.config_.selfKind.rawValue();
        settings.clientCaps = self.config_.clientCaps();
        settings.addresses = self.localAddresses_;
        return LinkClient::make(self.strand_, std::move(channel), self.identity_, payload.hostStaticKey,
                                LinkClient::Mode::pair(payload.pairingSecret), std::move(settings),
                                self.timing_.link);
    }

    // What one endpoint's attempt came to: the host's presence once paired, or nothing when the
    // next endpoint is to be tried. A refusal by the host raises, and no endpoint is tried after.
    static asio::awaitable<std::optional<PeerPresence>> attempt(std::shared_ptr<MeshPeerClient> self,
                                                                std::shared_ptr<FrameChannel> channel,
                                                                const PairingPayload& payload) {
        std::shared_ptr<LinkClient> client = makePairingClient(*self, std::move(channel), payload);
        auto pumped = std::make_shared<MeshPeerClientPairingEvents>();
        std::unique_ptr<EventStream<LinkClient::Event>> events = MeshPeerClientPairingEvents::reader(pumped);
        asio::co_spawn(self->strand_, meshPeerClientPairingPump(client->start(), pumped), asio::detached);
        // Closes the link and ends the time limit on every way out, a cancellation included: the
        // wait below raises operation_aborted then.
        MeshPeerClientPairingAttempt held(self->strand_, client, self->timing_.pairAttemptTimeout);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        for (;;) {
            if (isCancelled(state)) meshPeerClientPairingThrowCancelled();
            std::optional<LinkClient::Event> event = co_await events->next();
            if (isCancelled(state)) meshPeerClientPairingThrowCancelled();
            if (!event) co_return std::nullopt;

            if (const auto* ready = std::get_if<LinkClient::Ready>(&*event)) {
                PairedDevice device = co_await self->pin(ready->welcome, *client, payload);
                co_await client->disconnect();
                co_await self->reconcileOnStrand();
                held.endDeadline();
                auto known = self->presence_.find(device.deviceID);
                if (known != self->presence_.end()) co_return known->second;
                PeerPresence presence = PeerPresence::fresh(device.deviceID);
                presence.label = device.label;
                co_return presence;
            }
            if (const auto* refused = std::get_if<LinkClient::WireErrorEvent>(&*event)) {
                if (meshPeerClientPairingLinkEndedEarly(refused->error)) continue;
                co_await client->disconnect();
                held.endDeadline();
                if (refused->error.message == MeshPairing::declinedMessage ||
                    refused->error.code == WireError::Code::channelMismatch)
                    throw PeerPairError::declined(refused->error.message);
                throw PeerPairError::unreachable();
            }
        }
    }

    static asio::awaitable<PeerPresence> pair(std::shared_ptr<MeshPeerClient> self, std::string code) {
        const PairingPayload payload = readCode(*self, code);
        std::vector<PeerEndpoint> candidates = endpoints(payload);
        // A code from a computer that has a tailnet still pairs over its other paths here.
        const bool droppedTailnet =
            !self->dialer_->reachesTailnet() && std::erase_if(candidates, [](const PeerEndpoint& endpoint) {
                                                    return endpoint.transport() == SyncTransportHint::tailnet;
                                                }) > 0;
        if (candidates.empty()) {
            if (droppedTailnet || (payload.transport && !enumFromRaw<SyncTransportHint>(*payload.transport)))
                throw PeerPairError::unsupportedTransport();
            throw PeerPairError::noEndpoints();
        }
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        for (const PeerEndpoint& endpoint : candidates) {
            std::shared_ptr<FrameChannel> channel;
            try {
                asio::awaitable<std::shared_ptr<FrameChannel>> dialling = self->dialer_->dial(endpoint);
                channel = co_await std::move(dialling);
            } catch (const std::exception&) {
                // A dial cut short by the caller's cancellation is the end of the pairing, not a
                // dead endpoint.
                if (isCancelled(state)) meshPeerClientPairingThrowCancelled();
                continue;
            }
            if (isCancelled(state)) {
                channel->close();
                meshPeerClientPairingThrowCancelled();
            }
            asio::awaitable<std::optional<PeerPresence>> trying = attempt(self, std::move(channel), payload);
            std::optional<PeerPresence> paired = co_await std::move(trying);
            if (paired) co_return std::move(*paired);
        }
        throw PeerPairError::unreachable();
    }

    static asio::awaitable<void> unpair(std::shared_ptr<MeshPeerClient> self, std::string deviceID) {
        self->store_->remove(deviceID);
        co_await self->reconcileOnStrand();
    }
};

asio::awaitable<MeshPeerClient::PeerPresence> MeshPeerClient::pair(std::string code) {
    return onStrand(strand_, &PairingBodies::pair, shared_from_this(), std::move(code));
}

asio::awaitable<void> MeshPeerClient::unpair(std::string deviceID) {
    return onStrand(strand_, &PairingBodies::unpair, shared_from_this(), std::move(deviceID));
}

} // namespace morvane
