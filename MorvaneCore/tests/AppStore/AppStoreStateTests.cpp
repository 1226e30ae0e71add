// The central store's state: the property table, starting values, the write rule,
// observation and main-thread confinement.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <string_view>
#include <thread>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/StoreServices.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;
using Kind = AppStore::PropertyKind;

// The stored properties in declaration order, as the store's description lists them.
constexpr std::array<std::string_view, 119> expectedNames{
    "projects",
    "archivedProjects",
    "summaries",
    "quickTodoPresented",
    "newChatComposerPresented",
    "newChatComposerStartsInBackground",
    "newChatComposerStartsEphemeral",
    "quickTodoProjectID",
    "editingTodoID",
    "dashboard",
    "openSessionID",
    "openHostID",
    "remoteSessionTask",
    "openProjectID",
    "openApprovals",
    "openSession",
    "lastError",
    "lastErrorSessionID",
    "lastErrorIsBenign",
    "pendingConflict",
    "moves",
    "intelligence",
    "chatStatusSoundHook",
    "chatAlarmHook",
    "chatDockBounceHook",
    "namedSessions",
    "autoContinuedWaiting",
    "openDisplayPendingTurnEnd",
    "lastIngestedSeq",
    "defaultModel",
    "defaultEffort",
    "defaultSupervisorModel",
    "defaultOrchestraWorkerModel",
    "defaultOrchestraMaxConcurrentWorkers",
    "defaultAuto",
    "defaultAutoShip",
    "autoArchiveIdleInterval",
    "archivedWorktreeCleanupInterval",
    "summarizeToolCalls",
    "toolSummaryScope",
    "homeDraft",
    "database",
    "worktrees",
    "backendFactory",
    "transcriptsDir",
    "now",
    "containerManager",
    "claudeCredentialBroker",
    "codexCredentialBroker",
    "agentLoginCoordinator",
    "macVMManager",
    "conflictCoordinator",
    "controllers",
    "projectsByID",
    "observers",
    "projectors",
    "ephemeralPersistedSessions",
    "mirrorStore",
    "transcriptSyncCoordinator",
    "transcriptSyncTicker",
    "davevaService",
    "davevaTicker",
    "mergeQueue",
    "lockManager",
    "skerrowTrunk",
    "skerrowGovernor",
    "remoteLockSessions",
    "lockReconcileInterval",
    "shipStatuses",
    "shippedAt",
    "autoshipShippedTTL",
    "latestRateLimit",
    "codexUsage",
    "enabledStatusProviders",
    "syncBroadcastContinuation",
    "meshSelfKind",
    "meshAutoApprovePairing",
    "syncLANBrowser",
    "meshPathMonitor",
    "activityFeed",
    "meshMessageWaiters",
    "runnerPresenceByHost",
    "spanfieldMirrorStore",
    "pendingSpanfieldDispatches",
    "openPendingSpanfield",
    "composerTypingBySession",
    "projectDescriptorCache",
    "chatStartedWaiters",
    "projectCreatedWaiters",
    "queuedMeshDispatchCount",
    "localDeviceFingerprint",
    "peerClient",
    "peerPresenceTask",
    "tailnetAddressTask",
    "meshPeers",
    "meshDiagnostics",
    "tolmEvents",
    "_transferImporter",
    "transferringSessions",
    "maxInterceptorEvents",
    "maxCommandEvents",
    "agentMergeShippedSessions",
    "startupLockReconciliation",
    "startupMaintenance",
    "resolvedStalls",
    "approvalMetaByID",
    "autoArchiveSweepInterval",
    "cloudPeerDisconnectedSince",
    "cloudTombstonePruneTask",
    "runnerCredentialVault",
    "meshIntelligence",
    "delegatesIntelligence",
    "meshIntelligenceProfile",
    "injectedModelCatalog",
    "skerrowIntegration",
    "dashboardService",
    "providerStatusService",
    "spanfieldRebalancer",
    "observationRegistrar",
};

