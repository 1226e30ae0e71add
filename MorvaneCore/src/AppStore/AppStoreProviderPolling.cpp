// The outside state the store keeps current for the interface and for paired devices: the
// Claude subscription's usage, the providers' status feeds with the model failover on top of
// them, and the dashboard snapshot that summarises this computer.
//
// The requests run on the engine executor and the stored login is read on the blocking
// executor, so the main thread never waits on the network or the keychain; every state change
// happens back on the main thread.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr double pollingUsageMinInterval = 90;
constexpr std::uint64_t pollingUsagePeriodNanos = 120'000'000'000;
constexpr std::uint64_t pollingStatusPeriodNanos = 30'000'000'000;
constexpr double pollingUsageBackoffSeconds = 300;
constexpr double pollingErrorRefreshSpacingSeconds = 20;

bool countsAsActiveForPeers(SessionStatus status) {
    return status == SessionStatus::provisioning || status == SessionStatus::running ||
           status == SessionStatus::awaitingApproval || status == SessionStatus::awaitingInput;
}

// A link no peer could read as a URL would fail the whole dashboard there: it is left out.
std::optional<WireURL> wireURLOf(const std::optional<std::string>& url) {
    if (!url || !WireURL::isValidText(*url)) return std::nullopt;
    return WireURL(*url);
}

std::optional<WireUsageWindow> wireUsageWindowOf(const std::optional<UsageWindow>& window) {
    if (!window) return std::nullopt;
    return WireUsageWindow{.utilization = window->utilization, .resetsAt = window->resetsAt};
}

// The feeds in provider order: for each provider enabled now, the fetched feed, else the one
// kept. A provider switched off while a fetch ran stays off.
std::vector<StatusFeed> feedsMergedInProviderOrder(const std::set<StatusProvider>& enabled,
                                                   const std::map<StatusProvider, StatusFeed>& fetched,
                                                   const std::vector<StatusFeed>& kept) {
    std::vector<StatusFeed> merged;
    for (StatusProvider provider : allCases<StatusProvider>()) {
        if (!enabled.contains(provider)) continue;
        if (auto it = fetched.find(provider); it != fetched.end()) {
            merged.push_back(it->second);
            continue;
        }
        auto old = std::find_if(kept.begin(), kept.end(),
                                [&](const StatusFeed& f) { return f.provider == provider; });
        if (old != kept.end()) merged.push_back(*old);
    }
    return merged;
}

// The feeds of one refresh, gathered as their fetches end; each writes only its own slot.
struct FeedGathering {
    std::vector<std::optional<StatusFeed>> feeds;
    std::atomic<std::size_t> remaining = 0;
    OneShotEvent done;
};

// The feed addresses whose last fetch failed. A feed is polled every 30 s, so one that cannot
// be reached is told once when it stops answering and once when it answers again; the failures
// between go to the debug level. Keyed by address: every store of the process polls the same
// feeds.
class UnreachableFeeds {
public:
    static UnreachableFeeds& shared() {
        static UnreachableFeeds feeds;
        return feeds;
    }
    // True when the feed answered last time (or was never fetched).
    bool failed(const std::string& url) {
        std::lock_guard lock(mutex_);
        return failing_.insert(url).second;
    }
    // True when the feed had failed last time.
    bool answered(const std::string& url) {
        std::lock_guard lock(mutex_);
        return failing_.erase(url) > 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> failing_;
};

} // namespace

struct AppStoreProviderPollingBodies {
    // Plain http is let through because the endpoints are settings that tests point at loopback
    // stand-ins; the client refuses it to any other host.
    static std::shared_ptr<HTTPSClient> http(AppStore& store) {
        if (!store.providerHTTP_)
            store.providerHTTP_ = HTTPSClient::create(store.engineExecutor(), HTTPSClient::Options{
                                                                                  .allowLoopbackHTTP = true,
                                                                              });
        return store.providerHTTP_;
    }

    static Date now(const AppStore& store) { return store.now() ? store.now()() : Date::now(); }

    static asio::awaitable<std::optional<StatusFeed>> fetchFeed(std::shared_ptr<HTTPSClient> client,
                                                                StatusProvider provider, std::string url,
                                                                std::chrono::milliseconds timeout) {
        const std::string name(status_provider::displayName(provider));
        std::string problem;
        try {
            StatusFeed feed = co_await StatusFeedFetcher::fetch(*client, provider, url, timeout);
            if (UnreachableFeeds::shared().answered(url))
                logInfo(LogCategory::store, "The " + name + " status feed answers again");
            co_return feed;
        } catch (const std::exception& error) {
            problem = error.what();
        }
        // Not the user's failure nor ours: the feed is only a hint, and the last good one stays.
        const bool first = UnreachableFeeds::shared().failed(url);
        logMessage(first ? LogLevel::notice : LogLevel::debug, LogCategory::store,
                   "Could not read the " + name + " status feed: " + problem +
                       (first ? " (told again only once it answers)" : ""));
        co_return std::nullopt;
    }

