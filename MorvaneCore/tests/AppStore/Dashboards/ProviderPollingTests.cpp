// The dashboards built alone over the state and the to-do list below them: the usage and status
// polling against loopback stand-ins of the vendors' endpoints, the model failover on top of the
// feeds, and the dashboard snapshot sent to peers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "DashboardsRig.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "Session/SandboxLoginTestSupport.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "VendorStandIn.h"

namespace morvane {

struct AppStoreProviderPollingTestAccess {
    static void shortenTimeouts(Dashboards& dashboards, std::chrono::milliseconds timeout) {
        dashboards.statusFeedTimeout_ = timeout;
        dashboards.usageTimeout_ = timeout;
    }
    static boost::asio::awaitable<void> refreshStatusFeeds(Dashboards& dashboards) {
        return dashboards.refreshStatusFeeds();
    }
};

namespace {

using Access = AppStoreProviderPollingTestAccess;
using namespace morvane::testing;

class ProviderPolling : public ::testing::Test {
protected:
    // With the broker the application's store has, or without one.
    enum class Broker { none, claude };

    explicit ProviderPolling(Broker withBroker = Broker::none)
        : clock(std::make_shared<ManualClock>(rig.loop.context.get_executor())) {
        keychain = std::make_shared<FileKeychain>(dir.path / "secrets");
        KeychainQuery login = ClaudeLoginKeychain::ownedIdentity();
        const std::string text = R"({"claudeAiOauth": {"accessToken": "usage-token", "refreshToken": "r"}})";
        login.valueData = std::vector<std::uint8_t>(text.begin(), text.end());
        keychain->set(login, "Claude");
        if (withBroker == Broker::claude) {
            host = std::make_unique<ProcessHost>(rig.loop.context.get_executor(), rig.loop.settings);
            const ClaudeOAuth::Clock wallClock = [] { return std::chrono::system_clock::now(); };
            ClaudeOAuth oauth(
                [](HTTPClientRequest) -> boost::asio::awaitable<HTTPClientResponse> {
                    throw std::runtime_error("these cases refresh no login");
                },
                wallClock, ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
            broker = ClaudeCredentialBroker::create(
                rig.loop.context.get_executor(), std::move(oauth),
                std::make_shared<ClaudeLoginKeychain>(
                    std::make_shared<KeychainOwnedAccess>(nullptr, keychain), wallClock, false),
                *host, {});
        }
        InMemorySettingsStore& settings = rig.loop.settings;
        settings.set(status_provider::settingsKey(StatusProvider::claude), vendors.origin("/claude"));
        settings.set(status_provider::settingsKey(StatusProvider::openai), vendors.origin("/openai"));
        settings.set(status_provider::settingsKey(StatusProvider::xai), vendors.origin("/xai"));
        settings.set(SubscriptionUsageFetcher::settingsKey, vendors.origin(usagePath));
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.now = [this] { return now; };
        arguments.monotonicClock = clock;
        arguments.secrets = keychain;
        arguments.claudeCredentialBroker = broker;
        rig.loop.rebuild(std::move(arguments));
        registerDashboardsWithTheirDomains(rig);
        rig.build();
        // What the dashboards send paired devices, as the store's stream to them would carry it.
        rig.state().events().broadcast.subscribe(
            [this](HostBroadcast value) { broadcasts.push_back(std::move(value)); });
    }
    ~ProviderPolling() override {
        onMainSettled([&] {
            if (auto task = dashboardsOf().quotaPollTask()) task->cancel();
            if (auto task = dashboardsOf().statusPollTask()) task->cancel();
        });
        rig.loop.settle();
    }

    Dashboards& dashboardsOf() { return rig.get<Dashboards>(); }
    AppStoreState& state() { return rig.state(); }
    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(rig.loop.context, step);
        rig.loop.settle();
    }
    // The store, which calls the dashboards when the choice of providers changed.
    void chooseStatusProviders(std::set<StatusProvider> providers) {
        onMainSettled([&] {
            state().setEnabledStatusProviders(std::move(providers));
            dashboardsOf().enabledStatusProvidersChanged();
        });
    }