// Builds a row in which only the id, the status and the host vary. Two calls with the same
// arguments therefore give equal rows, which the write rule tests rely on. Without a host ID the
// row stands for a chat of this computer.
SessionSummary stateRow(std::string id, SessionStatus status,
                        std::optional<std::string> hostID = std::nullopt) {
    SessionSummary summary;
    summary.id = SessionID(std::move(id));
    summary.projectID = ProjectID("p");
    summary.title = "chat";
    summary.status = status;
    summary.hostID = std::move(hostID);
    return summary;
}

// Pins the table row by row: numbers run from 1, so row i carries i + 1, and the names follow
// expectedNames. A property added, removed or moved needs the name list, the count and the tallies
// below changed with it.
TEST(AppStoreTable, ListsEveryPropertyInDeclarationOrder) {
    // An ASSERT, because the loop indexes expectedNames up to propertyCount; with a larger count
    // it would read past the end of the array.
    ASSERT_EQ(AppStore::propertyCount, 119u);
    for (std::size_t i = 0; i < AppStore::propertyCount; ++i) {
        EXPECT_EQ(AppStore::properties[i].number, static_cast<int>(i) + 1);
        EXPECT_EQ(AppStore::properties[i].name, expectedNames[i]) << "row " << i + 1;
    }
    std::map<Kind, int> kinds;
    int privates = 0;
    // A kind that is met for the first time starts at 0 in the map, and a private row adds 1
    // through its bool. The four kinds add up to the whole table: 87 + 2 + 4 + 26 = 119.
    for (const auto& p : AppStore::properties) {
        ++kinds[p.kind];
        privates += p.isPrivate;
    }
    EXPECT_EQ(kinds[Kind::observed], 87);
    EXPECT_EQ(kinds[Kind::plain], 2);
    EXPECT_EQ(kinds[Kind::lazy], 4);
    EXPECT_EQ(kinds[Kind::constant], 26);
    EXPECT_EQ(privates, 42);
}

// Kind, privacy and equality are separate columns, and none follows from another. Among the
// constants, maxCommandEvents compares while observationRegistrar always notifies; among the
// observed rows, summaries compares while the hooks always notify.
TEST(AppStoreTable, KindsAndEqualityOfRepresentativeRows) {
    struct Case {
        AppStore::Property property;
        Kind kind;
        bool isPrivate;
        AppStore::PropertyEquality equality;
    };
    using P = AppStore::Property;
    using E = AppStore::PropertyEquality;
    const Case cases[] = {
        {P::summaries, Kind::observed, false, E::compares},
        {P::startupMaintenance, Kind::plain, true, E::compares},
        {P::chatStatusSoundHook, Kind::observed, false, E::alwaysNotifies},
        {P::syncLANBrowser, Kind::observed, true, E::alwaysNotifies},
        {P::chatAlarmHook, Kind::observed, false, E::alwaysNotifies},
        {P::approvalMetaByID, Kind::observed, true, E::alwaysNotifies},
        {P::peerClient, Kind::observed, true, E::alwaysNotifies},
        {P::runnerCredentialVault, Kind::observed, false, E::alwaysNotifies},
        {P::namedSessions, Kind::observed, true, E::compares},
        {P::mirrorStore, Kind::lazy, false, E::alwaysNotifies},
        {P::localDeviceFingerprint, Kind::lazy, true, E::alwaysNotifies},
        {P::maxCommandEvents, Kind::constant, true, E::compares},
        {P::observationRegistrar, Kind::constant, false, E::alwaysNotifies},
    };
    for (const auto& c : cases) {
        // key() turns the enumerator into the index of its row. Each expectation prints the row's
        // name, since a bare mismatch of two enumerators would not tell which case failed.
        const auto& info = AppStore::properties[AppStore::key(c.property)];
        EXPECT_EQ(info.kind, c.kind) << info.name;
        EXPECT_EQ(info.isPrivate, c.isPrivate) << info.name;
        EXPECT_EQ(info.equality, c.equality) << info.name;
    }
    // A row moved to a domain's own table keeps its kind, privacy and equality there.
    using RemoteProperty = RemoteAccessState::Property;
    const auto& host = RemoteAccessState::properties[RemoteAccessState::key(RemoteProperty::syncHost)];
    EXPECT_EQ(host.name, "syncHost");
    EXPECT_EQ(host.kind, StateTable::Kind::observed);
    EXPECT_TRUE(host.isPrivate);
    EXPECT_EQ(host.equality, StateTable::Equality::alwaysNotifies);
    struct MovedCase {
        std::string_view name;
        StateTable::PropertyInfo info;
        StateTable::Kind kind;
        bool isPrivate;
        StateTable::Equality equality;
    };
    using TK = StateTable::Kind;
    using TE = StateTable::Equality;
    // The rows come from three different tables, so each case holds a copy of the row's info
    // instead of an enumerator. The name is checked first: it shows that the key led to the
    // intended row before the other columns are compared.
    const MovedCase moved[] = {
        {"imageUpdateCheckTask",
         GuestsState::properties[GuestsState::key(GuestsState::Property::imageUpdateCheckTask)], TK::plain,
         true, TE::compares},
        {"moveTasks", ProjectsState::properties[ProjectsState::key(ProjectsState::Property::moveTasks)],
         TK::observed, true, TE::alwaysNotifies},
        {"recentDispatches",
         RemoteCommandsState::properties[RemoteCommandsState::key(
             RemoteCommandsState::Property::recentDispatches)],
         TK::observed, false, TE::alwaysNotifies},
    };
    for (const MovedCase& c : moved) {
        EXPECT_EQ(c.info.name, c.name);
        EXPECT_EQ(c.info.kind, c.kind) << c.name;
        EXPECT_EQ(c.info.isPrivate, c.isPrivate) << c.name;
        EXPECT_EQ(c.info.equality, c.equality) << c.name;
    }
}

