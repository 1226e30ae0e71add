#pragma once

// The private steps of shipping a chat, as the tests call them.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

namespace morvane {

struct AppStoreShippingTestAccess {
    static boost::asio::awaitable<ShipStatus> performShip(AppStore& store, ShipRequest request) {
        return store.shipping().performShip(std::move(request));
    }
    static boost::asio::awaitable<void> handleShipUpdate(AppStore& store, ShipUpdate update) {
        return store.shipping().handleShipUpdate(std::move(update));
    }
    static boost::asio::awaitable<void> shipIfCompleted(AppStore& store, SessionID id) {
        return store.turnEnd().shipIfCompleted(std::move(id));
    }
    static const std::map<SessionID, Date>& shippedAt(const AppStore& store) { return store.shippedAt(); }
    static const std::set<SessionID>& agentMergeShippedSessions(const AppStore& store) {
        return store.agentMergeShippedSessions();
    }
    static std::optional<TaskHandle> observer(const AppStore& store) {
        return store.shipping().mergeQueueObserver();
    }
    static boost::asio::awaitable<void> acquireShipGate(AppStore& store, ProjectID project) {
        return store.shipping().acquireShipGate(std::move(project));
    }
    static void releaseShipGate(AppStore& store, const ProjectID& project) {
        store.shipping().releaseShipGate(project);
    }
    // How many ships of the project wait for its gate.
    static std::size_t gateWaiters(const AppStore& store, const ProjectID& project) {
        const auto& gates = store.shipping().shipGates_;
        auto found = gates.find(project);
        return found == gates.end() ? 0 : found->second.waiting();
    }
};

} // namespace morvane
