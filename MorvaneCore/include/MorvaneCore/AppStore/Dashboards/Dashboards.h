#pragma once

// The home dashboard and what it shows of the outside: this computer's totals and day series,
// the same across the connected computers, the Claude subscription's usage, the providers'
// status feeds with the model failover on top of them, and the dashboard snapshot that paired
// devices are sent. What it alone writes is its own table (`DashboardsState`: the day series,
// `subscriptionUsage`, `statusFeeds`, `modelFailover` and the poll tasks), read through it; the
// totals (`dashboard`), which the start-up load also publishes, stay in the store's state. It
// keeps its HTTP client and its timeouts. Main thread, as the store is.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Dashboards/DashboardsState.h"
#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Store/DashboardStats.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/WireUsageAndStatus.h"

namespace morvane {

class AppStoreState;
class HTTPSClient;
class TodoList;
struct HostBroadcast;

class Dashboards {
public:
    // `state` and `todoList` (whose to-dos paired devices are sent) outlive the dashboards: the
    // store owns all three.
    Dashboards(AppStoreState& state, const TodoList& todoList);
    ~Dashboards();
    Dashboards(const Dashboards&) = delete;
    Dashboards& operator=(const Dashboards&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Dashboards/DashboardsProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    DashboardsState& stateForTesting() { return table_; }

    // Recomputes the home dashboard's totals and per-day series from the stored projects, chats
    // and activity cache, publishing `dashboard`, `activityByDay` and `tokensByDay` once from
    // the cache and, when some chats' entries were missing or out of date, again after their
    // transcripts were read off the main thread and their entries saved. A failed read counts
    // as empty; nothing is reported. While the totals are held for the start-up load it reads
    // nothing: that load publishes them.
    boost::asio::awaitable<void> loadDashboard();
    // Held from before the window that shows the totals first appears until the start-up load
    // of the stored chats has read them: a visit's refresh meanwhile leaves the totals to that
    // load, which hands over its own read, instead of reading every chat a second time beside
    // it, ahead of the load in the database's queue.
    void holdTotalsForStartupLoad();
    bool totalsHeldForStartupLoad() const { return totalsHeldForStartupLoad_; }
    // Ends the hold and publishes the totals as `loadDashboard` does, from `storedChats` (every
    // stored chat, as read) when given and from a read of its own otherwise.
    boost::asio::awaitable<void> releaseStartupTotals(std::optional<std::vector<Session>> storedChats);
    // The dashboard's totals across this computer and its connected ones: counts summed, active
    // days the largest of any one computer's. Observed through `dashboard` and `meshPeers`.
    DashboardStats meshDashboard() const;

    // The periodic refreshes; a second call while one runs starts nothing.
    void startQuotaPolling();
    void startStatusPolling();
    // Never raise. The usage is fetched unless a back-off after an HTTP 429 runs or the last
    // attempt is younger than `minInterval` seconds; a failure keeps the last usage.
    boost::asio::awaitable<void> refreshSubscriptionUsage(double minInterval);
    // Every enabled provider's feed at once; one that fails keeps its last feed.
    boost::asio::awaitable<void> refreshStatusFeeds();
    // One provider's feed after an agent of it failed, at most once per 20 s, while the status
    // timer runs and the provider is enabled; sends no dashboard.
    boost::asio::awaitable<void> refreshStatusFeedOnError(StatusProvider provider);
    // A changed choice of providers drops the feeds of those left out and, while the status
    // timer runs, fetches at once. The store calls it when `enabledStatusProviders` changed.
    void enabledStatusProvidersChanged();
    std::optional<StatusFeed> statusFeed(StatusProvider provider) const;
    bool providerHasActiveIncident(StatusProvider provider) const;

    // The default model switched to `alternative`, remembered so that it can go back.
    void engageModelFailover(std::string original, std::string alternative);
    // The original model back unless the user chose another since; the failover forgotten.
    void cancelModelFailover();
    // Forgets the failover once its original model's provider shows no open incident.
    void revertModelFailoverIfRecovered();

    // This computer's dashboard as paired devices are sent it.
    boost::asio::awaitable<DashboardSnapshot> dashboardSnapshot();
    std::optional<WireSubscriptionUsage> wireUsage() const;
    // Per kept feed, its open incidents only.
    std::vector<WireStatusFeed> wireStatusFeeds() const;

private:
    friend struct DashboardsBodies;
    friend struct DashboardLoadBodies;
    friend struct AppStoreProviderPollingTestAccess;

    AppStoreState& state_;
    const TodoList& todoList_;
    DashboardsState table_;
    // The client of the usage and status requests, made on first use on the engine executor.
    std::shared_ptr<HTTPSClient> providerHTTP_;
    std::chrono::milliseconds statusFeedTimeout_{15'000};
    std::chrono::milliseconds usageTimeout_{10'000};
    bool totalsHeldForStartupLoad_ = false;
};

} // namespace morvane