// Only the transcripts folder is set here; the rest comes from the harness's default arguments.
// The reads run inside onMain because the getters refuse access outside a turn of the loop.
TEST(AppStoreDefaults, FreshStoreHoldsTheStartingValues) {
    AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
    arguments.transcriptsDir = "/data/Morvane/sessions";
    AppStoreHarness h(arguments);
    h.onMain([&] {
        const AppStore& s = *h.store;
        EXPECT_EQ(s.guests().imageUpdateStatus(), ImageUpdateStatus::idle());
        EXPECT_EQ(s.runners().runnerProvisionPhase(), AppStore::RunnerProvisionPhase::idle());
        EXPECT_EQ(s.toolSummaryScope(), ToolSummaryScope::bashOnly);
        EXPECT_TRUE(s.summarizeToolCalls());
        EXPECT_EQ(s.defaultOrchestraMaxConcurrentWorkers(), 4);
        // The buffer starts zeroed and gethostname is given one byte less than its size. The last
        // byte thus stays zero, and a name cut to 255 bytes still ends as a C string.
        char hostName[256] = {};
        ::gethostname(hostName, sizeof hostName - 1);
        EXPECT_EQ(s.remoteAccess().syncHostName(), std::string(hostName))
            << "the system's name for this computer";
        EXPECT_EQ(
            s.enabledStatusProviders(),
            (std::set<StatusProvider>{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai}));
        EXPECT_EQ(s.meshSelfKind(), PeerKind::mac());
        EXPECT_EQ(s.dashboard(), DashboardStats::empty);
        EXPECT_EQ(s.autoshipShippedTTL(), 300.0);
        EXPECT_EQ(s.shipping().skerrowKeepWarmInterval(), std::chrono::seconds(1));
        EXPECT_EQ(s.shipping().skerrowAutoIntegrateDelay(), std::chrono::seconds(3));
        EXPECT_EQ(s.lockReconcileInterval(), std::chrono::seconds(3));
        EXPECT_EQ(s.autoArchiveSweepInterval(), std::chrono::seconds(60));
        EXPECT_EQ(s.maxInterceptorEvents(), 80);
        EXPECT_EQ(s.maxCommandEvents(), 250);
        EXPECT_FALSE(s.autoArchiveIdleInterval());
        EXPECT_FALSE(s.defaultModel());
        EXPECT_EQ(s.openChat().openTranscriptVersion(), 0);
        // These are joined into one condition, so a failure says that some collection was not
        // empty but not which one.
        EXPECT_TRUE(s.summaries().empty() && s.projects().empty() && s.moves().empty() &&
                    s.controllers().empty() && s.meshPeers().empty() && s.fileLocks().lockWaits().empty() &&
                    s.openChat().openTranscript().empty());
        EXPECT_FALSE(s.openSessionID() || s.lastError() || s.remoteAccess().syncHost() ||
                     s.remoteSessionTask());
        EXPECT_FALSE(s.chatStatusSoundHook());
        EXPECT_EQ(s.injectedModelCatalog(), WireModelCatalog::empty());

        // The cast gives null for any other implementation, so this pins the concrete type behind
        // the interface pointer.
        EXPECT_NE(dynamic_cast<const HeuristicIntelligence*>(s.intelligence().get()), nullptr);
        EXPECT_EQ(s.meshDiagnostics()->capacity(), 500);
        EXPECT_EQ(s.meshDiagnostics()->nextSeq(), 1u);
        EXPECT_EQ(s.tolmEvents()->capacity(), 1000);
        EXPECT_EQ(s.tolmEvents()->nextSeq(), 1u);
        EXPECT_EQ(s.meshIntelligence()->perWorkerCap(), 1);
        EXPECT_EQ(s.meshIntelligence()->maxAttempts(), 2);
        EXPECT_EQ(s.meshIntelligence()->defaultDeadline(), 60.0);
        EXPECT_EQ(s.skerrowTrunk()->git().executable, "git");
        // The mirrors live in the store's user defaults.
        s.spanfieldMirrorStore()->upsert({SessionID("s1"), ProjectID("p1"), "runner", std::nullopt, Date()});
        EXPECT_TRUE(h.settings.stringValue(SpanfieldSessionMirrorStore::defaultsKey));
        // An ASSERT inside the lambda leaves the lambda only. That is enough here, as nothing
        // follows the onMain call in the test.
        ASSERT_TRUE(s.mergeQueue() && s.lockManager());
        // The governor runs on the store's clock, not the system's.
        EXPECT_EQ(s.skerrowGovernor()->now(), Date::fromReferenceSeconds(1000));
        EXPECT_EQ(s.transcriptsDir(), std::filesystem::path("/data/Morvane/sessions"));
        // The first call reads the property, the second runs the clock function it holds.
        EXPECT_EQ(s.now()(), Date::fromReferenceSeconds(1000));
    });
}

