/*
 * Checks how a shell start-up reads its stored settings, builds the engine graph and runs the
 * start-up task in order. The engine tests fill a ShellTestRig first and build it afterwards,
 * because stored settings, projects, chats and to-dos have to be there when the graph comes up.
 * Fakes stand in for the agent tools, the guest surface, the heartbeat and the clock, and note
 * what the store held when they were called. Order is then read from those notes and from the
 * captured start-up log. Work that outlives the task is waited for by pumping the event loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Foundation/StoredDefaults.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/StartupSignposts.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/ShellTestRig.h"
#include "Shell/ProviderAvailability.h"
#include "Shell/StartupTask.h"
#include "Support/ManualClock.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// What readStoredDefaults must give when no key is stored. The cases below start from a fresh copy
// and change only the fields their stored keys should move, so a field that moves by mistake shows
// up as a difference.
StoredDefaults emptyDefaults() {
    StoredDefaults d;
    d.defaultModel = "claude-opus-5";
    d.defaultEffort = "high";
    d.defaultSupervisorModel = "claude-fable-5";
    d.defaultOrchestraWorkerModel = "claude-sonnet-5";
    d.defaultOrchestraMaxConcurrentWorkers = 4;
    d.defaultAuto = false;
    d.defaultAutoShip = false;
    d.summarizeToolCalls = true;
    d.toolSummaryScope = ToolSummaryScope::bashOnly;
    // Both intervals are in seconds, so 86400 is one day. An absent interval means never, which is
    // how a stored 0 reads.
    d.autoArchiveIdleInterval = 86400;
    d.archivedWorktreeCleanupInterval = 86400;
    d.enabledStatusProviders = {StatusProvider::claude, StatusProvider::openai, StatusProvider::xai};
    return d;
}

// Each case stores raw values and edits the baseline into the expected result. An empty edit says
// that the stored value has the wrong type or names no known choice, and must read as if the key
// were absent.
TEST(StoredDefaults, EachKeyReadsItsValueOrItsDefault) {
    struct Case {
        const char* fault;
        std::vector<std::pair<std::string, SettingsStore::Value>> stored;
        // Turns the baseline into this case's expected result; it changes the struct it is given.
        std::function<void(StoredDefaults&)> expect;
    };
    const std::vector<Case> cases = {
        {"empty defaults", {}, [](StoredDefaults&) {}},
        {"an empty text is a value",
         {{"morvane.defaultModel", std::string()}},
         [](StoredDefaults& d) { d.defaultModel = ""; }},
        {"a model stored as a number is no text",
         {{"morvane.defaultModel", std::int64_t(5)}},
         [](StoredDefaults&) {}},
        {"effort and the orchestra's models",
         {{"morvane.defaultEffort", std::string("low")},
          {"morvane.defaultSupervisorModel", std::string("gpt-5.5")},
          {"morvane.defaultOrchestraWorkerModel", std::string("claude-haiku-5")}},
         [](StoredDefaults& d) {
             d.defaultEffort = "low";
             d.defaultSupervisorModel = "gpt-5.5";
             d.defaultOrchestraWorkerModel = "claude-haiku-5";
         }},
        {"no limit on workers",
         {{"morvane.defaultOrchestraMaxConcurrentWorkers", std::int64_t(0)}},
         [](StoredDefaults& d) { d.defaultOrchestraMaxConcurrentWorkers = 0; }},
        {"a worker count stored as text",
         {{"morvane.defaultOrchestraMaxConcurrentWorkers", std::string("8")}},
         [](StoredDefaults&) {}},
        {"auto-approve and auto-ship",
         {{"morvane.defaultAuto", true}, {"morvane.defaultAutoShip", true}},
         [](StoredDefaults& d) { d.defaultAuto = d.defaultAutoShip = true; }},
        {"a Boolean stored as text reads as absent",
         {{"morvane.defaultAuto", std::string("true")}},
         [](StoredDefaults&) {}},
        {"summaries off",
         {{"morvane.summarizeToolCalls", false}},
         [](StoredDefaults& d) { d.summarizeToolCalls = false; }},
        {"summaries stored as text stay on",
         {{"morvane.summarizeToolCalls", std::string("false")}},
         [](StoredDefaults&) {}},
        {"scope all",
         {{"morvane.toolSummaryScope", std::string("all")}},
         [](StoredDefaults& d) { d.toolSummaryScope = ToolSummaryScope::all; }},
        {"scope is exact", {{"morvane.toolSummaryScope", std::string("All")}}, [](StoredDefaults&) {}},
        {"archiving never",
         {{"morvane.autoArchivePolicy", std::int64_t(0)}},
         [](StoredDefaults& d) { d.autoArchiveIdleInterval = std::nullopt; }},
        {"an archive policy that names no case",
         {{"morvane.autoArchivePolicy", std::int64_t(42)}},
         [](StoredDefaults&) {}},
        {"archive after an hour",
         {{"morvane.autoArchivePolicy", std::int64_t(3600)}},
         [](StoredDefaults& d) { d.autoArchiveIdleInterval = 3600; }},
        {"worktrees kept",
         {{"morvane.archivedWorktreeCleanupPolicy", std::int64_t(0)}},
         [](StoredDefaults& d) { d.archivedWorktreeCleanupInterval = std::nullopt; }},
        {"worktrees after a month",
         {{"morvane.archivedWorktreeCleanupPolicy", std::int64_t(2592000)}},
         [](StoredDefaults& d) { d.archivedWorktreeCleanupInterval = 2592000; }},
        {"xai off removes only xai",
         {{"morvane.status.provider.xai.enabled", false}},
         [](StoredDefaults& d) {
             // There is one flag for each provider, so switching one off leaves the other two in
             // the set.
             d.enabledStatusProviders = {StatusProvider::claude, StatusProvider::openai};
         }},
        {"a provider flag that is no Boolean keeps it on",
         {{"morvane.status.provider.claude.enabled", std::string("no")},
          {"morvane.status.provider.openai.enabled", false}},
         [](StoredDefaults& d) {
             // Claude's flag is text, not a Boolean, so it is ignored and claude stays on.
             // Openai's flag is a real false and takes it out, which leaves claude and xai.
             d.enabledStatusProviders = {StatusProvider::claude, StatusProvider::xai};
         }},
    };
    for (const Case& c : cases) {
        // A new store for each case, so that keys from one case cannot reach the next.
        InMemorySettingsStore settings;
        for (const auto& [key, value] : c.stored)
            settings.set(key, value);
        StoredDefaults expected = emptyDefaults();
        c.expect(expected);
        EXPECT_EQ(readStoredDefaults(settings), expected) << c.fault;
        // A value that was rejected must also stay as it was: the worker count stored as the text
        // "8" reads as the default 4, yet the text itself is still in the settings afterwards.
        for (const auto& [key, value] : c.stored)
            EXPECT_EQ(settings.value(key), value) << c.fault << ": reading rewrote " << key;
    }
}

TEST(EngineGraph, TheStoreStartsWithTheStoredDefaultsAndTheWireCatalog) {
    ShellTestRig rig;
    // Set before the build, since the store has to start with these values and not pick them up
    // later. The keys left alone must come out as the defaults checked below.
    rig.settings.set("morvane.defaultAutoShip", true);
    rig.settings.set("morvane.autoArchivePolicy", std::int64_t(0));
    rig.settings.set("morvane.status.provider.xai.enabled", false);
    rig.build();
    AppStore& store = rig.store();
    EXPECT_EQ(store.defaultModel(), "claude-opus-5");
    EXPECT_EQ(store.defaultEffort(), "high");
    EXPECT_EQ(store.defaultSupervisorModel(), "claude-fable-5");
    EXPECT_EQ(store.defaultOrchestraWorkerModel(), "claude-sonnet-5");
    EXPECT_EQ(store.defaultOrchestraMaxConcurrentWorkers(), 4);
    EXPECT_FALSE(store.defaultAuto());
    EXPECT_TRUE(store.defaultAutoShip());
    EXPECT_TRUE(store.summarizeToolCalls());
    EXPECT_EQ(store.toolSummaryScope(), ToolSummaryScope::bashOnly);
    // The stored 0 reads as no interval, while the worktree interval, whose key was not set, keeps
    // its day.
    EXPECT_EQ(store.autoArchiveIdleInterval(), std::nullopt);
    EXPECT_EQ(store.archivedWorktreeCleanupInterval(), 86400.0);
    EXPECT_EQ(store.enabledStatusProviders(), (std::set{StatusProvider::claude, StatusProvider::openai}));
    EXPECT_EQ(store.injectedModelCatalog(), ModelCatalog::wireCatalog());
    ASSERT_TRUE(store.meshIntelligenceProfile());
    EXPECT_EQ(store.meshIntelligenceProfile()->deviceClass, IntelligenceDeviceClass::desktop());
    // Nothing was written back.
    EXPECT_EQ(rig.settings.value("morvane.defaultModel"), std::nullopt);
}

// Without a Secret Service the engine keeps its secrets beside its own data, never in the
// data folder of whoever runs it.
TEST(EngineGraph, WithoutASecretServiceItsSecretsAreKeptInItsSupportFolder) {
    // Declared before the rig, so it is destroyed after it and the rig is taken down with these
    // variables still in place.
    gittest::ScopedEnvironment environment;
    ShellTestRig rig;
    // A socket path inside the rig's own folder where nothing listens, so no Secret Service can be
    // reached, even on a machine that has a session bus.
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (rig.folder.path / "no-bus").string());
    // Differs from the rig's support folder on purpose: if the secrets file followed
    // XDG_DATA_HOME, this path would appear in the description checked below.
    environment.set("XDG_DATA_HOME", (rig.folder.path / "someone-elses-data").string());
    rig.build();
    EXPECT_EQ(rig.graph->secretsDescription(),
              "Secrets: file at " + (rig.support() / "Secrets").string() + " (not encrypted)");
}

TEST(EngineGraph, AChangedHousekeepingPolicyReachesTheStoreWhileItRuns) {
    ShellTestRig rig;
    rig.build();
    AppStore& store = rig.store();
    ASSERT_EQ(store.autoArchiveIdleInterval(), 86400.0);
    ASSERT_EQ(store.archivedWorktreeCleanupInterval(), 86400.0);
    // The change goes through the graph's own defaults object and not through the raw settings,
    // after the store has already started with one day for both policies.
    rig.graph->defaults().set("morvane.autoArchivePolicy", std::int64_t(604800));
    rig.graph->defaults().set("morvane.archivedWorktreeCleanupPolicy", std::int64_t(0));
    // Waits on the key that was changed last. The result is not checked here, because a change
    // that does not arrive fails the expectations that follow.
    testing::processEventsUntil([&] { return !store.archivedWorktreeCleanupInterval(); });
    EXPECT_EQ(store.autoArchiveIdleInterval(), 604800.0);
    EXPECT_EQ(store.archivedWorktreeCleanupInterval(), std::nullopt) << "never turns the sweep off";
}

// Agent tools as a probe would find them, each probe recorded with what the store held then.
class FakeProviders final : public ProviderAvailability {
public:
    // The store is optional. Without one the probe is still counted, but the three sizes stay at 0
    // and say nothing about loading.
    explicit FakeProviders(std::vector<ProviderStatus> statuses, AppStore* store = nullptr)
        : statuses_(std::move(statuses)), store_(store) {}
    // The body runs when the coroutine is awaited, not when it is created, so the sizes are those
    // of the moment the probe really starts. The statuses are copied out, and a second probe would
    // give the same answer.
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override {
        ++probes;
        if (store_) {
            projectsAtProbe = store_->projects().size();
            chatsAtProbe = store_->summaries().size();
            todosAtProbe = store_->todoList().todos().size();
        }
        co_return statuses_;
    }
    int probes = 0;
    std::size_t projectsAtProbe = 0, chatsAtProbe = 0, todosAtProbe = 0;

private:
    std::vector<ProviderStatus> statuses_;
    // Not owned and may be null; the store must live as long as probes can run.
    AppStore* store_;
};

// Uses the backend's raw value for both text fields, since the cases vary only whether the tool is
// installed and signed in.
ProviderStatus tool(BackendID backend, bool installed, bool authenticated) {
    return {backend, std::string(rawValue(backend)), std::string(rawValue(backend)), installed,
            authenticated};
}

// A tool counts as connected only when it is both installed and signed in. Model and effort are
// written as a pair: a difference in either one writes both keys.
TEST(ReconcileDefaultModel, WritesBothKeysOrNothing) {
    struct Case {
        const char* fault;
        std::vector<ProviderStatus> tools;
        std::optional<std::string> storeEffort; // the store's effort before, when not the stored default
        // The model, then the effort, expected in the settings and in the store; absent when
        // nothing may be written.
        std::optional<std::pair<std::string, std::string>> written;
    };
    const std::vector<Case> cases = {
        {"nothing connected keeps the stored default", {}, std::nullopt, std::nullopt},
        {"only codex signed in: its fallback row",
         {tool(BackendID::claudeCode, true, false), tool(BackendID::codex, true, true)},
         std::nullopt,
         std::pair<std::string, std::string>{"gpt-5.5", "medium"}},
        {"installed but not signed in is not connected",
         {tool(BackendID::codex, true, false)},
         std::nullopt,
         std::nullopt},
        {"signed in but not installed is not connected",
         {tool(BackendID::codex, false, true)},
         std::nullopt,
         std::nullopt},
        {"the model equal but not the effort: both written",
         {},
         std::string("low"),
         std::pair<std::string, std::string>{"claude-opus-5", "high"}},
    };
    for (const Case& c : cases) {
        ShellTestRig rig;
        rig.build();
        std::shared_ptr<AppStore> store = rig.sharedStore();
        // Sets the store apart from the settings. In the last case the store holds claude-opus-5
        // with "low" while the defaults say "high", so the effort alone differs and both keys are
        // still written.
        if (c.storeEffort) store->setDefaultEffort(*c.storeEffort);
        UserDefaults defaults(rig.settings);
        // Created before the run so that it sees each write. The count tells a write of an
        // unchanged value from no write at all, which the settings alone could not show.
        QSignalSpy writes(&defaults, &UserDefaults::changed);
        FakeProviders providers(c.tools);
        rig.run(reconcileDefaultModel(store, defaults, providers));
        EXPECT_EQ(providers.probes, 1) << c.fault;
        // The missing key matters as well as the silent signal: the default model must remain a
        // default and not become a stored choice.
        if (!c.written) {
            EXPECT_EQ(writes.count(), 0) << c.fault;
            EXPECT_EQ(rig.settings.value("morvane.defaultModel"), std::nullopt) << c.fault;
            continue;
        }
        EXPECT_EQ(writes.count(), 2) << c.fault;
        EXPECT_EQ(rig.settings.stringValue("morvane.defaultModel"), c.written->first) << c.fault;
        EXPECT_EQ(rig.settings.stringValue("morvane.defaultEffort"), c.written->second) << c.fault;
        EXPECT_EQ(store->defaultModel(), c.written->first) << c.fault;
        EXPECT_EQ(store->defaultEffort(), c.written->second) << c.fault;
    }
}

// Keeps the start-up records in the order they were logged and cuts each message at its first "
// (", so that a varying detail in brackets does not spoil the comparison. A message without one is
// kept whole, because substr takes npos as the rest of the text.
std::vector<std::string> startupLines(const CapturedLog& log) {
    std::vector<std::string> lines;
    for (const LogRecord& record : log.records())
        if (record.category == LogCategory::startup)
            lines.push_back(record.message.substr(0, record.message.find(" (")));
    return lines;
}

// The host of guest displays, noting whether anything had loaded when it was installed.
class RecordingSurface final : public GuestSurfaceInstaller {
public:
    RecordingSurface(AppStore* store, std::vector<std::string>* steps) : store_(store), steps_(steps) {}
    // Reports "before loading" only when projects and chats are both empty, so either of them
    // having loaded is enough to change the note.
    boost::asio::awaitable<void> installSurfaceHost() override {
        steps_->push_back(
            std::string("guest surface ") +
            (store_->projects().empty() && store_->summaries().empty() ? "before loading" : "after loading"));
        co_return;
    }

private:
    AppStore* store_;
    std::vector<std::string>* steps_;
};

// The start-up's polling stays off the network: no status feed is asked for, and the usage
// goes to a loopback port nothing listens on.
void keepPollingLocal(ShellTestRig& rig) {
    // These must be real Booleans. Text such as "false" would be read as absent and leave the
    // provider switched on.
    for (const char* provider : {"claude", "openai", "xai"})
        rig.settings.set("morvane.status.provider." + std::string(provider) + ".enabled", false);
    rig.settings.set(std::string(SubscriptionUsageFetcher::settingsKey),
                     std::string("http://127.0.0.1:1/usage"));
}

TEST(StartupTask, LoadsInOrderBeforeAskingForTheAgentToolsAndThenStartsTheMaintenance) {
    for (const bool smartSleep : {false, true}) {
        ShellTestRig rig;
        const Project project = rig.storeProject("project-1", "parser");
        rig.storeChat("chat-1", project, "Why the parser test fails",
                      testing::finishedTurn(SessionID("chat-1")));
        // With Smart Sleep off the key is left unset rather than stored as false, so this pass
        // also covers the default.
        if (smartSleep) rig.settings.set("morvane.power.blockSleep", true);
        keepPollingLocal(rig);
        rig.build();
        std::shared_ptr<AppStore> store = rig.sharedStore();
        UserDefaults defaults(rig.settings);

        // Shared by the sleep callback and the surface, so a single list shows both that each ran
        // once and which came first.
        std::vector<std::string> steps;
        auto providers = std::make_shared<FakeProviders>(std::vector<ProviderStatus>{}, store.get());
        StartupServices services;
        services.providers = providers;
        services.setSleepPrevention = [&](bool on) {
            steps.push_back(std::string("sleep prevention ") + (on ? "on" : "off") +
                            (store->projects().empty() ? " before loading" : " after loading"));
        };
        auto surface = std::make_shared<RecordingSurface>(store.get(), &steps);
        services.guestSurface = surface;
        // Capturing begins before the phase and the task, so that none of their lines is missed.
        CapturedLog log;
        // The test only begins this phase. Its end line, looked for below, has to come from the
        // start-up task.
        StartupSignposts::begin(StartupSignposts::Phase::launchToFirstFrame);
        rig.run(runStartupTask(store, defaults, services));
        // The task may return before its deferred maintenance is done, so the log is polled until
        // the closing line appears.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            const auto lines = startupLines(log);
            return std::find(lines.begin(), lines.end(), "DeferredMaintenance end") != lines.end();
        })) << "the deferred maintenance did not run";

        // Both steps are expected before any project or chat is in the store, with the sleep
        // setting applied first, whether it is on or off.
        EXPECT_EQ(steps, (std::vector<std::string>{std::string("sleep prevention ") +
                                                       (smartSleep ? "on" : "off") + " before loading",
                                                   "guest surface before loading"}));
        EXPECT_EQ(providers->probes, 1);
        EXPECT_EQ(providers->projectsAtProbe, 1u) << "the tools were asked before the projects loaded";
        EXPECT_EQ(providers->chatsAtProbe, 1u) << "the tools were asked before the chats loaded";
        const std::vector<std::string> lines = startupLines(log);
        // The position of a line in the log, or the number of lines when it is absent.
        auto at = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        // An absent line has the largest position, so it could pass as the right-hand side of a
        // comparison. Requiring this last line to be present closes that gap: each line compared
        // below must come before one already known to be there.
        ASSERT_LT(at("DeferredMaintenance begin"), std::ptrdiff_t(lines.size()));
        EXPECT_LT(at("LaunchToFirstFrame end"), at("Hydration begin"));
        EXPECT_LT(at("Hydration begin"), at("Hydration end"));
        EXPECT_LT(at("Hydration end"), at("DeferredMaintenance begin"));
        EXPECT_EQ(store->summaries().size(), 1u);
    }
}

// One stored to-do for the start-up task to read, and polling left local, before the rig builds.
void storeOneTodoAndKeepPollingLocal(ShellTestRig& rig) {
    Todo todo;
    todo.id = TodoID("todo-1");
    todo.text = "Look at the flaky parser test";
    // SQLite creates a missing database file but not the folder it belongs in.
    std::filesystem::create_directories(rig.support());
    // The opened store is a temporary, let go at the end of this statement, so the test does not
    // hold it when the rig builds.
    SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveTodo(todo);
    keepPollingLocal(rig);
}

// The activity feed, the to-dos and the agent tools' probe are children of one step: the probe
// is asked while the to-dos are still being read, and the step ends with all three done.
TEST(StartupTask, AsksForTheAgentToolsWithoutWaitingForTheToDos) {
    ShellTestRig rig;
    rig.storeProject("project-1", "parser");
    storeOneTodoAndKeepPollingLocal(rig);
    rig.build();
    std::shared_ptr<AppStore> store = rig.sharedStore();
    UserDefaults defaults(rig.settings);
    auto providers = std::make_shared<FakeProviders>(std::vector<ProviderStatus>{}, store.get());
    // Only the providers are given; the task has to run with the other services left at their
    // defaults.
    StartupServices services;
    services.providers = providers;
    rig.run(runStartupTask(store, defaults, services));

    EXPECT_EQ(providers->probes, 1);
    EXPECT_EQ(providers->projectsAtProbe, 1u);
    // Read together with the last check: 0 to-dos at the probe and 1 after the run show that the
    // read finished after the probe was asked, but before the task ended.
    EXPECT_EQ(providers->todosAtProbe, 0u) << "the probe waited for the to-dos";
    EXPECT_EQ(store->todoList().todos().size(), 1u);
}

// Agent tools whose probe answers only once `answer` is set.
class HeldProbe final : public ProviderAvailability {
public:
    // Counted before it suspends, so a test can see that the probe has begun while its answer is
    // still held back.
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override {
        ++probes;
        co_await answer->wait();
        co_return std::vector<ProviderStatus>{};
    }
    std::shared_ptr<OneShotEvent> answer = std::make_shared<OneShotEvent>();
    int probes = 0;
};

// The window hears that the first screen's loads are in while the probe is still under way, and
// only then: the chats and the to-dos are there when it does.
TEST(StartupTask, TellsTheFirstScreenIsLoadedWithoutWaitingForTheProbe) {
    ShellTestRig rig;
    const Project project = rig.storeProject("project-1", "parser");
    rig.storeChat("chat-1", project, "Why the parser test fails", testing::finishedTurn(SessionID("chat-1")));
    storeOneTodoAndKeepPollingLocal(rig);
    rig.build();
    std::shared_ptr<AppStore> store = rig.sharedStore();
    UserDefaults defaults(rig.settings);
    auto providers = std::make_shared<HeldProbe>();
    StartupServices services;
    services.providers = providers;
    int told = 0;
    std::size_t chatsWhenTold = 0, todosWhenTold = 0;
    // The sizes are taken inside the callback, since looking at the store later could not show
    // what was loaded at the moment of telling.
    services.firstScreenLoaded = [&] {
        ++told;
        chatsWhenTold = store->summaries().size();
        todosWhenTold = store->todoList().todos().size();
    };
    bool finished = false;
    // Spawned instead of run to its end, because the task cannot end until the answer is set
    // further down. The handler ignores the exception, so `finished` means ended, whether by
    // return or by throw.
    boost::asio::co_spawn(store->mainExecutor()->asioExecutor(), runStartupTask(store, defaults, services),
                          [&](std::exception_ptr) { finished = true; });
    ASSERT_TRUE(testing::processEventsUntil([&] { return told == 1; })) << "the first screen was never told";
    EXPECT_EQ(providers->probes, 1);
    EXPECT_FALSE(finished) << "the task ended before its probe answered";
    EXPECT_EQ(chatsWhenTold, 1u);
    EXPECT_EQ(todosWhenTold, 1u);
    providers->answer->set();
    ASSERT_TRUE(testing::processEventsUntil([&] { return finished; }))
        << "the task did not end after the probe";
    // Checked again after the task has ended, so that a second call made once the probe answers
    // would be caught.
    EXPECT_EQ(told, 1);
}

// A heartbeat whose post is under way until `answer` is set.
boost::asio::awaitable<void> slowHeartbeat(std::shared_ptr<OneShotEvent> answer, int* started,
                                           bool* finished) {
    // The coroutine's frame holds its own share of `answer` but only plain pointers to the
    // counters, so the caller's variables must outlive it.
    ++*started;
    co_await answer->wait();
    *finished = true;
}

// The heartbeat's post may take its whole time-out: the start-up goes on without it.
TEST(StartupTask, StartsTheInstallHeartbeatWithoutWaitingForIt) {
    ShellTestRig rig;
    keepPollingLocal(rig);
    rig.build();
    std::shared_ptr<AppStore> store = rig.sharedStore();
    UserDefaults defaults(rig.settings);
    int started = 0;
    bool finished = false;
    // The answer to a post still under way.
    auto answer = std::make_shared<OneShotEvent>();
    StartupServices services;
    // A plain lambda that calls the coroutine function. The arguments are copied into the
    // coroutine's own frame, so it does not depend on the lambda once it is suspended.
    services.reportHeartbeat = [&] { return slowHeartbeat(answer, &started, &finished); };
    CapturedLog log;
    rig.run(runStartupTask(store, defaults, services));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        const auto lines = startupLines(log);
        return std::find(lines.begin(), lines.end(), "DeferredMaintenance end") != lines.end();
    })) << "the start-up waited for the heartbeat";
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(finished);
    // Lets the suspended post reach its end while `started` and `finished` still exist; it writes
    // to `finished` when it resumes.
    answer->set();
    EXPECT_TRUE(testing::processEventsUntil([&] { return finished; }));
}

boost::asio::awaitable<void> countCall(int* calls) {
    // Counts when the coroutine is awaited, so a mesh call that was created but not awaited would
    // not show.
    ++*calls;
    co_return;
}

// The hand-driven clock, counting the waits begun on it: a tick has run once the next wait
// began.
class CountingClock final : public MonotonicClock {
public:
    explicit CountingClock(boost::asio::any_io_executor executor) : clock(std::move(executor)) {}
    std::uint64_t nowNanos() const override { return clock.nowNanos(); }
    boost::asio::awaitable<void> sleepUntil(std::uint64_t deadline) override {
        // Raised before suspending. The first wait makes it 1, and each completed tick adds one
        // more by starting the next wait.
        ++waits;
        co_await clock.sleepUntil(deadline);
    }
    testing::ManualClock clock;
    int waits = 0;
};

TEST(StartupTask, TheDarkWakeTickCallsTheMeshOnlyWhileSmartSleepIsOn) {
    // Before the rig: the tick's frame, and with it the last hold on the clock and its timers,
    // goes with the rig, and the timers must still have their context then.
    boost::asio::io_context timers;
    ShellTestRig rig;
    rig.build();
    auto clock = std::make_shared<CountingClock>(timers.get_executor());
    int calls = 0;
    // The mesh call is replaced by the counter, and the tick sleeps on the hand-driven clock, so
    // no real time has to pass.
    startDarkWakeMeshTick(rig.sharedStore(), rig.settings, clock, darkWakeTickNanos,
                          [&calls](AppStore&) { return countCall(&calls); });
    // The first wait must have begun before time is moved, because its deadline is reckoned from
    // the clock's present time.
    ASSERT_TRUE(testing::processEventsUntil([&] { return clock->waits == 1; }));
    std::uint64_t lastDeadline = clock->nowNanos();
    // Time moves on; the tick runs up to its next wait. Without a deadline reached, both
    // loops are drained and the tick has not moved.
    auto wait = [&](std::uint64_t nanos) {
        // Taken before the clock moves, since the advance may wake the tick.
        const int before = clock->waits;
        clock->clock.advance(nanos);
        // Example in ticks: after four full ones the last deadline is 4. Half a tick gives 4.5,
        // short of 5, so the loops are only drained and the answer is false. The next half reaches
        // 5 and the tick is waited for.
        if (clock->clock.nowNanos() < lastDeadline + darkWakeTickNanos) {
            for (int round = 0; round < 20; ++round) {
                // An io_context that has run out of work is stopped, and poll would then do
                // nothing until it is restarted.
                timers.restart();
                timers.poll();
                QCoreApplication::processEvents();
            }
            return clock->waits > before;
        }
        // Moves by one whole tick, not to the present time, so deadlines stay evenly spaced. A
        // call must therefore not advance by more than one tick.
        lastDeadline += darkWakeTickNanos;
        // This pumps Qt's loop, while the predicate polls the timers' context by hand; the tick
        // needs both to move on.
        return testing::processEventsUntil([&] {
            timers.restart();
            timers.poll();
            return clock->waits > before;
        });
    };
    // The waits go on while the setting is off; only the call to the mesh is left out.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(wait(darkWakeTickNanos));
    EXPECT_EQ(calls, 0) << "Smart Sleep is off";
    // Changed while the tick is already waiting, so the setting has to be read at each wake and
    // not once at the start.
    rig.settings.set("morvane.power.blockSleep", true);
    ASSERT_TRUE(wait(darkWakeTickNanos));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(wait(darkWakeTickNanos / 2)) << "half a minute is no tick";
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(wait(darkWakeTickNanos / 2));
    EXPECT_EQ(calls, 2);
    // Switching it off again must stop the calls from the next wake on, though the tick keeps
    // waiting.
    rig.settings.set("morvane.power.blockSleep", false);
    ASSERT_TRUE(wait(darkWakeTickNanos));
    EXPECT_EQ(calls, 2);

    // With the store gone the tick ends at its next wake; it is let reach that end here, so that
    // no suspended frame of it is left for a later test's loop to run into.
    rig.tearDown();
    // Brings the clock to the deadline of the wait still under way, so the tick wakes and finds
    // its store gone.
    clock->clock.advance(darkWakeTickNanos);
    const int before = clock->waits;
    // Nothing is expected to happen, so there is no condition to wait for; a fixed number of
    // rounds gives the tick its chance to run to its end.
    for (int round = 0; round < 20; ++round) {
        timers.restart();
        timers.poll();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(clock->waits, before) << "the tick waited again without a store";
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace morvane