    // Runs the loop, waiting for the network, until `done` holds or the bound passes.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(15'000)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            rig.loop.context.restart();
            rig.loop.context.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    void run(boost::asio::awaitable<void> work) {
        bool finished = false;
        boost::asio::co_spawn(rig.loop.context, std::move(work),
                              [&](std::exception_ptr) { finished = true; });
        ASSERT_TRUE(runUntil([&] { return finished; }));
        rig.loop.settle();
    }
    void refreshFeeds() { run(Access::refreshStatusFeeds(dashboardsOf())); }
    void refreshUsage() { run(dashboardsOf().refreshSubscriptionUsage(90)); }
    int dashboards() const {
        int n = 0;
        for (const HostBroadcast& value : broadcasts)
            if (value.payloadIf<HostBroadcast::Dashboard>()) ++n;
        return n;
    }
    template <class F> auto onMain(F read) { return rig.loop.onMainValue(std::move(read)); }
    std::vector<StatusProvider> feedProviders() {
        return onMain([&] {
            std::vector<StatusProvider> providers;
            for (const StatusFeed& feed : dashboardsOf().statusFeeds())
                providers.push_back(feed.provider);
            return providers;
        });
    }

    VendorStandIn vendors;
    TempDir dir;
    std::shared_ptr<FileKeychain> keychain;
    std::unique_ptr<ProcessHost> host; // the broker's, which outlives the store
    std::shared_ptr<ClaudeCredentialBroker> broker;
    DomainRig rig;
    std::shared_ptr<ManualClock> clock;
    Date now = Date::fromReferenceSeconds(800'000'000);
    std::vector<HostBroadcast> broadcasts;
};

TEST_F(ProviderPolling, AFailedFetchKeepsTheProvidersLastGoodFeed) {
    onMainSettled([&] { Access::shortenTimeouts(dashboardsOf(), std::chrono::milliseconds(300)); });
    vendors.answer(claudeFeed, {200, activeClaude});
    vendors.answer(openaiFeed, {200, "<html>maintenance"});
    vendors.answer(xaiFeed,
                   {.status = 200, .body = feedWith("x1", "[Grok] slow", "Investigating"), .hang = true});
    refreshFeeds();
    EXPECT_EQ(feedProviders(), std::vector<StatusProvider>{StatusProvider::claude})
        << "a malformed feed and a reply slower than the time-out give nothing";
    EXPECT_TRUE(onMain([&] { return dashboardsOf().providerHasActiveIncident(StatusProvider::claude); }));
    EXPECT_EQ(dashboards(), 1);

    refreshFeeds();
    EXPECT_EQ(dashboards(), 1) << "unchanged feeds send no dashboard";

    vendors.answer(claudeFeed, {503, "busy"});
    vendors.answer(openaiFeed, {200, activeOpenAI});
    refreshFeeds();
    EXPECT_EQ(feedProviders(), (std::vector<StatusProvider>{StatusProvider::claude, StatusProvider::openai}));
    EXPECT_TRUE(onMain([&] { return dashboardsOf().providerHasActiveIncident(StatusProvider::claude); }))
        << "the claude feed that failed now is the last good one";
    EXPECT_EQ(dashboards(), 2);
}

TEST_F(ProviderPolling, AnUnreachableFeedIsToldOnceUntilItAnswersAgain) {
    vendors.answer(claudeFeed, {200, activeClaude});
    vendors.answer(openaiFeed, {503, "busy"});
    vendors.answer(xaiFeed, {200, feedWith("x1", "[Grok] slow", "Investigating")});
    CapturedLog log;
    // The level of each status feed line, poll by poll.
    std::size_t seen = 0;
    const auto pollLevels = [&] {
        refreshFeeds();
        std::vector<LogLevel> levels;
        const std::vector<LogRecord> records = log.records();
        for (; seen < records.size(); ++seen)
            if (records[seen].message.find("status feed") != std::string::npos)
                levels.push_back(records[seen].level);
        return levels;
    };
    EXPECT_EQ(pollLevels(), std::vector<LogLevel>{LogLevel::notice}) << "told when it stops answering";
    EXPECT_EQ(pollLevels(), std::vector<LogLevel>{LogLevel::debug}) << "not again on the next poll";
    EXPECT_EQ(pollLevels(), std::vector<LogLevel>{LogLevel::debug});
    vendors.answer(openaiFeed, {200, activeOpenAI});
    EXPECT_EQ(pollLevels(), std::vector<LogLevel>{LogLevel::info}) << "told when it answers again";
    EXPECT_EQ(pollLevels(), std::vector<LogLevel>{}) << "a feed that answers is not told of";
    vendors.answer(openaiFeed, {503, "busy"});
    EXPECT_EQ(pollLevels(), std::vector<LogLevel>{LogLevel::notice}) << "a new outage is told again";
}

TEST_F(ProviderPolling, TheProviderChoiceDropsFeedsAtOnceAndRefetchesWhileTheTimerRuns) {
    vendors.answer(claudeFeed, {200, activeClaude});
    vendors.answer(openaiFeed, {200, activeOpenAI});
    vendors.answer(xaiFeed, {503, ""});
    chooseStatusProviders({StatusProvider::openai});
    EXPECT_EQ(vendors.count(openaiFeed), 0) << "without the timer a new choice fetches nothing";

    onMainSettled([&] { dashboardsOf().startStatusPolling(); });
    ASSERT_TRUE(runUntil([&] { return feedProviders().size() == 1; }));
    EXPECT_EQ(vendors.count(claudeFeed), 0) << "a provider switched off is not polled";

    chooseStatusProviders({StatusProvider::claude, StatusProvider::openai});
    ASSERT_TRUE(runUntil([&] { return feedProviders().size() == 2; })) << "a new choice fetches at once";

    chooseStatusProviders({StatusProvider::claude});
    EXPECT_EQ(onMain([&] { return dashboardsOf().statusFeeds().size(); }), 1u)
        << "a removed provider's feed goes at once";
    EXPECT_FALSE(onMain([&] { return dashboardsOf().statusFeed(StatusProvider::openai).has_value(); }));
}

TEST_F(ProviderPolling, TimersStartOnceAndRefreshAtOnceThenEveryPeriod) {
    vendors.answer(claudeFeed, {200, activeClaude});
    vendors.answer(usagePath, {200, R"({"five_hour": {"utilization": 5}})"});
    onMainSettled([&] {
        dashboardsOf().startStatusPolling();
        dashboardsOf().startQuotaPolling();
    });
    ASSERT_TRUE(runUntil([&] { return vendors.count(claudeFeed) == 1 && vendors.count(usagePath) == 1; }));
    const std::pair<TaskHandle, TaskHandle> tasks =
        onMain([&] { return std::pair(*dashboardsOf().statusPollTask(), *dashboardsOf().quotaPollTask()); });
    onMainSettled([&] {
        dashboardsOf().startStatusPolling();
        dashboardsOf().startQuotaPolling();
    });
    runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(vendors.count(claudeFeed), 1) << "a second start starts nothing";
    EXPECT_TRUE(onMain([&] {
        return *dashboardsOf().statusPollTask() == tasks.first &&
               *dashboardsOf().quotaPollTask() == tasks.second;
    }));

    clock->advance(30'000'000'000);
    ASSERT_TRUE(runUntil([&] { return vendors.count(claudeFeed) == 2; }))
        << "the status timer's period is 30 s";
    EXPECT_EQ(vendors.count(usagePath), 1);
    now = now.addingSeconds(120);
    clock->advance(90'000'000'000);
    ASSERT_TRUE(runUntil([&] { return vendors.count(usagePath) == 2; }))
        << "the usage timer's period is 120 s";
}

TEST_F(ProviderPolling, UsageSpacingBackoffAndBroadcasts) {
    vendors.answer(usagePath, {200, R"({"five_hour": {"utilization": 42}})"});
    refreshUsage();
    EXPECT_EQ(vendors.count(usagePath), 1);
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 42.0);
    EXPECT_EQ(dashboards(), 1);

    now = now.addingSeconds(89);
    refreshUsage();
    EXPECT_EQ(vendors.count(usagePath), 1) << "89 s after the last attempt nothing is fetched";
    now = now.addingSeconds(1);
    refreshUsage();
    EXPECT_EQ(vendors.count(usagePath), 2) << "at 90 s it fetches";
    EXPECT_EQ(dashboards(), 1) << "the same values send no dashboard";

    vendors.answer(usagePath, {429, "slow down"});
    now = now.addingSeconds(90);
    refreshUsage();
    EXPECT_EQ(vendors.count(usagePath), 3);
    vendors.answer(usagePath, {200, R"({"five_hour": {"utilization": 50}})"});
    now = now.addingSeconds(299);
    run(dashboardsOf().refreshSubscriptionUsage(0));
    EXPECT_EQ(vendors.count(usagePath), 3) << "a 429 holds every fetch back for 300 s";
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 42.0);
    now = now.addingSeconds(1);
    run(dashboardsOf().refreshSubscriptionUsage(0));
    EXPECT_EQ(vendors.count(usagePath), 4);
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 50.0);
    EXPECT_FALSE(onMain([&] { return dashboardsOf().usageBackoffUntil().has_value(); }))
        << "a success clears the back-off";
    EXPECT_EQ(dashboards(), 2);