// Only ISO date text is taken from the setting. A missing value, other text, a number or a flag
// falls back to distantPast, even where the number could be read as seconds.
TEST(AppStoreDefaults, FeedLastSeenAtComesFromSettingsOnlyWhenItIsADate) {
    // The half second is exact in binary, so the equality below holds only if the fraction
    // survives being written as text and parsed again.
    const Date seen = Date::fromUnixSeconds(1714564800.5);
    struct Case {
        const char* name;
        std::optional<SettingsStore::Value> stored;
        Date expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, distantPast},
        {"a date", SettingsStore::Value(seen.iso8601(true)), seen},
        {"text that is no date", SettingsStore::Value(std::string("yesterday")), distantPast},
        {"a number", SettingsStore::Value(1714564800.0), distantPast},
        {"a flag", SettingsStore::Value(true), distantPast},
    };
    // Each case has a harness of its own, so no stored value reaches the next. The setting is
    // written before rebuild(), because the value is taken up when a store is made, not when the
    // setting changes.
    for (const auto& c : cases) {
        AppStoreHarness h;
        if (c.stored) h.settings.set(feedLastSeenAtKey, *c.stored);
        h.rebuild();
        h.onMain([&] { EXPECT_EQ(h.store->openChat().feedLastSeenAt(), c.expected) << c.name; });
    }
    // The bound is 2000 years of 365 days before the reference date, 63,072,000,000 seconds. The
    // leading 60.0 makes the whole product a double; in 32-bit int it would overflow.
    EXPECT_LT(distantPast, Date::fromReferenceSeconds(-60.0 * 60 * 24 * 365 * 2000));
}

// Counts the change actions of one tracking that reads .
struct Probe {
    // Adds up over the life of the probe; a new track() does not set it back to 0.
    int fired = 0;
    // Holds the tracking alive. Resetting it, or replacing it with that of another track(), drops
    // the one before.
    ObservationToken token;
    // Runs `read` at once and registers for the properties it touches. The change action captures
    // `this`, so a probe must stay where it is while its tracking is pending.
    void track(const std::function<void()>& read) {
        token = withObservationTracking(read, [this] { ++fired; });
    }
};

