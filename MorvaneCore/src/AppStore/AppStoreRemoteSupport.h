#pragma once

// What the store's answers to paired devices' commands share.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane::app_store_remote {

// Every connected device gets this computer's dashboard as it is now: chat starts, deletions,
// landings, project and to-do changes all show in it.
inline boost::asio::awaitable<void> refreshDashboard(AppStore& store) {
    DashboardSnapshot snapshot = co_await store.dashboards().dashboardSnapshot();
    store.broadcast(HostBroadcast::dashboard(std::move(snapshot)));
}

} // namespace morvane::app_store_remote
