#pragma once

// The private steps of the store's chat lists and project lifecycle, as the tests call them.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"

namespace morvane {

struct AppStoreListsTestAccess {
    static std::vector<SessionSummary> sessionPool(const AppStore& store, const ProjectSummary& project) {
        return store.projectRegistry().sessionPool(project);
    }
    static std::vector<SessionSummary> remoteSummaries(const AppStore& store) {
        return store.projectRegistry().remoteSummaries();
    }
    static boost::asio::awaitable<void> stopSessions(AppStore& store, std::vector<Session> sessions) {
        return store.projectRegistry().stopSessions(std::move(sessions));
    }
    static void forgetShipState(AppStore& store, const SessionID& id) { store.forgetShipState(id); }
    static boost::asio::awaitable<void> refreshQueuedDispatchCount(AppStore& store) {
        return store.refreshQueuedDispatchCount();
    }
};

} // namespace morvane