    onMainSettled([&] { Access::shortenTimeouts(dashboardsOf(), std::chrono::milliseconds(300)); });
    vendors.answer(usagePath, {.status = 200, .body = R"({"five_hour": {"utilization": 60}})", .hang = true});
    now = now.addingSeconds(90);
    refreshUsage();
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 50.0)
        << "a reply slower than the time-out keeps the last usage";
    vendors.answer(usagePath, {200, "not json"});
    now = now.addingSeconds(90);
    refreshUsage();
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 50.0)
        << "an unreadable answer keeps the last usage";
    EXPECT_FALSE(onMain([&] { return dashboardsOf().usageBackoffUntil().has_value(); }));
}

// Signed in with the CLI itself in a terminal, the application holding no login: the usage is
// asked for with the CLI's own token, read from its credentials file and left there as it was.
TEST_F(ProviderPolling, WithoutAStoredLoginTheUsageTakesTheCLIsOwn) {
    vendors.answer(usagePath, {200, R"({"five_hour": {"utilization": 17}})"});
    keychain->remove(ClaudeLoginKeychain::ownedIdentity());
    const std::filesystem::path home = dir.path / "home";
    gittest::ScopedEnvironment environment;
    environment.set("HOME", home.string());
    refreshUsage();
    EXPECT_EQ(vendors.count(usagePath), 0) << "no login anywhere, nothing asked";

    std::filesystem::create_directories(home / ".claude");
    const std::string cliLogin =
        R"({"claudeAiOauth":{"accessToken":"cli-token","refreshToken":"cli-refresh",)"
        R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],)"
        R"("subscriptionType":"pro"}})";
    std::ofstream(home / ".claude" / ".credentials.json") << cliLogin;
    now = now.addingSeconds(90);
    refreshUsage();
    EXPECT_EQ(vendors.count(usagePath), 1);
    EXPECT_EQ(vendors.authorization(usagePath), "Bearer cli-token");
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 17.0);
    EXPECT_EQ(gittest::readFile(home / ".claude" / ".credentials.json"), cliLogin);
    EXPECT_FALSE(keychain->copy(ClaudeLoginKeychain::ownedIdentity())) << "the CLI's login is not taken over";
}

