// The store's project load: its orders and cache filter, the container-service reconciliation
// against the Control folder, the debounced presence publication and the image-update loop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppStoreStartupSupport.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Store/StoreTestSupport.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::ScopedHome;
using testing::StartupHarness;
using testing::TempDir;
namespace settings = ContainerServiceSettings;

// Loads projects from a real SQLite file into a store and checks what the load brings about: the
// sorted lists, the pruned descriptor cache, the container service's lock and setting, and the
// delayed presence publication. The later tests follow the image-update loop, which asks a
// recording engine for its checks. Time is a manual clock counted in nanoseconds, so a delay can
// be tested one nanosecond before and exactly at its end. Tests save rows and settings first, then
// call start() and load(), and read the store back on its main thread.
constexpr std::uint64_t second = 1'000'000'000;

// The creation date is the same for all projects, so it cannot explain an order that a test finds.
// The default root lies outside the test's home and so outside the Control folder.
Project makeProject(std::string id, std::string name, std::string rootPath = "/src/app",
                    std::optional<double> archivedAt = std::nullopt) {
    Project p;
    p.id = ProjectID(std::move(id));
    p.name = std::move(name);
    p.rootPath = std::move(rootPath);
    p.defaultBranch = GitRef("main");
    p.createdAt = Date::fromReferenceSeconds(100);
    if (archivedAt) p.archivedAt = Date::fromReferenceSeconds(*archivedAt);
    return p;
}

std::vector<std::string> idsOf(const std::vector<Project>& projects) {
    std::vector<std::string> ids;
    for (const auto& p : projects)
        ids.push_back(p.id.rawValue());
    return ids;
}

// Stands in for the container engine and notes the clock time of each image check. It answers with
// whatever result holds at that moment, so a test can change the answer between two checks.
class RecordingEngine final : public testing::ContainerEngineStub {
public:
    explicit RecordingEngine(std::shared_ptr<testing::ManualClock> clock) : clock_(std::move(clock)) {}
    asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override {
        // Noted before the failure below, so a check that throws is counted as well.
        checkedAt.push_back(clock_->nowNanos());
        if (failNext) {
            // Cleared before the throw, so one request for a failure spoils one check and the next
            // succeeds.
            failNext = false;
            throw std::runtime_error("registry unreachable");
        }
        co_return result;
    }
    std::vector<std::uint64_t> checkedAt;
    ImageUpdateStatus result = ImageUpdateStatus::updateAvailable();
    bool failNext = false;

private:
    std::shared_ptr<testing::ManualClock> clock_;
};

// The engine is empty until the fixture's start() fills it in, because the engine needs the clock
// of the harness that is built with this manager.
class RecordingContainerManager final : public testing::ContainerManagerStub {
public:
    std::shared_ptr<ContainerEngine> engine() override { return engine_; }
    std::shared_ptr<RecordingEngine> engine_;
};

// A store over a real metadata file, with a recording container manager when asked.
class ProjectLoad : public ::testing::Test {
protected:
    // Can be called again within a test: emplace replaces the old harness with a new store over
    // the same database and settings, which is how the table tests begin each case.
    void start(bool withContainerManager = false) {
        auto arguments = testing::AppStoreHarness::defaultArguments();
        arguments.database = db;
        if (withContainerManager) {
            manager = std::make_shared<RecordingContainerManager>();
            arguments.containerManager = manager;
        }
        h.emplace(std::move(arguments), &defaults);
        // Has to follow emplace, since the clock belongs to the harness. Each start gives the
        // manager a new engine with an empty record.
        if (manager) manager->engine_ = std::make_shared<RecordingEngine>(h->clock);
    }
    // The assertion sits in a void helper, so a failed wait ends load() but not the test that
    // called it.
    void load() { ASSERT_TRUE(h->await(h->store->loadProjects())); }
    // Runs on the store's main thread. The callbacks return by value, so the tests keep copies
    // that a later load does not change.
    template <class F> auto read(F f) { return h->onMainResult(std::move(f)); }
    // Needs a start(true) before it; otherwise there is no manager to ask.
    std::size_t checks() const { return manager->engine_->checkedAt.size(); }
    SettingsStore& settings() { return defaults; }

