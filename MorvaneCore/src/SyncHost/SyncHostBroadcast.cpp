// The road of one change to every connected device: the store's broadcast is offered to each
// registered connection in turn, whose own filter decides what that client gets; then the
// paired phones that are away are woken for a new approval, or cleared once nothing waits; and
// the Live Activities are refreshed. Besides, the host's two sends to every connection (the
// roster and the agents' sign-in status) and the recording of a device tombstone.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "BroadcastEncodings.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

bool broadcastHasPushToken(const PairedDevice& device) {
    return device.pushToken && !device.pushToken->empty();
}

// The pushes run beside the fan-out: a slow relay never holds up the next broadcast.
asio::awaitable<void> broadcastWake(std::shared_ptr<PushRelayClient> relay, std::string deviceID,
                                    bool question) {
    try {
        auto call = relay->wake(std::move(deviceID), question);
        co_await std::move(call);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::mesh, "Could not wake an away device");
    }
}

asio::awaitable<void> broadcastClear(std::shared_ptr<PushRelayClient> relay, std::string deviceID) {
    try {
        auto call = relay->clear(std::move(deviceID));
        co_await std::move(call);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::mesh, "Could not clear an away device's notifications");
    }
}

} // namespace

// The bodies that run on the host's strand, static and taking their state by value (see
// StrandHop.h).
struct SyncHostBroadcastBodies {
    using Self = std::shared_ptr<SyncHost>;

    // The deliveries of one broadcast still under way, and the event their last one sets.
    struct FanoutJoin {
        std::atomic<std::size_t> left{0};
        OneShotEvent done;
    };

    static asio::awaitable<void> fanout(Self self, HostBroadcast broadcast) {
        // A copy: connections come and go at every suspension below.
        const std::set<std::shared_ptr<ConnectionHandler>> handlers = self->handlers_;
        auto shared = std::make_shared<const HostBroadcast>(std::move(broadcast));
        co_await deliverToAll(handlers, shared);
        const HostBroadcast& delivered = *shared;

        if (self->pushRelay_) {
            if (const ApprovalRequest* request = delivered.payloadIf<HostBroadcast::ApprovalRequested>())
                co_await wakeAwayDevices(self, request->toolName == AskUserQuestion::toolName);
            else if (delivered.is<HostBroadcast::ApprovalResolvedCase>())
                co_await clearAwayDevicesWhenNothingWaits(self);
        }

        const bool changesGlance = delivered.is<HostBroadcast::ApprovalRequested>() ||
                                   delivered.is<HostBroadcast::ApprovalResolvedCase>() ||
                                   delivered.is<HostBroadcast::SessionUpdated>() ||
                                   delivered.is<HostBroadcast::SessionList>();
        if (changesGlance && (!self->liveActivityTokens_.empty() || !self->pushToStartTokens_.empty()))
            self->scheduleLiveActivityPush();
    }

    // Every connection takes the broadcast at once, each on its own strand, and the next
    // broadcast waits for all of them: a client still gets the broadcasts in order, and the host
    // holds one at a time. Taken one connection after the other, each delivery's two strand hops
    // left the host's threads waiting on one another, and two hundred connections took longer
    // than a busy agent's stream leaves between two broadcasts. A plain post rather than a
    // spawned coroutine: the delivery never suspends, and the spawn's frame and extra hops were
    // most of its cost. The deliveries share the broadcast's encodings: each connection seals
    // for its own session, but the message it seals is encoded once for all that get the same.
    static asio::awaitable<void> deliverToAll(const std::set<std::shared_ptr<ConnectionHandler>>& handlers,
                                              std::shared_ptr<const HostBroadcast> broadcast) {
        if (handlers.empty()) co_return;
        auto join = std::make_shared<FanoutJoin>();
        join->left.store(handlers.size());
        auto encodings = std::make_shared<BroadcastEncodings>();
        for (const auto& handler : handlers)
            asio::post(handler->strand_, [handler, broadcast, encodings, join] {
                try {
                    handler->deliverNow(*broadcast, *encodings);
                } catch (const std::exception&) {
                    logDroppedError(LogCategory::mesh, "Could not deliver a broadcast to a connection");
                }
                if (join->left.fetch_sub(1) == 1) join->done.set();
            });
        co_await join->done.wait();
    }

    static asio::awaitable<std::vector<PairedDevice>> awayDevicesWithTokens(const Self& self) {
        const std::set<std::string> connected = co_await self->connectedDeviceIDs();
        std::vector<PairedDevice> away;
        for (PairedDevice& device : self->store_->all())
            if (broadcastHasPushToken(device) && !connected.contains(device.deviceID))
                away.push_back(std::move(device));
        co_return away;
    }