class ProviderPollingWithTheBroker : public ProviderPolling {
protected:
    ProviderPollingWithTheBroker() : ProviderPolling(Broker::claude) {}
};

// A sign-in waiting for its user holds the broker for as long as the user takes: the usage is
// asked for with the stored login meanwhile instead of waiting in the broker's queue.
TEST_F(ProviderPollingWithTheBroker, BehindAWaitingSignInTheUsageTakesTheStoredLogin) {
    vendors.answer(usagePath, {200, R"({"five_hour": {"utilization": 23}})"});
    auto release = std::make_shared<OneShotEvent>();
    auto asked = std::make_shared<bool>(false);
    auto signInOver = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        rig.loop.context,
        broker->loginRemotely(std::nullopt,
                              [release, asked](RemoteLoginChallenge challenge) {
                                  return heldCapture(release, asked, std::move(challenge));
                              }),
        [signInOver](std::exception_ptr, ClaudeCredentialBroker::LoginResult) { *signInOver = true; });
    ASSERT_TRUE(runUntil([&] { return *asked; }));

    refreshUsage();
    EXPECT_FALSE(*signInOver) << "the usage was asked for only once the sign-in ended";
    EXPECT_EQ(vendors.count(usagePath), 1);
    EXPECT_EQ(vendors.authorization(usagePath), "Bearer usage-token");
    EXPECT_EQ(onMain([&] { return dashboardsOf().subscriptionUsage()->fiveHour->utilization; }), 23.0);

    release->set();
    ASSERT_TRUE(runUntil([&] { return *signInOver; }));
}