    // Every provider's fetch at once on the engine executor; none where one failed.
    static asio::awaitable<std::map<StatusProvider, StatusFeed>>
    fetchFeeds(AppStore& store, std::vector<StatusProvider> providers) {
        std::map<StatusProvider, StatusFeed> fetched;
        if (providers.empty()) co_return fetched;
        std::shared_ptr<HTTPSClient> client = http(store);
        auto gathering = std::make_shared<FeedGathering>();
        gathering->feeds.resize(providers.size());
        gathering->remaining = providers.size();
        for (std::size_t i = 0; i < providers.size(); ++i) {
            std::string url = status_provider::feedURL(providers[i], store.userDefaults());
            asio::co_spawn(store.engineExecutor(),
                           fetchFeed(client, providers[i], std::move(url), store.statusFeedTimeout_),
                           [gathering, i](std::exception_ptr, std::optional<StatusFeed> feed) {
                               gathering->feeds[i] = std::move(feed);
                               if (--gathering->remaining == 0) gathering->done.set();
                           });
        }
        co_await gathering->done.waitUnlessCancelled();
        if (gathering->remaining != 0) co_return fetched;
        for (std::size_t i = 0; i < providers.size(); ++i)
            if (gathering->feeds[i]) fetched.emplace(providers[i], std::move(*gathering->feeds[i]));
        co_return fetched;
    }

    // The broker's fresh token when it gives one, else the stored login's.
    static asio::awaitable<std::optional<std::string>> usageToken(AppStore& store) {
        if (auto broker = store.claudeCredentialBroker()) {
            try {
                if (std::optional<std::string> fresh = co_await broker->freshAccessToken()) co_return fresh;
            } catch (const std::exception&) {
                logDroppedError(LogCategory::claudeauth, "Could not get a fresh Claude token for the usage");
            }
        }
        std::shared_ptr<Keychain> secrets = store.secrets_;
        if (!secrets) co_return std::nullopt;
        // A named closure: a closure made inside the awaited expression is destroyed twice by
        // this compiler.
        auto read = [secrets] { return SubscriptionUsageFetcher::oauthToken(*secrets); };
        co_return co_await app_store_work::onBlocking(store.blockingExecutor(), std::move(read));
    }

    static asio::awaitable<void> broadcastDashboard(AppStore& store) {
        DashboardSnapshot snapshot = co_await store.dashboardSnapshot();
        store.broadcast(HostBroadcast::dashboard(std::move(snapshot)));
    }

    // Holds the store weakly and its clock strongly: the clock must outlive the sleep.
    static asio::awaitable<void> quotaLoop(std::weak_ptr<AppStore> weak,
                                           std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
        while (!task.isCancelled()) {
            if (auto store = weak.lock()) co_await store->refreshSubscriptionUsage(pollingUsageMinInterval);
            if (task.isCancelled()) co_return;
            co_await sleepFor(*clock, pollingUsagePeriodNanos);
        }
    }

    static asio::awaitable<void> statusLoop(std::weak_ptr<AppStore> weak,
                                            std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
        while (!task.isCancelled()) {
            if (auto store = weak.lock()) co_await store->refreshStatusFeeds();
            if (task.isCancelled()) co_return;
            co_await sleepFor(*clock, pollingStatusPeriodNanos);
        }
    }

    static asio::awaitable<void> refreshFeedsOnce(std::weak_ptr<AppStore> weak) {
        if (auto store = weak.lock()) co_await store->refreshStatusFeeds();
    }
};

void AppStore::startQuotaPolling() {
    if (quotaPollTask()) return;
    setQuotaPollTask(startMainTask([weak = weak_from_this(), clock = monotonicClock_](TaskHandle task) {
        return AppStoreProviderPollingBodies::quotaLoop(weak, clock, std::move(task));
    }));
}

void AppStore::startStatusPolling() {
    if (statusPollTask()) return;
    setStatusPollTask(startMainTask([weak = weak_from_this(), clock = monotonicClock_](TaskHandle task) {
        return AppStoreProviderPollingBodies::statusLoop(weak, clock, std::move(task));
    }));
}