    // Declared first, so the home is in place before the members below are built and is given back
    // after they are gone. The directory, the path and the database likewise depend on their
    // order.
    ScopedHome home;
    TempDir dir{"morvane-projects"};
    fs::path dbPath = dir.path / "metadata.sqlite";
    std::shared_ptr<SQLiteMetadataStore> db = SQLiteMetadataStore::open(dbPath);
    InMemorySettingsStore defaults;
    std::shared_ptr<RecordingContainerManager> manager;
    // Declared last and so destroyed first, while the database, the manager and the settings it
    // points to still exist.
    std::optional<StartupHarness> h;
};

TEST_F(ProjectLoad, ActiveProjectsByNameInPlainOrderKeepingTheLoadOrderOfEqualNames) {
    // Enough equal names that an unstable sort would reorder them.
    for (int i = 0; i < 30; ++i)
        db->saveProject(makeProject("same-" + std::to_string(i), "Same"));
    db->saveProject(makeProject("alpha", "alpha"));
    db->saveProject(makeProject("zeta", "Zeta"));
    db->saveProject(makeProject("f", "f"));
    // "é" spelled decomposed: its bytes sort before "f", its composed form (U+00E9) after.
    db->saveProject(makeProject("e-acute", "e\xCC\x81"));
    // Archived at 50, so it must be missing from the list of active projects.
    db->saveProject(makeProject("old", "Old", "/src/old", 50));
    start();
    load();

    // The order of the equal names is taken from the database's own load and not assumed to be the
    // order of saving; the store has to keep exactly that.
    std::vector<std::string> loadOrderOfSame;
    for (const auto& p : db->loadProjects())
        if (p.name == "Same") loadOrderOfSame.push_back(p.id.rawValue());
    std::vector<std::string> expected = loadOrderOfSame;
    // Plain order puts Same before Zeta, both capitals before alpha and f, and the accented letter
    // last.
    expected.insert(expected.end(), {"zeta", "alpha", "f", "e-acute"});
    EXPECT_EQ(idsOf(read([](AppStore& s) { return s.projects(); })), expected);
}

TEST_F(ProjectLoad, ArchivedProjectsNewestArchiveFirstAndEveryProjectByID) {
    // Archive times 10, 30 and 20 must give a2, a3, a1, which differs from the order by name.
    db->saveProject(makeProject("a1", "A", "/src/a", 10));
    db->saveProject(makeProject("a2", "B", "/src/b", 30));
    db->saveProject(makeProject("a3", "C", "/src/c", 20));
    db->saveProject(makeProject("live", "Live"));
    start();
    load();

    EXPECT_EQ(idsOf(read([](AppStore& s) { return s.archivedProjects(); })),
              (std::vector<std::string>{"a2", "a3", "a1"}));
    EXPECT_EQ(idsOf(read([](AppStore& s) { return s.projects(); })), (std::vector<std::string>{"live"}));
    const auto byID = read([](AppStore& s) { return s.projectsByID(); });
    // The map by id holds the three archived projects as well as the live one.
    EXPECT_EQ(byID.size(), 4u);
    EXPECT_TRUE(byID.contains(ProjectID("a1")) && byID.contains(ProjectID("live")));
}

TEST_F(ProjectLoad, ReloadDropsDescriptorsOfDeletedProjects) {
    db->saveProject(makeProject("kept", "Kept"));
    db->saveProject(makeProject("gone", "Gone"));
    start();
    load();
    h->onMain([this] {
        h->store->setProjectDescriptorCache(
            {{ProjectID("kept"), ProjectDescriptor{}}, {ProjectID("gone"), ProjectDescriptor{}}});
    });
    // Deleted behind the store's back, so its cache still has both entries until the reload prunes
    // them.
    db->deleteProject(ProjectID("gone"));
    load();

    const auto cache = read([](AppStore& s) { return s.projectDescriptorCache(); });
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains(ProjectID("kept")));
}