// For a comparable property the setter compares old and new value, and an equal write neither
// notifies nor uses up a pending tracking.
TEST(AppStoreWriteRule, ComparableWritesNotifyOnlyOnARealChange) {
    AppStoreHarness h;
    h.onMain([&] {
        AppStore& s = *h.store;
        s.setSummaries({stateRow("a", SessionStatus::running), stateRow("b", SessionStatus::idle)});

        Probe equalWrite;
        equalWrite.track([&] { (void)s.summaries(); });
        // The rows are built anew, so the comparison is one of contents and not of the same
        // vector.
        s.setSummaries({stateRow("a", SessionStatus::running), stateRow("b", SessionStatus::idle)});
        EXPECT_EQ(equalWrite.fired, 0);

        // A copy, so that the store's own rows stay as they are until the setter compares them
        // with the changed ones.
        auto changed = s.summaries();
        changed[1].title = "renamed";
        s.setSummaries(changed);
        // The tracking set up before the equal write is still the pending one, so a count of 1
        // also shows that the equal write left it in place.
        EXPECT_EQ(equalWrite.fired, 1);
        EXPECT_EQ(s.summaries()[1].title, "renamed");

        // A sheet flag written to the value it has, as a binding does, stays quiet.
        Probe flag;
        flag.track([&] { (void)s.quickTodoPresented(); });
        s.setQuickTodoPresented(false);
        EXPECT_EQ(flag.fired, 0);
        s.setQuickTodoPresented(true);
        EXPECT_EQ(flag.fired, 1);

        // Task handles are equal only when they are the same task.
        TaskHandle task;
        // The handle is stored before the tracking starts, so that the next write of the same
        // handle is an equal one.
        s.openChat().stateForTesting().setReloadTask(task);
        Probe tasks;
        tasks.track([&] { (void)s.openChat().reloadTask(); });
        s.openChat().stateForTesting().setReloadTask(task);
        EXPECT_EQ(tasks.fired, 0);
        // A new handle is a task of its own, so it differs from the stored one although neither
        // has done anything.
        s.openChat().stateForTesting().setReloadTask(TaskHandle());
        EXPECT_EQ(tasks.fired, 1);
    });
}

// Two cases skip the comparison: properties whose row says alwaysNotifies, and changes made in
// place through a modify call, whatever the property's equality is.
TEST(AppStoreWriteRule, IncomparableWritesAndInPlaceChangesAlwaysNotify) {
    AppStoreHarness h;
    h.onMain([&] {
        AppStore& s = *h.store;
        // std::function has no equality between two functions, so the store cannot tell that the
        // same hook is written again below and has to notify.
        std::function<void(ChatStatusSound)> hook = [](ChatStatusSound) {};
        s.setChatStatusSoundHook(hook);
        Probe hooks;
        hooks.track([&] { (void)s.chatStatusSoundHook(); });
        s.setChatStatusSoundHook(hook);
        EXPECT_EQ(hooks.fired, 1);

        Probe service;
        service.track([&] { (void)s.remoteAccess().syncHost(); });
        s.remoteAccess().stateForTesting().setSyncHost(nullptr); // none over none
        EXPECT_EQ(service.fired, 1);

        Probe tuples;
        tuples.track([&] { (void)s.remoteCommands().recentDispatches(); });
        s.remoteCommands().stateForTesting().setRecentDispatches({});
        EXPECT_EQ(tuples.fired, 1);

        // Toggling in place notifies, and so does an in-place change that ends where it began.
        Probe toggles;
        toggles.track([&] { (void)s.quickTodoPresented(); });
        s.modifyQuickTodoPresented([](bool& presented) { presented = !presented; });
        EXPECT_EQ(toggles.fired, 1);
        EXPECT_TRUE(s.quickTodoPresented());
        Probe noOp;
        noOp.track([&] { (void)s.namedSessions(); });
        // namedSessions is a comparing property, and setting it to an equal set would stay quiet.
        // The in-place path notifies even though the callback leaves the set alone.
        s.modifyNamedSessions([](std::set<SessionID>&) {});
        EXPECT_EQ(noOp.fired, 1);
    });
}