asio::awaitable<void> AppStore::refreshSubscriptionUsage(double minInterval) {
    using Bodies = AppStoreProviderPollingBodies;
    const Date now = Bodies::now(*this);
    if (usageBackoffUntil() && *usageBackoffUntil() > now) co_return;
    if (lastUsageFetchAt() && now.secondsSince(*lastUsageFetchAt()) < minInterval) co_return;
    // Stamped before the fetch, so that a refresh arriving meanwhile, and a failure, count too.
    setLastUsageFetchAt(now);
    const std::optional<SubscriptionUsage> previous = subscriptionUsage();
    SubscriptionUsage usage;
    try {
        std::optional<std::string> token = co_await Bodies::usageToken(*this);
        if (!token) throw SubscriptionUsageError::noToken();
        std::shared_ptr<HTTPSClient> client = Bodies::http(*this);
        std::string endpoint = SubscriptionUsageFetcher::endpoint(userDefaults());
        auto fetch =
            SubscriptionUsageFetcher::fetch(*client, std::move(endpoint), std::move(*token), usageTimeout_);
        usage = co_await runOn(engineExecutor(), std::move(fetch));
    } catch (const SubscriptionUsageError& error) {
        if (error.kind() == SubscriptionUsageError::Kind::http && error.status() == 429)
            setUsageBackoffUntil(now.addingSeconds(pollingUsageBackoffSeconds));
        co_return;
    } catch (const std::exception&) {
        // Silent by design: the last usage stays, and the 90 s spacing holds.
        co_return;
    }
    setSubscriptionUsage(usage);
    setUsageBackoffUntil(std::nullopt);
    if (previous != std::optional<SubscriptionUsage>(usage)) co_await Bodies::broadcastDashboard(*this);
}

asio::awaitable<void> AppStore::refreshStatusFeeds() {
    using Bodies = AppStoreProviderPollingBodies;
    std::vector<StatusProvider> polled;
    for (StatusProvider provider : allCases<StatusProvider>())
        if (enabledStatusProviders().contains(provider)) polled.push_back(provider);
    const std::map<StatusProvider, StatusFeed> fetched =
        co_await Bodies::fetchFeeds(*this, std::move(polled));
    const std::vector<StatusFeed> before = statusFeeds();
    std::vector<StatusFeed> merged = feedsMergedInProviderOrder(enabledStatusProviders(), fetched, before);
    const bool changed = merged != before;
    setStatusFeeds(std::move(merged));
    revertModelFailoverIfRecovered();
    if (changed) co_await Bodies::broadcastDashboard(*this);
}

asio::awaitable<void> AppStore::refreshStatusFeedOnError(StatusProvider provider) {
    using Bodies = AppStoreProviderPollingBodies;
    if (!statusPollTask() || !enabledStatusProviders().contains(provider)) co_return;
    const Date now = Bodies::now(*this);
    if (auto last = lastErrorStatusRefresh().find(provider);
        last != lastErrorStatusRefresh().end() &&
        now.secondsSince(last->second) < pollingErrorRefreshSpacingSeconds)
        co_return;
    modifyLastErrorStatusRefresh([&](auto& times) { times[provider] = now; });
    std::vector<StatusProvider> only(1, provider);
    const std::map<StatusProvider, StatusFeed> fetched = co_await Bodies::fetchFeeds(*this, std::move(only));
    if (fetched.empty()) co_return;
    setStatusFeeds(feedsMergedInProviderOrder(enabledStatusProviders(), fetched, statusFeeds()));
    revertModelFailoverIfRecovered();
}

void AppStore::enabledStatusProvidersChanged() {
    const std::set<StatusProvider>& enabled = enabledStatusProviders_;
    std::vector<StatusFeed> kept;
    std::copy_if(statusFeeds().begin(), statusFeeds().end(), std::back_inserter(kept),
                 [&](const StatusFeed& feed) { return enabled.contains(feed.provider); });
    setStatusFeeds(std::move(kept));
    if (statusPollTask())
        startMainTask([weak = weak_from_this()](TaskHandle) {
            return AppStoreProviderPollingBodies::refreshFeedsOnce(weak);
        });
}

std::optional<StatusFeed> AppStore::statusFeed(StatusProvider provider) const {
    const std::vector<StatusFeed>& feeds = statusFeeds();
    auto found =
        std::find_if(feeds.begin(), feeds.end(), [&](const StatusFeed& f) { return f.provider == provider; });
    if (found == feeds.end()) return std::nullopt;
    return *found;
}