TEST_F(ProjectLoad, FailedReadEmptiesEveryProjectCollection) {
    db->saveProject(makeProject("live", "Live"));
    db->saveProject(makeProject("old", "Old", "/src/old", 5));
    start();
    load();
    // The cache is filled so that its emptying after the failed read can be seen.
    h->onMain([this] { h->store->setProjectDescriptorCache({{ProjectID("live"), ProjectDescriptor{}}}); });
    ASSERT_EQ(read([](AppStore& s) { return s.projectsByID().size(); }), 2u);

    // Another process breaks the table; the next read fails.
    ASSERT_EQ(testing::sqliteCLI(dbPath, "ALTER TABLE project RENAME TO project_lost;"), "");
    // Makes sure that the read really fails now; otherwise the empty collections below would prove
    // nothing about a failure.
    ASSERT_THROW(db->loadProjects(), std::exception);
    {
        // Captures the log for the failing reload alone, so the single record must come from it.
        CapturedLog log;
        load();
        EXPECT_EQ(log.records().size(), 1u) << "the failure is logged, not shown";
    }

    EXPECT_TRUE(read([](AppStore& s) { return s.projects().empty(); }));
    EXPECT_TRUE(read([](AppStore& s) { return s.archivedProjects().empty(); }));
    EXPECT_TRUE(read([](AppStore& s) { return s.projectsByID().empty(); }));
    EXPECT_TRUE(read([](AppStore& s) { return s.projectDescriptorCache().empty(); }));
    // The failure must not become an error that the store shows to the user.
    EXPECT_FALSE(read([](AppStore& s) { return s.lastError().has_value(); }));
}