TEST_F(ProviderPolling, ErrorDrivenRefreshesAreSpacedPerProvider) {
    vendors.answer(claudeFeed, {200, activeClaude});
    vendors.answer(openaiFeed, {200, activeOpenAI});
    run(dashboardsOf().refreshStatusFeedOnError(StatusProvider::claude));
    EXPECT_EQ(vendors.count(claudeFeed), 0) << "without the status timer nothing is fetched";

    vendors.answer(xaiFeed, {503, ""});
    onMainSettled([&] { dashboardsOf().startStatusPolling(); });
    ASSERT_TRUE(runUntil([&] { return feedProviders().size() == 2; }));
    const int dashboardsBefore = dashboards();
    vendors.answer(claudeFeed, {200, resolvedClaude});
    run(dashboardsOf().refreshStatusFeedOnError(StatusProvider::claude));
    now = now.addingSeconds(19);
    run(dashboardsOf().refreshStatusFeedOnError(StatusProvider::claude));
    run(dashboardsOf().refreshStatusFeedOnError(StatusProvider::openai));
    EXPECT_EQ(vendors.count(claudeFeed), 2) << "twice within 20 s for one provider fetches once";
    EXPECT_EQ(vendors.count(openaiFeed), 2) << "another provider has its own spacing";
    EXPECT_FALSE(onMain([&] { return dashboardsOf().providerHasActiveIncident(StatusProvider::claude); }));
    EXPECT_EQ(dashboards(), dashboardsBefore) << "an error-driven refresh sends no dashboard";
    now = now.addingSeconds(1);
    run(dashboardsOf().refreshStatusFeedOnError(StatusProvider::claude));
    EXPECT_EQ(vendors.count(claudeFeed), 3);
}

