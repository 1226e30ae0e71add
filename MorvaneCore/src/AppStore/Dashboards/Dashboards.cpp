// The home dashboard's totals and per-day series, from the activity cache where it is current
// and from the transcripts where it is not, and the same totals across the connected computers;
// and the outside state kept current for the interface and for paired devices: the Claude
// subscription's usage, the providers' status feeds with the model failover on top of them, and
// the dashboard snapshot that summarises this computer.
//
// The requests run on the engine executor and the stored login is read on the blocking
// executor, so the main thread never waits on the network or the keychain; every state change
// happens back on the main thread.

#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr double pollingUsageMinInterval = 90;
constexpr std::uint64_t pollingUsagePeriodNanos = 120'000'000'000;
constexpr std::uint64_t pollingStatusPeriodNanos = 30'000'000'000;
constexpr double pollingUsageBackoffSeconds = 300;
constexpr double pollingErrorRefreshSpacingSeconds = 20;

// A link no peer could read as a URL would fail the whole dashboard there: it is left out.
std::optional<WireURL> wireURLOf(const std::optional<std::string>& url) {
    if (!url || !WireURL::isValidText(*url)) return std::nullopt;
    return WireURL(*url);
}

// What peers show as a project's active chats: those starting, running or waiting on the user.
bool countsAsActiveForPeers(SessionStatus status) {
    return status == SessionStatus::provisioning || status == SessionStatus::running ||
           status == SessionStatus::awaitingApproval || status == SessionStatus::awaitingInput;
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

struct DashboardsBodies {
    // Plain http is let through because the endpoints are settings that tests point at loopback
    // stand-ins; the client refuses it to any other host.
    static std::shared_ptr<HTTPSClient> http(Dashboards& self) {
        if (!self.providerHTTP_)
            self.providerHTTP_ =
                HTTPSClient::create(self.state_.engineExecutor(), HTTPSClient::Options{
                                                                      .allowLoopbackHTTP = true,
                                                                  });
        return self.providerHTTP_;
    }

    static Date now(const Dashboards& self) { return self.state_.now() ? self.state_.now()() : Date::now(); }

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
    fetchFeeds(Dashboards& self, std::vector<StatusProvider> providers) {
        std::map<StatusProvider, StatusFeed> fetched;
        if (providers.empty()) co_return fetched;
        std::shared_ptr<HTTPSClient> client = http(self);
        auto gathering = std::make_shared<FeedGathering>();
        gathering->feeds.resize(providers.size());
        gathering->remaining = providers.size();
        for (std::size_t i = 0; i < providers.size(); ++i) {
            std::string url = status_provider::feedURL(providers[i], self.state_.userDefaults());
            asio::co_spawn(self.state_.engineExecutor(),
                           fetchFeed(client, providers[i], std::move(url), self.statusFeedTimeout_),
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

    // The broker's fresh token when it gives one, else the stored login's, else that of the
    // CLI's own login (a sign-in made with it in a terminal), which the CLI refreshes itself.
    // Behind a sign-in that waits for the user the broker would answer only when the user is
    // done: the card asks with the stored login instead and leaves the broker's queue.
    static asio::awaitable<std::optional<std::string>> usageToken(Dashboards& self) {
        if (auto broker = self.state_.claudeCredentialBroker()) {
            try {
                auto signInAhead = std::make_shared<OneShotEvent>();
                auto asking = broker->freshAccessToken([signInAhead] { signInAhead->set(); });
                auto raced = co_await (std::move(asking) || signInAhead->wait());
                if (raced.index() == 0)
                    if (std::optional<std::string> fresh = std::get<0>(std::move(raced))) co_return fresh;
            } catch (const std::exception&) {
                logDroppedError(LogCategory::claudeauth, "Could not get a fresh Claude token for the usage");
            }
        }
        std::shared_ptr<Keychain> secrets = self.state_.secrets();
        // A named closure: a closure made inside the awaited expression is destroyed twice by
        // this compiler.
        auto read = [secrets]() -> std::optional<std::string> {
            if (secrets)
                if (std::optional<std::string> stored = SubscriptionUsageFetcher::oauthToken(*secrets))
                    return stored;
            const char* home = std::getenv("HOME");
            const std::optional<std::string> cli =
                ClaudeLoginKeychain::cliLogin(home ? std::filesystem::path(home) : std::filesystem::path());
            return cli ? ClaudeLoginKeychain::accessToken(*cli) : std::nullopt;
        };
        co_return co_await callOn(self.state_.blockingExecutor(), std::move(read));
    }

    static asio::awaitable<void> broadcastDashboard(Dashboards& self) {
        DashboardSnapshot snapshot = co_await self.dashboardSnapshot();
        self.state_.events().broadcast(HostBroadcast::dashboard(std::move(snapshot)));
    }

    // Holds the store weakly and its clock strongly: the clock must outlive the sleep.
    // The dashboards live as long as the store's state, which `weak` holds.
    static asio::awaitable<void> quotaLoop(std::weak_ptr<AppStoreState> weak, Dashboards* self,
                                           std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
        while (!task.isCancelled()) {
            if (auto alive = weak.lock()) co_await self->refreshSubscriptionUsage(pollingUsageMinInterval);
            if (task.isCancelled()) co_return;
            co_await sleepFor(*clock, pollingUsagePeriodNanos);
        }
    }

    static asio::awaitable<void> statusLoop(std::weak_ptr<AppStoreState> weak, Dashboards* self,
                                            std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
        while (!task.isCancelled()) {
            if (auto alive = weak.lock()) co_await self->refreshStatusFeeds();
            if (task.isCancelled()) co_return;
            co_await sleepFor(*clock, pollingStatusPeriodNanos);
        }
    }

    static asio::awaitable<void> refreshFeedsOnce(std::weak_ptr<AppStoreState> weak, Dashboards* self) {
        if (auto alive = weak.lock()) co_await self->refreshStatusFeeds();
    }
};

Dashboards::Dashboards(AppStoreState& state, const TodoList& todoList)
    : state_(state), todoList_(todoList), table_(state.mainExecutor()) {}

Dashboards::~Dashboards() = default;

void Dashboards::startQuotaPolling() {
    if (table_.quotaPollTask()) return;
    table_.setQuotaPollTask(state_.startMainTask(
        [weak = state_.weakState(), self = this, clock = state_.sharedMonotonicClock()](TaskHandle task) {
            return DashboardsBodies::quotaLoop(weak, self, clock, std::move(task));
        }));
}

void Dashboards::startStatusPolling() {
    if (table_.statusPollTask()) return;
    table_.setStatusPollTask(state_.startMainTask(
        [weak = state_.weakState(), self = this, clock = state_.sharedMonotonicClock()](TaskHandle task) {
            return DashboardsBodies::statusLoop(weak, self, clock, std::move(task));
        }));
}

asio::awaitable<void> Dashboards::refreshSubscriptionUsage(double minInterval) {
    using Bodies = DashboardsBodies;
    const Date now = Bodies::now(*this);
    if (table_.usageBackoffUntil() && *table_.usageBackoffUntil() > now) co_return;
    if (table_.lastUsageFetchAt() && now.secondsSince(*table_.lastUsageFetchAt()) < minInterval) co_return;
    // Stamped before the fetch, so that a refresh arriving meanwhile, and a failure, count too.
    table_.setLastUsageFetchAt(now);
    const std::optional<SubscriptionUsage> previous = table_.subscriptionUsage();
    SubscriptionUsage usage;
    try {
        std::optional<std::string> token = co_await Bodies::usageToken(*this);
        if (!token) throw SubscriptionUsageError::noToken();
        std::shared_ptr<HTTPSClient> client = Bodies::http(*this);
        std::string endpoint = SubscriptionUsageFetcher::endpoint(state_.userDefaults());
        auto fetch =
            SubscriptionUsageFetcher::fetch(*client, std::move(endpoint), std::move(*token), usageTimeout_);
        usage = co_await runOn(state_.engineExecutor(), std::move(fetch));
    } catch (const SubscriptionUsageError& error) {
        if (error.kind() == SubscriptionUsageError::Kind::http && error.status() == 429)
            table_.setUsageBackoffUntil(now.addingSeconds(pollingUsageBackoffSeconds));
        co_return;
    } catch (const std::exception&) {
        // Silent by design: the last usage stays, and the 90 s spacing holds.
        co_return;
    }
    table_.setSubscriptionUsage(usage);
    table_.setUsageBackoffUntil(std::nullopt);
    if (previous != std::optional<SubscriptionUsage>(usage)) co_await Bodies::broadcastDashboard(*this);
}

asio::awaitable<void> Dashboards::refreshStatusFeeds() {
    using Bodies = DashboardsBodies;
    std::vector<StatusProvider> polled;
    for (StatusProvider provider : allCases<StatusProvider>())
        if (state_.enabledStatusProviders().contains(provider)) polled.push_back(provider);
    const std::map<StatusProvider, StatusFeed> fetched =
        co_await Bodies::fetchFeeds(*this, std::move(polled));
    const std::vector<StatusFeed> before = table_.statusFeeds();
    std::vector<StatusFeed> merged =
        feedsMergedInProviderOrder(state_.enabledStatusProviders(), fetched, before);
    const bool changed = merged != before;
    table_.setStatusFeeds(std::move(merged));
    revertModelFailoverIfRecovered();
    if (changed) co_await Bodies::broadcastDashboard(*this);
}

asio::awaitable<void> Dashboards::refreshStatusFeedOnError(StatusProvider provider) {
    using Bodies = DashboardsBodies;
    if (!table_.statusPollTask() || !state_.enabledStatusProviders().contains(provider)) co_return;
    const Date now = Bodies::now(*this);
    if (auto last = table_.lastErrorStatusRefresh().find(provider);
        last != table_.lastErrorStatusRefresh().end() &&
        now.secondsSince(last->second) < pollingErrorRefreshSpacingSeconds)
        co_return;
    table_.modifyLastErrorStatusRefresh([&](auto& times) { times[provider] = now; });
    std::vector<StatusProvider> only(1, provider);
    const std::map<StatusProvider, StatusFeed> fetched = co_await Bodies::fetchFeeds(*this, std::move(only));
    if (fetched.empty()) co_return;
    table_.setStatusFeeds(
        feedsMergedInProviderOrder(state_.enabledStatusProviders(), fetched, table_.statusFeeds()));
    revertModelFailoverIfRecovered();
}

void Dashboards::enabledStatusProvidersChanged() {
    const std::set<StatusProvider>& enabled = state_.enabledStatusProviders();
    std::vector<StatusFeed> kept;
    std::copy_if(table_.statusFeeds().begin(), table_.statusFeeds().end(), std::back_inserter(kept),
                 [&](const StatusFeed& feed) { return enabled.contains(feed.provider); });
    table_.setStatusFeeds(std::move(kept));
    if (table_.statusPollTask())
        state_.startMainTask([weak = state_.weakState(), self = this](TaskHandle) {
            return DashboardsBodies::refreshFeedsOnce(weak, self);
        });
}

std::optional<StatusFeed> Dashboards::statusFeed(StatusProvider provider) const {
    const std::vector<StatusFeed>& feeds = table_.statusFeeds();
    auto found =
        std::find_if(feeds.begin(), feeds.end(), [&](const StatusFeed& f) { return f.provider == provider; });
    if (found == feeds.end()) return std::nullopt;
    return *found;
}

bool Dashboards::providerHasActiveIncident(StatusProvider provider) const {
    const std::optional<StatusFeed> feed = statusFeed(provider);
    return feed && feed->hasActiveIncident();
}

void Dashboards::engageModelFailover(std::string original, std::string alternative) {
    table_.setModelFailover(ModelFailover{.original = std::move(original), .alternative = alternative});
    state_.setDefaultModel(std::move(alternative));
}

void Dashboards::cancelModelFailover() {
    if (const std::optional<ModelFailover> failover = table_.modelFailover();
        failover && state_.defaultModel() == failover->alternative)
        state_.setDefaultModel(failover->original);
    table_.setModelFailover(std::nullopt);
}

void Dashboards::revertModelFailoverIfRecovered() {
    const std::optional<ModelFailover>& failover = table_.modelFailover();
    if (!failover) return;
    const std::optional<StatusProvider> provider = status_provider::forModel(failover->original);
    if (!provider || providerHasActiveIncident(*provider)) return;
    cancelModelFailover();
}

std::optional<WireSubscriptionUsage> Dashboards::wireUsage() const {
    const std::optional<SubscriptionUsage>& usage = table_.subscriptionUsage();
    if (!usage) return std::nullopt;
    return WireSubscriptionUsage{.fiveHour = wireUsageWindowOf(usage->fiveHour),
                                 .sevenDay = wireUsageWindowOf(usage->sevenDay),
                                 .sevenDayOpus = wireUsageWindowOf(usage->sevenDayOpus),
                                 .sevenDaySonnet = wireUsageWindowOf(usage->sevenDaySonnet)};
}

std::vector<WireStatusFeed> Dashboards::wireStatusFeeds() const {
    std::vector<WireStatusFeed> wire;
    for (const StatusFeed& feed : table_.statusFeeds()) {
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

asio::awaitable<DashboardSnapshot> Dashboards::dashboardSnapshot() {
    DashboardSnapshot snapshot;
    snapshot.counts = state_.dashboard();
    // One day per key of either map, ascending; a day missing from one map counts 0 there.
    std::map<Date, ActivityDay> days;
    for (const auto& [day, count] : table_.activityByDay())
        days[day] = ActivityDay{.day = day, .count = count, .tokens = 0};
    for (const auto& [day, tokens] : table_.tokensByDay()) {
        auto [entry, added] = days.try_emplace(day, ActivityDay{.day = day, .count = 0, .tokens = 0});
        entry->second.tokens = tokens;
    }
    for (auto& [day, entry] : days)
        snapshot.activity.push_back(entry);
    for (const Project& project : state_.projects()) {
        WireProject row{.id = project.id,
                        .name = project.name,
                        .defaultBranch = project.defaultBranch.value,
                        .sessionCount = 0,
                        .activeCount = 0,
                        .isMorvaneControlled = ProjectCloner::isControlled(project.rootPath)};
        for (const SessionSummary& summary : state_.summaries()) {
            if (summary.projectID != project.id || summary.archived) continue;
            ++row.sessionCount;
            if (countsAsActiveForPeers(summary.status)) ++row.activeCount;
        }
        snapshot.projects.push_back(std::move(row));
    }
    for (const Todo& todo : todoList_.todos()) {
        std::optional<std::string> projectName;
        if (todo.projectID)
            if (auto found = state_.projectsByID().find(*todo.projectID);
                found != state_.projectsByID().end())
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
    snapshot.codexUsage = state_.codexUsage();
    snapshot.statusFeeds = wireStatusFeeds();
    co_return snapshot;
}

namespace {

// The running sums of one load.
struct DashboardTotals {
    std::int64_t messages = 0;
    std::int64_t tokens = 0;
    std::map<Date, std::int64_t> messagesByDay;
    std::map<Date, std::int64_t> tokensByDay;

    void add(std::int64_t messageCount, const std::map<Date, std::int64_t>& messageDays,
             std::int64_t tokenCount, const std::map<Date, std::int64_t>& tokenDays) {
        messages += messageCount;
        tokens += tokenCount;
        for (const auto& [day, count] : messageDays)
            messagesByDay[day] += count;
        for (const auto& [day, count] : tokenDays)
            tokensByDay[day] += count;
    }
};

// A chat still counts as active until its run finished, was interrupted or failed; one resting
// between turns (idle, awaiting input) is active.
bool countsAsActive(SessionStatus status) {
    return status != SessionStatus::finished && status != SessionStatus::interrupted &&
           status != SessionStatus::error;
}

} // namespace

struct DashboardLoadBodies {
    template <class Read>
    static asio::awaitable<std::invoke_result_t<Read&>> readOrEmpty(Dashboards& self, Read read,
                                                                    std::string_view what) {
        try {
            co_return co_await callOn(self.state_.blockingExecutor(), std::move(read));
        } catch (...) {
            logDroppedError(LogCategory::store, what);
        }
        co_return std::invoke_result_t<Read&>{};
    }

    static void publish(Dashboards& self, std::int64_t projects, std::int64_t chats, std::int64_t active,
                        const DashboardTotals& totals) {
        self.state_.setDashboard(DashboardStats{
            .projects = projects,
            .chats = chats,
            .activeChats = active,
            .messages = totals.messages,
            .activeDays = static_cast<std::int64_t>(totals.messagesByDay.size()),
            .tokens = totals.tokens,
        });
        self.table_.setActivityByDay(totals.messagesByDay);
        self.table_.setTokensByDay(totals.tokensByDay);
    }

    // `storedChats`, when given, is every stored chat as read: it stands for the read of them.
    static asio::awaitable<void> load(Dashboards& self, std::optional<std::vector<Session>> storedChats);
};

asio::awaitable<void> Dashboards::loadDashboard() {
    if (totalsHeldForStartupLoad_) co_return;
    co_await DashboardLoadBodies::load(*this, std::nullopt);
}

void Dashboards::holdTotalsForStartupLoad() {
    totalsHeldForStartupLoad_ = true;
}

asio::awaitable<void> Dashboards::releaseStartupTotals(std::optional<std::vector<Session>> storedChats) {
    totalsHeldForStartupLoad_ = false;
    co_await DashboardLoadBodies::load(*this, std::move(storedChats));
}

asio::awaitable<void> DashboardLoadBodies::load(Dashboards& self,
                                                std::optional<std::vector<Session>> storedChats) {
    using Bodies = DashboardLoadBodies;
    const std::weak_ptr<AppStoreState> weak = self.state_.weakState();
    auto db = self.state_.database();
    auto readProjects = [db] { return db->loadProjects(); };
    const std::vector<Project> storedProjects = co_await Bodies::readOrEmpty(
        self, std::move(readProjects), "Could not read the projects for the dashboard");
    std::vector<Session> sessions;
    if (storedChats) {
        sessions = std::move(*storedChats);
    } else {
        auto readSessions = [db] { return db->loadAllSessions(); };
        sessions = co_await Bodies::readOrEmpty(self, std::move(readSessions),
                                                "Could not read the chats for the dashboard");
    }
    auto readCache = [db] { return db->loadActivityCache(); };
    const std::map<SessionID, ActivityCacheEntry> cache = co_await Bodies::readOrEmpty(
        self, std::move(readCache), "Could not read the activity cache for the dashboard");
    auto alive = weak.lock();
    if (!alive) co_return;

    const date::time_zone* zone = self.state_.calendar();
    DashboardTotals totals;
    std::map<SessionID, std::pair<std::uint64_t, std::uint64_t>> versions; // lastSeq, revertEpoch
    std::vector<std::pair<SessionID, std::string>> stale;
    std::int64_t chats = 0, active = 0;
    for (const Session& session : sessions) {
        versions[session.id] = {session.lastSeq, session.revertEpoch};
        if (!session.archived) {
            ++chats;
            if (countsAsActive(session.status)) ++active;
        }
        const auto cached = cache.find(session.id);
        if (cached != cache.end() && cached->second.lastSeq == session.lastSeq &&
            cached->second.revertEpoch == session.revertEpoch) {
            const ActivityCacheEntry& entry = cached->second;
            totals.add(entry.messageCount, entry.activityByDay, entry.tokenCount, entry.tokensByDay);
        } else {
            stale.emplace_back(session.id, session.transcriptPath);
        }
    }
    const auto projectCount = static_cast<std::int64_t>(storedProjects.size());
    Bodies::publish(self, projectCount, chats, active, totals);
    if (stale.empty()) co_return;

    // One reader per stale chat: the blocking pool bounds how many run at once.
    const std::size_t width = stale.size();
    const asio::any_io_executor blocking = self.state_.blockingExecutor();
    alive.reset();
    std::map<SessionID, PreparedSession> prepared =
        co_await prepareSessions(std::move(stale), zone, blocking, width);
    alive = weak.lock();
    if (!alive) co_return;

    std::vector<std::pair<SessionID, ActivityCacheEntry>> entries;
    entries.reserve(prepared.size());
    for (auto& [id, chat] : prepared) {
        // A transcript that could not be read now may be read next time: nothing of it is
        // counted or cached, or its chat would count as empty for good.
        if (chat.readFailed) continue;
        totals.add(chat.messageCount, chat.activityByDay, chat.tokenCount, chat.tokensByDay);
        const auto version = versions.find(id);
        entries.emplace_back(id, ActivityCacheEntry{
                                     .lastSeq = version != versions.end() ? version->second.first : 0,
                                     .revertEpoch = version != versions.end() ? version->second.second : 0,
                                     .messageCount = chat.messageCount,
                                     .activityByDay = std::move(chat.activityByDay),
                                     .tokenCount = chat.tokenCount,
                                     .tokensByDay = std::move(chat.tokensByDay),
                                 });
    }
    if (!entries.empty()) {
        try {
            auto save = [db, entries = std::move(entries)] { db->saveActivityCaches(entries); };
            co_await callOn(blocking, std::move(save));
        } catch (...) {
            // The chats are only read again next time.
            logDroppedError(LogCategory::store, "Could not save the chats' activity counts");
        }
        if (!weak.lock()) co_return;
    }
    Bodies::publish(self, projectCount, chats, active, totals);
}

DashboardStats Dashboards::meshDashboard() const {
    DashboardStats totals = state_.dashboard();
    for (const PeerPresence& peer : state_.meshPeers()) {
        if (!peer.connected || !peer.dashboard) continue;
        const DashboardStats& theirs = peer.dashboard->counts;
        totals.projects += theirs.projects;
        totals.chats += theirs.chats;
        totals.activeChats += theirs.activeChats;
        totals.messages += theirs.messages;
        totals.tokens += theirs.tokens;
        // One day active on two Macs is still one day.
        totals.activeDays = std::max(totals.activeDays, theirs.activeDays);
    }
    return totals;
}

} // namespace morvane