TEST_F(ProjectLoad, ControlProjectsLockTheContainerServiceOn) {
    const fs::path control = home.control();
    home.makeRepository(control / "repo");
    fs::create_directories(home.path() / "links");
    fs::create_symlink(control / "repo", home.path() / "links" / "into-control");
    fs::create_symlink(control, home.path() / "links" / "control-base");
    // A comparison of bare string prefixes would take controlled for part of the Control folder.
    // The direct path and the link to it both check that whole path components count.
    fs::create_directories(home.path() / ".morvane" / "controlled");
    fs::create_symlink(home.path() / ".morvane" / "controlled", home.path() / "links" / "beside");

    struct Case {
        std::string root;
        bool control;
        const char* why;
    };
    const std::vector<Case> cases{
        {(control / "repo").string(), true, "a repository in the Control folder"},
        {control.string(), true, "the Control folder itself"},
        {(home.path() / ".morvane" / "controlled").string(), false, "a sibling that shares the prefix"},
        {(home.path() / "links" / "into-control").string(), true, "a link into the Control folder"},
        {(home.path() / "links" / "beside").string(), false, "a link to the sibling"},
        {(control / "not-cloned-yet").string(), true, "a missing root under the Control folder"},
        // A root that is gone has no links to resolve: it is compared as it was written.
        {(home.path() / "links" / "control-base" / "gone").string(), false, "a missing root behind a link"},
        {"", false, "an empty root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Cleared for each case, so the setting read below comes from this load and not from the
        // case before.
        settings().remove(settings::serviceEnabledKey);
        // The Control folder holds a repository throughout, and on a first launch that alone would
        // turn the service on. With the first launch marked as done, the project's root is what
        // decides.
        settings().set(settings::didCompleteFirstLaunchKey, true);
        // The project is replaced under the same id, so a case has one project and no Control
        // project remains from an earlier one.
        db->deleteProject(ProjectID("p"));
        db->saveProject(makeProject("p", "P", c.root));
        start();
        load();
        EXPECT_EQ(read([](AppStore& s) { return s.guests().containerServiceLockedOn(); }), c.control);
        EXPECT_EQ(settings::serviceEnabled(settings()), c.control);
    }
}

TEST_F(ProjectLoad, RemovingTheLastControlProjectUnlocksButLeavesTheServiceOn) {
    home.makeRepository(home.control() / "repo");
    settings().set(settings::didCompleteFirstLaunchKey, true);
    db->saveProject(makeProject("control", "Control", (home.control() / "repo").string()));
    // A second project stays behind, so the reload after the deletion still has something to load.
    db->saveProject(makeProject("plain", "Plain", (home.path() / "plain").string()));
    start();
    load();
    ASSERT_TRUE(read([](AppStore& s) { return s.guests().containerServiceLockedOn(); }));

    db->deleteProject(ProjectID("control"));
    load();
    // The lock is worked out anew at each load, but the setting it turned on stays: nothing turns
    // the service off again.
    EXPECT_FALSE(read([](AppStore& s) { return s.guests().containerServiceLockedOn(); }));
    EXPECT_TRUE(settings::serviceEnabled(settings()));
}

TEST_F(ProjectLoad, FirstLaunchTurnsTheServiceOnOnlyForRepositoriesLeftInTheControlFolder) {
    struct Case {
        const char* why;
        // Three states matter: no value, a boolean, and a value of another type, which must count
        // as not done.
        std::optional<SettingsStore::Value> firstLaunchStored;
        bool repositoryInControl;
        bool folderWithoutGitInControl;
        bool serviceOnAfter;
    };
    const std::vector<Case> cases{
        {"no Control folder", std::nullopt, false, false, false},
        {"a Control folder without repositories", std::nullopt, false, true, false},
        {"a repository left from before", std::nullopt, true, false, true},
        {"first launch already done", true, true, false, false},
        {"first launch stored as text reads as not done", std::string("yes"), true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Removes the Control folder and both settings, so each case starts as a home without a
        // past.
        fs::remove_all(home.path() / ".morvane");
        settings().remove(settings::serviceEnabledKey);
        settings().remove(settings::didCompleteFirstLaunchKey);
        if (c.firstLaunchStored) settings().set(settings::didCompleteFirstLaunchKey, *c.firstLaunchStored);
        if (c.repositoryInControl) home.makeRepository(home.control() / "left-over");
        if (c.folderWithoutGitInControl) fs::create_directories(home.control() / "plain-folder");
        start();
        load();
        EXPECT_EQ(settings::serviceEnabled(settings()), c.serviceOnAfter);
        // Fails if any value was stored while the service should be off, even a stored false.
        EXPECT_FALSE(settings().value(settings::serviceEnabledKey).has_value() && !c.serviceOnAfter)
            << "the service setting is written only to turn it on";
        // Holds after each case, so a load completes the first launch whether or not it found a
        // repository, and the stored text is replaced by a real boolean.
        EXPECT_EQ(settings().boolValue(settings::didCompleteFirstLaunchKey), std::optional(true));
        // The database has no projects here. The lock follows loaded projects and not repositories
        // found on disk, so the service may be on without being locked.
        EXPECT_FALSE(read([](AppStore& s) { return s.guests().containerServiceLockedOn(); }));
    }
}

TEST_F(ProjectLoad, ABurstOfPresenceRequestsLeavesOneTaskThatRunsTwoSecondsAfterTheLast) {
    start();
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        h->onMain([&] {
            // The handle is taken in the same step as the request, because the next request puts
            // another task in its place.
            h->store->runners().publishRunnerPresence();
            tasks.push_back(*h->store->runners().presencePublishTask());
        });
        // Half a second is shorter than the debounce, so each request arrives while the one before
        // still waits. It also passes once after the last request.
        h->advance(second / 2);
    }
    // The two replaced tasks end at once, without waiting out their debounce.
    EXPECT_TRUE(tasks[0].isCancelled() && tasks[0].isFinished());
    EXPECT_TRUE(tasks[1].isCancelled() && tasks[1].isFinished());
    // One sleeper for three requests: the cancelled tasks have left the clock.
    EXPECT_EQ(h->clock->sleeperCount(), 1u);

    // Half a second has already passed since the last request, so 1.5 seconds less one nanosecond
    // ends just short of the two seconds, and the next nanosecond reaches them.
    h->advance(2 * second - second / 2 - 1);
    EXPECT_FALSE(tasks[2].isFinished());
    h->advance(1);
    EXPECT_TRUE(tasks[2].isFinished());
    EXPECT_FALSE(tasks[2].isCancelled());
    EXPECT_FALSE(tasks[2].error());
}

TEST_F(ProjectLoad, AProjectLoadSchedulesAPresencePublication) {
    start();
    load();
    // No test code asked for a publication; the task must come from the load itself.
    const auto task = read([](AppStore& s) { return s.runners().presencePublishTask(); });
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->isFinished());
    h->advance(2 * second);
    EXPECT_TRUE(task->isFinished());
}

