#pragma once

// The private steps of shipping a chat, as the tests call them.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

namespace morvane {

// Each step takes the domain it is a step of, built alone or the store's.
struct AppStoreShippingTestAccess {
    static boost::asio::awaitable<ShipStatus> performShip(Shipping& shipping, ShipRequest request) {
        return shipping.performShip(std::move(request));
    }
    static boost::asio::awaitable<void> handleShipUpdate(Shipping& shipping, ShipUpdate update) {
        return shipping.handleShipUpdate(std::move(update));
    }
    static boost::asio::awaitable<void> shipIfCompleted(TurnEnd& turnEnd, SessionID id) {
        return turnEnd.shipIfCompleted(std::move(id));
    }
    static const std::map<SessionID, Date>& shippedAt(const AppStoreState& state) {
        return state.shippedAt();
    }
    static const std::set<SessionID>& agentMergeShippedSessions(const AppStoreState& state) {
        return state.agentMergeShippedSessions();
    }
    static std::optional<TaskHandle> observer(const Shipping& shipping) {
        return shipping.mergeQueueObserver();
    }
    static boost::asio::awaitable<void> acquireShipGate(Shipping& shipping, ProjectID project) {
        return shipping.acquireShipGate(std::move(project));
    }
    static void releaseShipGate(Shipping& shipping, const ProjectID& project) {
        shipping.releaseShipGate(project);
    }
    // How many ships of the project wait for its gate.
    static std::size_t gateWaiters(const Shipping& shipping, const ProjectID& project) {
        const auto& gates = shipping.shipGates_;
        auto found = gates.find(project);
        return found == gates.end() ? 0 : found->second.waiting();
    }
};

} // namespace morvane