// A tracking belongs to the properties read while it was set up. The first change of one of them
// uses it up for the others as well, and it must be set up again to see more.
TEST(AppStoreObservation, TrackingFiresOnceForThePropertiesItRead) {
    AppStoreHarness h;
    h.onMain([&] {
        AppStore& s = *h.store;
        Probe summaries;
        summaries.track([&] { (void)s.summaries(); });
        // One write goes to a domain's table and one to the core table, so neither kind of
        // unrelated write may reach the tracking of summaries.
        s.todoList().stateForTesting().setTodos({Todo{}});
        s.setHomeDraft("draft");
        EXPECT_EQ(summaries.fired, 0) << "fired for a property it did not read";
        s.setSummaries({stateRow("a", SessionStatus::idle)});
        s.setSummaries({stateRow("b", SessionStatus::idle)});
        EXPECT_EQ(summaries.fired, 1) << "a tracking fires once";

        Probe both;
        both.track([&] {
            (void)s.openSessionID();
            (void)s.lastError();
        });
        // Both properties were read and both change, yet the count stays at 1: the first write
        // fired the tracking, and nothing was left for the second.
        s.setLastError(std::string("failed"));
        s.setOpenSessionID(SessionID("x"));
        EXPECT_EQ(both.fired, 1);

        // Plain properties are not observed.
        Probe plain;
        plain.track([&] { (void)s.guests().imageUpdateCheckTask(); });
        s.guests().stateForTesting().setImageUpdateCheckTask(TaskHandle());
        EXPECT_EQ(plain.fired, 0);

        Probe dropped;
        dropped.track([&] { (void)s.projectRegistry().cloning(); });
        // Dropped before the write. The count read afterwards shows that no tracker stays
        // registered for the property either, beyond the action staying silent.
        dropped.token.reset();
        s.projectRegistry().stateForTesting().setCloning(true);
        EXPECT_EQ(dropped.fired, 0) << "a dropped tracking fired";
        EXPECT_EQ(s.projectRegistry().stateForTesting().pendingTrackerCount(
                      ProjectsState::key(ProjectsState::Property::cloning)),
                  0u);
    });
}

// A TrackedReader runs its function once when it is built, hence the first count of 1. A change of
// something it read posts one re-run to the loop, and further writes before that re-run add none.
TEST(AppStoreObservation, TrackedReaderRerunsOncePerLoopTurn) {
    AppStoreHarness h;
    int runs = 0;
    std::unique_ptr<TrackedReader> reader;
    h.onMain([&] {
        reader = std::make_unique<TrackedReader>(h.executor, [&] {
            ++runs;
            (void)h.store->openChat().openTranscriptVersion();
            (void)h.store->summaries();
        });
    });
    EXPECT_EQ(runs, 1);

    h.onMain([&] {
        // Counting starts at 1 because the version starts at 0, so each of the 100 writes is a
        // real change. With the write of summaries, 101 changes to two properties must end in a
        // single re-run.
        for (int i = 1; i <= 100; ++i)
            h.store->openChat().stateForTesting().setOpenTranscriptVersion(i);
        h.store->setSummaries({stateRow("a", SessionStatus::running)});
    });
    EXPECT_EQ(runs, 2) << "writes of one turn re-ran the reader more than once";

    // The re-run tracked again: the next turn's write re-runs it once more.
    h.onMain([&] { h.store->openChat().stateForTesting().setOpenTranscriptVersion(0); });
    EXPECT_EQ(runs, 3);

    // A reader dropped with its re-run already posted does not run again.
    h.onMain([&] {
        // The write posts the re-run and the reset follows in the same turn, so the posted handler
        // finds its reader gone.
        h.store->openChat().stateForTesting().setOpenTranscriptVersion(7);
        reader.reset();
    });
    EXPECT_EQ(runs, 3);
}