bool AppStore::providerHasActiveIncident(StatusProvider provider) const {
    const std::optional<StatusFeed> feed = statusFeed(provider);
    return feed && feed->hasActiveIncident();
}

void AppStore::engageModelFailover(std::string original, std::string alternative) {
    setModelFailover(ModelFailover{.original = std::move(original), .alternative = alternative});
    setDefaultModel(std::move(alternative));
}

void AppStore::cancelModelFailover() {
    if (const std::optional<ModelFailover> failover = modelFailover();
        failover && defaultModel() == failover->alternative)
        setDefaultModel(failover->original);
    setModelFailover(std::nullopt);
}

void AppStore::revertModelFailoverIfRecovered() {
    const std::optional<ModelFailover>& failover = modelFailover();
    if (!failover) return;
    const std::optional<StatusProvider> provider = status_provider::forModel(failover->original);
    if (!provider || providerHasActiveIncident(*provider)) return;
    cancelModelFailover();
}

std::optional<WireSubscriptionUsage> AppStore::wireUsage() const {
    const std::optional<SubscriptionUsage>& usage = subscriptionUsage();
    if (!usage) return std::nullopt;
    return WireSubscriptionUsage{.fiveHour = wireUsageWindowOf(usage->fiveHour),
                                 .sevenDay = wireUsageWindowOf(usage->sevenDay),
                                 .sevenDayOpus = wireUsageWindowOf(usage->sevenDayOpus),
                                 .sevenDaySonnet = wireUsageWindowOf(usage->sevenDaySonnet)};
}

std::vector<WireStatusFeed> AppStore::wireStatusFeeds() const {
    std::vector<WireStatusFeed> wire;
    for (const StatusFeed& feed : statusFeeds()) {
        WireStatusFeed out{.provider = std::string(rawValue(feed.provider)),
                           .providerName = std::string(status_provider::displayName(feed.provider)),
                           .incidents = {}};
        for (const StatusIncident& incident : feed.activeIncidents())
            out.incidents.push_back(WireStatusIncident{.id = incident.id,
                                                       .title = incident.title,
                                                       .url = wireURLOf(incident.url),
                                                       .updatedAt = incident.updatedAt,
                                                       .state = incident.state,
                                                       .isResolved = incident.isResolved,
                                                       .components = incident.components});
        wire.push_back(std::move(out));
    }
    return wire;
}

asio::awaitable<DashboardSnapshot> AppStore::dashboardSnapshot() {
    DashboardSnapshot snapshot;
    snapshot.counts = dashboard();
    // One day per key of either map, ascending; a day missing from one map counts 0 there.
    std::map<Date, ActivityDay> days;
    for (const auto& [day, count] : activityByDay())
        days[day] = ActivityDay{.day = day, .count = count, .tokens = 0};
    for (const auto& [day, tokens] : tokensByDay()) {
        auto [entry, added] = days.try_emplace(day, ActivityDay{.day = day, .count = 0, .tokens = 0});
        entry->second.tokens = tokens;
    }
    for (auto& [day, entry] : days)
        snapshot.activity.push_back(entry);
    for (const Project& project : projects()) {
        WireProject row{.id = project.id,
                        .name = project.name,
                        .defaultBranch = project.defaultBranch.value,
                        .sessionCount = 0,
                        .activeCount = 0,
                        .isMorvaneControlled = ProjectCloner::isControlled(project.rootPath)};
        for (const SessionSummary& summary : summaries()) {
            if (summary.projectID != project.id || summary.archived) continue;
            ++row.sessionCount;
            if (countsAsActiveForPeers(summary.status)) ++row.activeCount;
        }
        snapshot.projects.push_back(std::move(row));
    }
    for (const Todo& todo : todos()) {
        std::optional<std::string> projectName;
        if (todo.projectID)
            if (auto found = projectsByID().find(*todo.projectID); found != projectsByID().end())
                projectName = found->second.name;
        snapshot.todos.push_back(
            WireTodo{.id = todo.id,
                     .text = todo.text,
                     .summary = todo.summary,
                     .projectID = todo.projectID,
                     .projectName = std::move(projectName),
                     .status = todo.status,
                     .dispatchedSessionID = todo.dispatchedSessionID,
                     .triage = todo.triageLevel ? std::optional<std::string>(rawValue(*todo.triageLevel))
                                                : std::nullopt,
                     .updatedAt = todo.updatedAt});
    }
    snapshot.usage = wireUsage();
    snapshot.codexUsage = codexUsage();
    snapshot.statusFeeds = wireStatusFeeds();
    co_return snapshot;
}

} // namespace morvane