TEST_F(ProjectLoad, PendingTasksDoNotKeepTheStoreAlive) {
    // Without the service the image loop would not start, and there would be no second task to
    // test.
    settings().set(settings::serviceEnabledKey, true);
    start(true);
    h->onMain([this] {
        h->store->runners().publishRunnerPresence();
        h->store->guests().startImageUpdateChecksIfNeeded();
    });
    const auto presence = read([](AppStore& s) { return s.runners().presencePublishTask(); });
    const auto images = read([](AppStore& s) { return s.guests().imageUpdateCheckTask(); });
    ASSERT_TRUE(presence && images);
    std::weak_ptr<AppStore> weak = h->store;
    // Drops the harness's pointer while both tasks still sleep. If either held the store strongly,
    // the weak pointer would not be expired.
    h->onMain([this] { h->store.reset(); });
    EXPECT_TRUE(weak.expired());

    // Twenty seconds cover both the debounce and the delay before the first image check. The tasks
    // wake, find no store and end, so the engine is not asked.
    h->advance(20 * second);
    EXPECT_TRUE(presence->isFinished() && images->isFinished());
    EXPECT_EQ(checks(), 0u);
}

TEST_F(ProjectLoad, ImageChecksRunOnlyWithAManagerTheServiceAndTheSetting) {
    struct Case {
        const char* why;
        bool manager;
        bool serviceOn;
        std::optional<bool> autoCheck;
        bool task;
    };
    // The first case leaves the setting unset, which counts as on; each of the others takes away
    // one condition.
    const std::vector<Case> cases{
        {"everything on, setting unset", true, true, std::nullopt, true},
        {"automatic checks switched off", true, true, false, false},
        {"service off", true, false, std::nullopt, false},
        {"no container manager", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        settings().remove(settings::autoCheckImageUpdatesKey);
        if (c.autoCheck) settings().set(settings::autoCheckImageUpdatesKey, *c.autoCheck);
        settings().set(settings::serviceEnabledKey, c.serviceOn);
        // The pointer outlives a start(), so it is cleared here to keep the last case from finding
        // the manager of an earlier one.
        manager.reset();
        start(c.manager);
        // A task from before is cancelled and, when nothing replaces it, forgotten.
        TaskHandle earlier;
        h->onMain([&] {
            // Planted as if an earlier loop were running. The test keeps its own copy of the
            // handle and sees the cancellation through it.
            h->store->guests().stateForTesting().setImageUpdateCheckTask(earlier);
            h->store->guests().startImageUpdateChecksIfNeeded();
        });
        // Must hold in all four cases: the old task is cancelled even when the conditions for a
        // new one are not met.
        EXPECT_TRUE(earlier.isCancelled());
        EXPECT_EQ(read([](AppStore& s) { return s.guests().imageUpdateCheckTask().has_value(); }), c.task);
    }
}

TEST_F(ProjectLoad, TheFirstImageCheckIsTwentySecondsInThenEverySixHours) {
    settings().set(settings::serviceEnabledKey, true);
    start(true);
    const std::uint64_t started = h->clock->nowNanos();
    h->onMain([this] { h->store->guests().startImageUpdateChecksIfNeeded(); });

    // One nanosecond short of the delay there must be no check; the next one brings it.
    h->advance(20 * second - 1);
    EXPECT_EQ(checks(), 0u);
    h->advance(1);
    ASSERT_EQ(checks(), 1u);
    EXPECT_EQ(read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
              ImageUpdateStatus::updateAvailable());

    // Changed between the two checks, so the status read at the end can only come from the second.
    manager->engine_->result = ImageUpdateStatus::upToDate();
    // 21,600 seconds are the six hours.
    h->advance(21'600 * second - 1);
    EXPECT_EQ(checks(), 1u);
    h->advance(1);
    ASSERT_EQ(checks(), 2u);
    // The period runs from the first check: the second comes 21,620 seconds after the start.
    EXPECT_EQ(manager->engine_->checkedAt,
              (std::vector<std::uint64_t>{started + 20 * second, started + 20 * second + 21'600 * second}));
    EXPECT_EQ(read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
              ImageUpdateStatus::upToDate());
}

TEST_F(ProjectLoad, TheImageLoopSkipsTurnsWhileTheServiceIsOffAndSurvivesAFailedCheck) {
    settings().set(settings::serviceEnabledKey, true);
    start(true);
    h->onMain([this] { h->store->guests().startImageUpdateChecksIfNeeded(); });
    const auto task = read([](AppStore& s) { return s.guests().imageUpdateCheckTask(); });
    manager->engine_->failNext = true;
    {
        CapturedLog log;
        h->advance(20 * second);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].category, LogCategory::store);
    }
    // The failed check counts, since the engine notes the time before it throws.
    ASSERT_EQ(checks(), 1u);
    // A failure leaves the status as it was before any answer.
    EXPECT_EQ(read([](AppStore& s) { return s.guests().imageUpdateStatus(); }), ImageUpdateStatus::idle());

    // Switched off while the loop sleeps. The loop reads the setting when it wakes, so this turn
    // passes without a check and the task stays alive.
    settings().set(settings::serviceEnabledKey, false);
    h->advance(21'600 * second);
    EXPECT_EQ(checks(), 1u);
    EXPECT_FALSE(task->isFinished());

    settings().set(settings::serviceEnabledKey, true);
    // The next full period finds the service on again and the same loop checks, without a new
    // start.
    h->advance(21'600 * second);
    EXPECT_EQ(checks(), 2u);
    EXPECT_EQ(read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
              ImageUpdateStatus::updateAvailable());
}

TEST_F(ProjectLoad, ARestartedImageLoopReplacesTheOldOneWithAFreshDelay) {
    settings().set(settings::serviceEnabledKey, true);
    start(true);
    h->onMain([this] { h->store->guests().startImageUpdateChecksIfNeeded(); });
    const auto first = read([](AppStore& s) { return s.guests().imageUpdateCheckTask(); });
    // Five seconds before the first loop would have made its check.
    h->advance(15 * second);
    h->onMain([this] { h->store->guests().startImageUpdateChecksIfNeeded(); });
    // The trailing underscore keeps the name clear of the constant second, which is still needed
    // below.
    const auto second_ = read([](AppStore& s) { return s.guests().imageUpdateCheckTask(); });
    ASSERT_TRUE(first && second_);
    EXPECT_NE(*first, *second_);
    EXPECT_TRUE(first->isCancelled() && first->isFinished());

    // Just under 35 seconds after the first start. The first loop would have checked at 20, so a
    // count of 0 shows that it is gone and that the new one began its delay afresh.
    h->advance(20 * second - 1);
    EXPECT_EQ(checks(), 0u);
    h->advance(1);
    EXPECT_EQ(checks(), 1u);
}

} // namespace
} // namespace morvane