// A domain's own table keeps the core table's write rule under a registrar of its own: a reader
// re-runs after a change of what it read, from whichever table, and never for an equal write or
// a write of the other table.
TEST(AppStoreObservation, ReadersOfADomainsOwnTableFollowItsWritesOnly) {
    // The readers belong to two different tables, so the counters show which registrar a write has
    // reached.
    AppStoreHarness h;
    int domainRuns = 0;
    int coreRuns = 0;
    std::unique_ptr<TrackedReader> domainReader;
    std::unique_ptr<TrackedReader> coreReader;
    h.onMain([&] {
        domainReader = std::make_unique<TrackedReader>(h.executor, [&] {
            ++domainRuns;
            (void)h.store->shipping().skerrowPendingByID();
        });
        coreReader = std::make_unique<TrackedReader>(h.executor, [&] {
            ++coreRuns;
            (void)h.store->summaries();
        });
    });
    const ProjectID project("p");
    // The expected runs are running totals, not counts for the step alone. Both readers start at 1
    // from their construction, so the order of the steps matters.
    struct Step {
        const char* name;
        std::function<void(ShippingState&)> write;
        int domainRuns;
        int coreRuns;
    };
    // The domain reader goes 1 to 2 on the new entry, stays at 2 when the same map is written
    // again, goes to 3 on the in-place call that changes nothing, and stays at 3 for the delay.
    // The core reader stays at 1 throughout.
    const Step steps[] = {
        {"a changed value",
         [&](ShippingState& t) {
             t.setSkerrowPendingByID({{project, true}});
         },
         2, 1},
        {"an equal value",
         [&](ShippingState& t) {
             t.setSkerrowPendingByID({{project, true}});
         },
         2, 1},
        {"a change in place", [&](ShippingState& t) { t.modifySkerrowPendingByID([](auto&) {}); }, 3, 1},
        {"a property it did not read", [&](ShippingState& t) { t.setSkerrowAutoIntegrateDelay({}); }, 3, 1},
    };
    for (const Step& step : steps) {
        // Each step has its own onMain, so a re-run it causes is over before the counts are read.
        // Two steps in one turn would merge into one run.
        h.onMain([&] { step.write(h.store->shipping().stateForTesting()); });
        EXPECT_EQ(domainRuns, step.domainRuns) << step.name;
        EXPECT_EQ(coreRuns, step.coreRuns) << step.name;
    }
    h.onMain([&] { h.store->setSummaries({stateRow("a", SessionStatus::running)}); });
    EXPECT_EQ(domainRuns, 3) << "a write of the core table re-ran a reader of the domain's";
    EXPECT_EQ(coreRuns, 2);
    // The readers capture the local counters and the harness by reference, so they are dropped in
    // a turn of the loop while all of these are still alive.
    h.onMain([&] {
        domainReader.reset();
        coreReader.reset();
    });
}

TEST(AppStoreObservation, LocalTurnInFlightCountCountsWorkingLocalChats) {
    struct Case {
        const char* name;
        std::vector<SessionSummary> rows;
        std::int64_t expected;
    };
    // The single-row cases settle that running counts, that awaitingInput does not, and that a
    // running chat of another computer does not. In the last case, 3 of 9 rows count: the running
    // one and two more.
    const Case cases[] = {
        {"no chats", {}, 0},
        {"a local chat running", {stateRow("a", SessionStatus::running)}, 1},
        {"the same chat of another computer", {stateRow("a", SessionStatus::running, "mac-2")}, 0},
        {"a local chat awaiting input", {stateRow("a", SessionStatus::awaitingInput)}, 0},
        {"every state",
         {stateRow("1", SessionStatus::idle), stateRow("2", SessionStatus::provisioning),
          stateRow("3", SessionStatus::running), stateRow("4", SessionStatus::awaitingApproval),
          stateRow("5", SessionStatus::awaitingInput), stateRow("6", SessionStatus::finished),
          stateRow("7", SessionStatus::interrupted), stateRow("8", SessionStatus::error),
          stateRow("9", SessionStatus::awaitingApproval, "mac-2")},
         3},
    };
    AppStoreHarness h;
    h.onMain([&] {
        for (const auto& c : cases) {
            // Replaces the whole list, so one store serves the cases without rows carried over.
            h.store->setSummaries(c.rows);
            EXPECT_EQ(h.store->localTurnInFlightCount(), c.expected) << c.name;
        }
        Probe count;
        count.track([&] { (void)h.store->localTurnInFlightCount(); });
        // The list still holds the rows of the last case, so emptying it is a real change. Were
        // that case an empty one, this write would be equal and the probe would stay at 0.
        h.store->setSummaries({});
        EXPECT_EQ(count.fired, 1) << "reading the count does not observe summaries";
    });
}