TEST_F(ProviderPolling, FailoverRevertsOnlyWhenTheOriginalProviderRecovers) {
    struct Case {
        const char* fault;
        std::string original;
        std::optional<std::string> claudeFeed; // none: the fetch fails and no claude feed is kept
        std::optional<std::string> userChoice; // the default the user picked meanwhile
        bool failoverStays;
        std::string defaultAfter;
    };
    const std::vector<Case> cases = {
        {"an open incident keeps the failover", "claude-opus-5", activeClaude, std::nullopt, true, "gpt-5.5"},
        {"only resolved incidents count as recovered", "claude-opus-5", resolvedClaude, std::nullopt, false,
         "claude-opus-5"},
        {"no feed at all counts as recovered", "claude-opus-5", std::nullopt, std::nullopt, false,
         "claude-opus-5"},
        {"a model of no provider keeps its failover", "hermes-3", resolvedClaude, std::nullopt, true,
         "gpt-5.5"},
        {"the user's own choice survives the recovery", "claude-opus-5", resolvedClaude, "grok-4", false,
         "grok-4"},
    };
    for (const Case& c : cases) {
        onMainSettled([&] {
            dashboardsOf().stateForTesting().setStatusFeeds({});
            dashboardsOf().engageModelFailover(c.original, "gpt-5.5");
            if (c.userChoice) state().setDefaultModel(*c.userChoice);
        });
        EXPECT_EQ(onMain([&] { return dashboardsOf().modelFailover(); }),
                  (ModelFailover{c.original, "gpt-5.5"}))
            << c.fault;
        if (c.claudeFeed)
            vendors.answer(claudeFeed, {200, *c.claudeFeed});
        else
            vendors.answer(claudeFeed, {503, ""});
        refreshFeeds();
        EXPECT_EQ(onMain([&] { return dashboardsOf().modelFailover().has_value(); }), c.failoverStays)
            << c.fault;
        EXPECT_EQ(onMain([&] { return state().defaultModel(); }), c.defaultAfter) << c.fault;
        onMainSettled([&] { dashboardsOf().cancelModelFailover(); });
    }
}

TEST_F(ProviderPolling, CancellingRestoresTheOriginalUnlessTheUserMovedOn) {
    onMainSettled([&] {
        state().setDefaultModel(std::string("claude-opus-5"));
        dashboardsOf().engageModelFailover("claude-opus-5", "gpt-5.5");
        dashboardsOf().cancelModelFailover();
    });
    EXPECT_EQ(onMain([&] { return state().defaultModel(); }), "claude-opus-5");
    onMainSettled([&] {
        dashboardsOf().engageModelFailover("claude-opus-5", "gpt-5.5");
        state().setDefaultModel(std::string("grok-4"));
        dashboardsOf().cancelModelFailover();
    });
    EXPECT_EQ(onMain([&] { return state().defaultModel(); }), "grok-4");
    EXPECT_FALSE(onMain([&] { return dashboardsOf().modelFailover().has_value(); }));
}

TEST_F(ProviderPolling, WireFeedsCarryOnlyOpenIncidents) {
    const std::string both = R"(<?xml version="1.0"?><feed><entry><id>a</id><title>API down</title>
<updated>2025-03-01T11:00:00Z</updated><content>&lt;strong&gt;Resolved&lt;/strong&gt;</content></entry>
<entry><id>b</id><title>Claude Code slow</title><updated>2025-03-01T10:00:00Z</updated><content>x</content></entry></feed>)";
    vendors.answer(claudeFeed, {200, both});
    vendors.answer(openaiFeed, {200, feedWith("o1", "API errors", "Resolved")});
    vendors.answer(xaiFeed, {503, ""});
    refreshFeeds();
    const std::vector<WireStatusFeed> wire = onMain([&] { return dashboardsOf().wireStatusFeeds(); });
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].provider, "claude");
    EXPECT_EQ(wire[0].providerName, "Claude");
    ASSERT_EQ(wire[0].incidents.size(), 1u);
    EXPECT_EQ(wire[0].incidents[0].id, "b");
    EXPECT_EQ(wire[1].providerName, "OpenAI");
    EXPECT_TRUE(wire[1].incidents.empty()) << "a feed without open incidents is still listed";
}

