#pragma once

// The private steps of the store's chat lists and project lifecycle, as the tests call them.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"

namespace morvane {

// The registry's steps take the registry, built alone or the store's; the store's own take the
// store, whose header the caller includes.
struct AppStoreListsTestAccess {
    static std::vector<SessionSummary> sessionPool(const ProjectRegistry& registry,
                                                   const ProjectSummary& project) {
        return registry.sessionPool(project);
    }
    static std::vector<SessionSummary> remoteSummaries(const ProjectRegistry& registry) {
        return registry.remoteSummaries();
    }
    static boost::asio::awaitable<void> stopSessions(ProjectRegistry& registry,
                                                     std::vector<Session> sessions) {
        return registry.stopSessions(std::move(sessions));
    }
    template <class Store> static void forgetShipState(Store& store, const SessionID& id) {
        store.forgetShipState(id);
    }
    template <class Store> static boost::asio::awaitable<void> refreshQueuedDispatchCount(Store& store) {
        return store.refreshQueuedDispatchCount();
    }
};

} // namespace morvane
