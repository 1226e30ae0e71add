// Moving a live relay link to a better path: giving it up for a local-network endpoint of the
// host that answers, or binding its multipath channel to the secure session and punching a
// direct path beside the relay. Both run in one task per link, apart from the consume loop.

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/DirectClientUpgrader.h"
#include "MorvaneCore/Transport/DirectReplyBox.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"

namespace morvane {

namespace asio = boost::asio;

// Shared by the consume run (which delivers replies and ends it) and the promotion task; both
// touch it only on the strand.
struct MeshPeerClient::LinkUpgrade {
    asio::cancellation_signal signal;
    bool cancelled = false;
    // The task's body has returned: its cancellation slot is no longer waited on.
    bool taskEnded = false;
    // Both set when the direct path was armed, before the task starts.
    std::shared_ptr<MultipathFrameChannel> mux;
    std::shared_ptr<DirectReplyBox> replyBox;

    void cancel() {
        if (cancelled) return;
        cancelled = true;
        if (!taskEnded) signal.emit(asio::cancellation_type::terminal);
    }
};

struct MeshPeerClient::UpgradeBodies {
    struct Promotion {
        bool skip = false;
        std::vector<PeerEndpoint> lanEndpoints;
        std::shared_ptr<PeerDialer> dialer;
        std::weak_ptr<MeshPeerClient> peerClient;
        std::string deviceID;
        std::shared_ptr<LinkClient> client;
        std::shared_ptr<LinkUpgrade> upgrade;
        asio::any_io_executor executor;
        Timing timing;
        DirectAttemptGathering gathering;
    };

    static asio::awaitable<bool> reachable(const std::shared_ptr<PeerDialer>& dialer, PeerEndpoint endpoint) {
        try {
            co_return co_await dialer->isReachable(std::move(endpoint));
        } catch (const std::exception&) {
            // A probe cut short by the link's end counts as no answer.
            co_return false;
        }
    }

    // The task's flags are read instead of its cancellation state: the state also stops every
    // later await from running, and a promotion already under way is left to finish.
    static asio::awaitable<void> promoteOrUpgrade(Promotion p) {
        std::shared_ptr<LinkUpgrade> upgrade = p.upgrade;
        if (!p.skip) {
            for (const PeerEndpoint& endpoint : p.lanEndpoints) {
                if (upgrade->cancelled) continue;
                if (!(co_await reachable(p.dialer, endpoint))) continue;
                if (std::shared_ptr<MeshPeerClient> self = p.peerClient.lock())
                    co_await self->promoteRelaySessionToLAN(p.deviceID, endpoint, p.client);
                co_return;
            }
        }
        if (upgrade->cancelled || !upgrade->mux || !upgrade->replyBox) co_return;
        std::shared_ptr<LinkClient> client = p.client;
        DirectClientSend send = [client](ClientMsg message) { return client->send(std::move(message)); };
        co_await DirectUpgradeDriver::run(p.executor, upgrade->mux, p.timing.directAttempts,
                                          p.timing.directRetryDelay, p.timing.directReplyTimeout,
                                          upgrade->replyBox, std::move(send), p.gathering);
    }

    static asio::awaitable<void> promote(Promotion p) {
        co_await asio::this_coro::throw_if_cancelled(false);
        std::shared_ptr<LinkUpgrade> upgrade = p.upgrade;
        try {
            co_await promoteOrUpgrade(std::move(p));
        } catch (const std::exception&) {
            // The link carries on over the relay; nothing else depends on the upgrade.
            logDroppedError(LogCategory::mesh, "path upgrade of a relay link failed");
        }
        upgrade->taskEnded = true;
    }

    static void notePathChange(std::weak_ptr<MeshPeerClient> weak, std::string deviceID,
                               SyncTransportHint hint) {
        std::shared_ptr<MeshPeerClient> self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [weak = std::move(weak), deviceID = std::move(deviceID), hint] {
            if (std::shared_ptr<MeshPeerClient> peerClient = weak.lock())
                peerClient->noteDirectPathChanged(deviceID, hint);
        });
    }
};

asio::awaitable<void> MeshPeerClient::setUpPathUpgrade(ConsumeRun& run,
                                                       const WireCapabilities& capabilities) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // A relay link gets one task, at its first welcome; the task is also its direct task.
    if (run.transport != SyncTransportHint::relay || run.upgrade) co_return;
    auto upgrade = std::make_shared<LinkUpgrade>();
    run.upgrade = upgrade;
    const bool skip = skipLANOptimization_.erase(run.deviceID) > 0;

    if (run.mux && capabilities.canDirectConnect && config_.directEnabled) {
        std::shared_ptr<LinkClient> client = run.client;
        std::optional<std::vector<std::uint8_t>> hash = co_await client->handshakeHash();
        if (hash) {
            run.mux->arm(MultipathFrameChannel::bindingKey(*hash));
            std::weak_ptr<MeshPeerClient> weak = weak_from_this();
            std::string deviceID = run.deviceID;
            run.mux->setOnPathChanged([weak, deviceID](SyncTransportHint hint) {
                UpgradeBodies::notePathChange(weak, deviceID, hint);
            });
            upgrade->mux = run.mux;
            upgrade->replyBox = DirectReplyBox::make();
        }
    }

    UpgradeBodies::Promotion promotion;
    promotion.skip = skip;
    promotion.lanEndpoints = run.lanEndpoints;
    promotion.dialer = dialer_;
    promotion.peerClient = weak_from_this();
    promotion.deviceID = run.deviceID;
    promotion.client = run.client;
    promotion.upgrade = upgrade;
    promotion.executor = strand_;
    promotion.timing = timing_;
    promotion.gathering = directGathering_;
    // The link may have ended while the hash was fetched: its clean-up runs after this set-up,
    // so the task still starts and is cancelled there.
    asio::co_spawn(strand_, UpgradeBodies::promote(std::move(promotion)),
                   asio::bind_cancellation_slot(upgrade->signal.slot(), asio::detached));
}

bool MeshPeerClient::deliverDirectReply(const std::shared_ptr<LinkUpgrade>& upgrade, const HostMsg& message) {
    std::optional<DirectReplyBox::HostReply> reply;
    if (const auto* answer = message.payloadIf<HostMsg::DirectAnswer>()) {
        reply = DirectReplyBox::Answer{answer->direct};
    } else if (const auto* decline = message.payloadIf<HostMsg::DirectDecline>()) {
        reply = DirectReplyBox::Decline{decline->reason};
    } else if (message.is<HostMsg::DirectGo>()) {
        reply = DirectReplyBox::Go{};
    } else {
        return false;
    }
    if (upgrade && upgrade->replyBox) upgrade->replyBox->deliver(std::move(*reply));
    return true;
}

void MeshPeerClient::endPathUpgrade(const std::shared_ptr<LinkUpgrade>& upgrade) {
    if (!upgrade) return;
    upgrade->cancel();
    if (upgrade->replyBox) upgrade->replyBox->finish();
}

void MeshPeerClient::noteDirectPathChanged(const std::string& deviceID, SyncTransportHint hint) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    auto found = presence_.find(deviceID);
    if (found == presence_.end() || !found->second.connected) return;
    setPresence(deviceID, [hint](PeerPresence& p) { p.transport = hint; });
}

} // namespace morvane