// The mirrors folder lies next to the transcripts folder, not inside it. The trailing slash has a
// check of its own because parent_path() of "sessions/" gives "sessions", not the folder above.
TEST(AppStoreLazy, MirrorStoreIsBuiltOnceBesideTheTranscripts) {
    EXPECT_EQ(mirrorsDirectory("/data/Morvane/sessions"), std::filesystem::path("/data/Morvane/mirrors"));
    EXPECT_EQ(mirrorsDirectory("/data/Morvane/sessions/"), std::filesystem::path("/data/Morvane/mirrors"));

    int fingerprints = 0;
    AppStore::LazyBuilders lazy;
    // Counts its own calls, which shows that the builder runs at the first read and that its
    // result is kept: two reads give "AB12" and `fingerprints` ends at 1.
    lazy.localDeviceFingerprint = [&] {
        ++fingerprints;
        return std::string("AB12");
    };
    AppStoreHarness h(AppStoreHarness::defaultArguments(), lazy);
    h.onMain([&] {
        const auto& first = h.store->mirrorStore();
        ASSERT_NE(first, nullptr);
        // Compares pointers, so the second read must return the very object built by the first.
        EXPECT_EQ(h.store->mirrorStore(), first);
        EXPECT_EQ(h.store->localDeviceFingerprint(), "AB12");
        EXPECT_EQ(h.store->localDeviceFingerprint(), "AB12");
        EXPECT_EQ(fingerprints, 1);
        // Nothing wires the Daveva service here: reading it is a fault, not a silent null.
        EXPECT_THROW((void)h.store->davevaService(), std::logic_error);
    });
}

TEST(AppStoreConfinementDeathTest, TouchingTheStoreOffTheMainThreadStopsTheProcess) {
    // The threadsafe style starts the test program again for each death check instead of going on
    // from a bare fork, which is unreliable once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AppStoreHarness h;
    // The statement runs in a child process, so its end leaves this process and `h` intact for the
    // checks that follow. The text is matched against the child's error output and names the
    // property that was touched.
    EXPECT_DEATH(
        {
            std::thread other([&] { (void)h.store->summaries(); });
            other.join();
        },
        "summaries touched off the main thread");
    // Setters are confined like getters; the check is not limited to reads.
    EXPECT_DEATH(
        {
            std::thread other([&] { h.store->setHomeDraft("x"); });
            other.join();
        },
        "homeDraft touched off the main thread");
    // Outside the loop's turn counts as off the main thread too.
    EXPECT_DEATH((void)h.store->database(), "database touched off the main thread");
}

// Copies of a handle share one state, and equality means the same task. A default-made handle is
// already a task of its own, so two of them are never equal.
TEST(AppStoreHandles, TasksAndContinuationsKeepTheirIdentityAndRunOnce) {
    TaskHandle task;
    TaskHandle copy = task;
    EXPECT_EQ(task, copy);
    EXPECT_NE(task, TaskHandle());
    int cancels = 0;
    task.onCancel([&] { ++cancels; });
    // Cancelling through the copy cancels the original too. The second cancel finds the task
    // already cancelled and does not run the hook again, so `cancels` stays at 1.
    copy.cancel();
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_EQ(cancels, 1);
    task.onCancel([&] { ++cancels; }); // late hooks run at once
    EXPECT_EQ(cancels, 2);

    BoolTaskHandle provisioning;
    provisioning.finish(true);
    // The first result stands; a later finish is ignored, so the result stays true.
    provisioning.finish(false);
    EXPECT_EQ(provisioning.result(), true);

    std::vector<bool> answers;
    // resume() reports whether it was the call that woke the waiter. The second one returns false
    // and leaves the callback alone, so `answers` holds one entry.
    Continuation<bool> pairing([&](bool approved) { answers.push_back(approved); });
    EXPECT_TRUE(pairing.resume(true));
    EXPECT_FALSE(pairing.resume(false)) << "a late answer woke the waiter twice";
    EXPECT_EQ(answers, std::vector<bool>{true});
}

} // namespace
} // namespace morvane