TEST_F(ProviderPolling, DashboardSnapshotOrdersDaysAndCountsLiveChats) {
    const Date day1 = Date::fromReferenceSeconds(86400 * 10);
    const Date day2 = Date::fromReferenceSeconds(86400 * 11);
    const Date day3 = Date::fromReferenceSeconds(86400 * 12);
    onMainSettled([&] {
        dashboardsOf().stateForTesting().setActivityByDay({{day3, 3}, {day1, 1}});
        dashboardsOf().stateForTesting().setTokensByDay({{day2, 200}, {day3, 300}});
        Project project;
        project.id = ProjectID("p1");
        project.name = "One";
        project.rootPath = "/nonexistent/one";
        project.defaultBranch = GitRef("main");
        state().setProjects({project});
        std::vector<SessionSummary> rows;
        // Peers are told as active the chats starting, running or waiting on the user, one done
        // with its turn among them; one with no turn yet (idle) or one that ended is not.
        struct Row {
            const char* id;
            SessionStatus status;
            bool archived;
            std::optional<TurnDisposition> disposition;
        };
        for (const Row& r :
             std::vector<Row>{{"s1", SessionStatus::running, false, std::nullopt},
                              {"s2", SessionStatus::finished, false, std::nullopt},
                              {"s3", SessionStatus::awaitingInput, true, std::nullopt},
                              {"s4", SessionStatus::awaitingApproval, false, std::nullopt},
                              {"s5", SessionStatus::idle, false, std::nullopt},
                              {"s6", SessionStatus::provisioning, false, std::nullopt},
                              {"s7", SessionStatus::awaitingInput, false, TurnDisposition::completed},
                              {"s8", SessionStatus::interrupted, false, std::nullopt},
                              {"s9", SessionStatus::error, false, std::nullopt}}) {
            const auto& [id, status, archived, disposition] = r;
            Session session;
            session.id = SessionID(id);
            session.projectID = ProjectID("p1");
            session.title = std::string("Chat ") + id;
            session.createdAt = session.updatedAt = Date::fromReferenceSeconds(700000000);
            session.status = status;
            session.lastTurnDisposition = disposition;
            SessionSummary row(session, {});
            row.archived = archived;
            rows.push_back(row);
        }
        state().setSummaries(rows);
        Todo done;
        done.id = TodoID("t1");
        done.text = "Ship it";
        done.status = TodoStatus::done;
        done.projectID = ProjectID("gone");
        done.triageLevel = TriageLevel::high;
        rig.get<TodoList>().stateForTesting().setTodos({done});
    });
    const DashboardSnapshot snapshot = [&] {
        std::optional<DashboardSnapshot> made;
        run([](Dashboards& d, std::optional<DashboardSnapshot>& out) -> boost::asio::awaitable<void> {
            out = co_await d.dashboardSnapshot();
        }(dashboardsOf(), made));
        return *made;
    }();
    ASSERT_EQ(snapshot.activity.size(), 3u);
    EXPECT_EQ(snapshot.activity[0], (ActivityDay{day1, 1, 0}));
    EXPECT_EQ(snapshot.activity[1], (ActivityDay{day2, 0, 200})) << "a day with tokens only is a day";
    EXPECT_EQ(snapshot.activity[2], (ActivityDay{day3, 3, 300}));
    ASSERT_EQ(snapshot.projects.size(), 1u);
    EXPECT_EQ(snapshot.projects[0].sessionCount, 8) << "archived chats are not counted";
    EXPECT_EQ(snapshot.projects[0].activeCount, 4) << "running, approval, provisioning and done";
    EXPECT_EQ(snapshot.projects[0].defaultBranch, "main");
    ASSERT_EQ(snapshot.todos.size(), 1u) << "done to-dos are listed";
    EXPECT_EQ(snapshot.todos[0].triage, "high");
    EXPECT_EQ(snapshot.todos[0].projectName, std::nullopt) << "a project this computer lacks has no name";
    EXPECT_FALSE(snapshot.usage);
}

} // namespace
} // namespace morvane
