/*
 * Ties the remote commands to the app state and the services they call, and gives them a shared
 * last step: after a change, a command awaits a new dashboard snapshot, which is then broadcast.
 */
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"

#include <utility>

#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

RemoteCommands::RemoteCommands(AppStoreState& state, Services services)
    : state_(state), services_(services), table_(state.mainExecutor()) {}

boost::asio::awaitable<void> RemoteCommands::refreshDashboard() {
    DashboardSnapshot snapshot = co_await services_.dashboards.dashboardSnapshot();
    state_.events().broadcast(HostBroadcast::dashboard(std::move(snapshot)));
}

} // namespace morvane