    static asio::awaitable<void> wakeAwayDevices(Self self, bool question) {
        const std::vector<PairedDevice> away = co_await awayDevicesWithTokens(self);
        for (const PairedDevice& device : away) {
            // A phone showing a Live Activity learns of the approval there.
            if (self->liveActivityTokens_.contains(device.deviceID)) continue;
            asio::co_spawn(self->strand_, broadcastWake(self->pushRelay_, device.deviceID, question),
                           asio::detached);
        }
    }

    static asio::awaitable<void> clearAwayDevicesWhenNothingWaits(Self self) {
        if (co_await self->totalPendingApprovals() != 0) co_return;
        const std::vector<PairedDevice> away = co_await awayDevicesWithTokens(self);
        for (const PairedDevice& device : away)
            asio::co_spawn(self->strand_, broadcastClear(self->pushRelay_, device.deviceID), asio::detached);
    }

    static asio::awaitable<void> meshRoster(Self self, MeshRosterPush roster) {
        const std::set<std::shared_ptr<ConnectionHandler>> handlers = self->handlers_;
        if (handlers.empty()) co_return;
        // What a client that may not see the members' keys and addresses gets instead.
        std::vector<PeerSummary> summaries;
        try {
            auto read = self->bridge_->peerSummaries();
            summaries = co_await std::move(read);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "Could not read the peer summaries for a roster push");
        }
        for (const auto& handler : handlers) {
            auto delivery =
                onStrand(handler->strand_, &SyncHostBroadcastBodies::rosterToOne, handler, roster, summaries);
            co_await std::move(delivery);
        }
    }

    static asio::awaitable<void> rosterToOne(std::shared_ptr<ConnectionHandler> handler,
                                             MeshRosterPush roster, std::vector<PeerSummary> summaries) {
        handler->deliverRosterNow(roster, summaries);
        co_return;
    }

    static asio::awaitable<void> agentAuthStatus(Self self, std::vector<WireProviderAuthStatus> statuses) {
        if (statuses.empty()) co_return;
        const std::set<std::shared_ptr<ConnectionHandler>> handlers = self->handlers_;
        for (const auto& handler : handlers) {
            auto delivery = handler->deliverAgentAuthStatus(statuses);
            co_await std::move(delivery);
        }
    }

    static asio::awaitable<void> tombstone(Self self, std::string deviceID, Date at) {
        self->store_->tombstone(MeshTombstone{deviceID, at});
        // A link the device opened before its removal would otherwise stay served, and what it
        // sent on it would still be taken as a member's; its next hello is refused.
        const std::set<std::shared_ptr<ConnectionHandler>> handlers = self->handlers_;
        for (const auto& handler : handlers)
            if (co_await handler->connectedDeviceID() == deviceID) co_await handler->close();
    }

    static asio::awaitable<void> closeRemoved(Self self) {
        const std::set<std::shared_ptr<ConnectionHandler>> handlers = self->handlers_;
        for (const auto& handler : handlers)
            co_await handler->closeIfRemoved();
    }

    static asio::awaitable<int> totalPendingApprovals(Self self) {
        auto read = self->bridge_->sessionSummaries();
        const std::vector<wire::SessionSummary> summaries = co_await std::move(read);
        int total = 0;
        for (const wire::SessionSummary& summary : summaries)
            total += int(summary.pendingApprovalCount);
        co_return total;
    }
};

asio::awaitable<void> SyncHost::fanout(HostBroadcast broadcast) {
    return onStrand(strand_, &SyncHostBroadcastBodies::fanout, shared_from_this(), std::move(broadcast));
}

asio::awaitable<int> SyncHost::totalPendingApprovals() {
    return onStrand(strand_, &SyncHostBroadcastBodies::totalPendingApprovals, shared_from_this());
}

asio::awaitable<void> SyncHost::broadcastMeshRoster(MeshRosterPush roster) {
    return onStrand(strand_, &SyncHostBroadcastBodies::meshRoster, shared_from_this(), std::move(roster));
}

asio::awaitable<void> SyncHost::broadcastAgentAuthStatus(std::vector<WireProviderAuthStatus> statuses) {
    return onStrand(strand_, &SyncHostBroadcastBodies::agentAuthStatus, shared_from_this(),
                    std::move(statuses));
}

asio::awaitable<void> SyncHost::tombstone(std::string deviceID, Date at) {
    return onStrand(strand_, &SyncHostBroadcastBodies::tombstone, shared_from_this(), std::move(deviceID),
                    at);
}

asio::awaitable<void> SyncHost::closeLinksOfRemovedDevices() {
    return onStrand(strand_, &SyncHostBroadcastBodies::closeRemoved, shared_from_this());
}

} // namespace morvane
