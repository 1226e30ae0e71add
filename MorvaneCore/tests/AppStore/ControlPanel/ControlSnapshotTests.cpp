// The control panel's snapshot and its lock queue, the control panel built alone over the domains
// below it: which chats, guests and containers it lists, in which order, what it prunes, and how
// the lock manager's tables become files and waiters.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../../../src/AppStore/ControlPanel/ControlSnapshotKeeper.h"
#include "../../Session/ScriptedBackend.h"
#include "../ChatRecord.h"
#include "ControlPanelRig.h"
#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/ControlSnapshot.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"

namespace morvane {

// Reads and writes the panel's state directly, with no hop of its own to the main loop. The tests
// therefore call these functions inside onMainSettled or onMainValue, where no panel work runs at
// the same moment.
struct AppStoreControlSnapshotTestAccess {
    static void setGuestCaches(ControlPanel& panel, std::map<std::string, MacVMResourceSample> samples,
                               std::set<std::string> probes) {
        panel.stateForTesting().setMacVMUsageSamples(std::move(samples));
        panel.stateForTesting().setMacVMUsageProbes(std::move(probes));
    }
    static std::map<std::string, MacVMResourceSample> guestSamples(ControlPanel& panel) {
        return panel.macVMUsageSamples();
    }
    static std::set<std::string> guestProbes(ControlPanel& panel) { return panel.macVMUsageProbes(); }
    static std::optional<ContainerResourceSample> controlSample(ControlPanel& panel) {
        return panel.controlUsageSample();
    }
    static void setControlSample(ControlPanel& panel, std::optional<ContainerResourceSample> sample) {
        panel.stateForTesting().setControlUsageSample(std::move(sample));
    }
    // The next snapshot is then built from nothing kept.
    static void forgetKept(ControlPanel& panel) { panel.controlKeeper_.reset(); }
    // Gives the address of the kept chats part as an identity. Two equal results around a poll
    // mean the part was not made again; null means no keeper exists yet or it holds no chats part.
    // The pointer owns nothing, so it is for comparing and not for reading through.
    static const void* keptChats(ControlPanel& panel) {
        const std::shared_ptr<ControlSnapshotKeeper>& kept = panel.controlKeeper_;
        return kept ? kept->chats.get() : nullptr;
    }
    static const void* keptLocks(ControlPanel& panel) {
        const std::shared_ptr<ControlSnapshotKeeper>& kept = panel.controlKeeper_;
        return kept ? kept->locks.get() : nullptr;
    }
    // at() throws std::out_of_range when no controller is installed for the identifier, so a
    // misspelt one ends the test instead of adding an empty entry to the map.
    static std::shared_ptr<SessionController> controller(AppStoreState& state, const std::string& id) {
        return state.controllers().at(SessionID(id));
    }
};

namespace {

using SnapshotAccess = AppStoreControlSnapshotTestAccess;
using testing::DomainTestState;

// Answers the panel from plain fields that a test fills in before it takes a snapshot. An
// untouched stub has no running guests, no maintenance guest and no samples.
class ControlGuests final : public testing::MacVMManagerStub {
public:
    boost::asio::awaitable<std::vector<MacVMEntry>> runningVMs() override { co_return registry; }
    boost::asio::awaitable<std::optional<MacVMMaintenanceInfo>> baseMaintenanceVM() override {
        co_return maintenance;
    }
    boost::asio::awaitable<std::optional<MacVMResourceSample>>
    sampleResourceUsage(std::string name) override {
        // Noted before the lookup, so a guest that has no sample to give still counts as asked.
        sampled.push_back(name);
        const auto found = samples.find(name);
        if (found == samples.end()) co_return std::nullopt;
        co_return found->second;
    }
    // The order of this vector matters: guests with equal titles are expected to keep it.
    std::vector<MacVMEntry> registry;
    std::optional<MacVMMaintenanceInfo> maintenance;
    std::map<std::string, MacVMResourceSample> samples;
    std::vector<std::string> sampled;
};

class ControlContainers final : public testing::ContainerManagerStub {
public:
    boost::asio::awaitable<ControlContainerStatus> controlContainerStatus() override { co_return status; }
    boost::asio::awaitable<std::vector<SharedControlContainer>> controlContainers() override {
        co_return entries;
    }
    boost::asio::awaitable<std::optional<ContainerResourceSample>> controlContainerUsage() override {
        // Counts the call even when there is no usage to return, so a test can tell "was not
        // asked" from "had nothing to report".
        ++usageCalls;
        co_return usage;
    }
    ControlContainerStatus status;
    std::vector<SharedControlContainer> entries;
    std::optional<ContainerResourceSample> usage;
    int usageCalls = 0;
};

const Date snapshotNow = Date::fromReferenceSeconds(900'000'000);

// The harness is declared after the home, the temporary folder and the two stubs, so it is
// destroyed before them. Its clock callback captures this fixture, and its state was given paths
// inside the folder, so that order has to stay.
class ControlSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { build(true, true); }
    // Controllers are shut down while the harness still has a loop to run their shutdown on; its
    // destructor does not do this.
    void TearDown() override {
        if (harness) harness->shutdownControllers();
    }

    // May be called again inside a test to replace what SetUp built. The chats, settings and
    // cached samples put into the earlier harness do not carry over, so a test that rebuilds must
    // do so before its own set-up. Passing false hands the store a null manager, which is
    // different from a stub that reports nothing.
    void build(bool withContainers, bool withGuests) {
        if (harness) harness->shutdownControllers();
        containers = withContainers ? std::make_shared<ControlContainers>() : nullptr;
        guests = withGuests ? std::make_shared<ControlGuests>() : nullptr;
        std::filesystem::create_directories(dir.path / "sessions");
        AppStoreState::Arguments arguments;
        arguments.transcriptsDir = dir.path / "sessions";
        arguments.containerManager = containers;
        arguments.macVMManager = guests;
        // Reads the member each time it is called, so a test moves the panel's time just by
        // assigning to clock.
        arguments.now = [this] { return clock; };
        harness = std::make_unique<testing::ControlPanelAlone>(std::move(arguments));
        std::filesystem::create_directories(home.control() / "App");
        // One project lies below the home's control folder and the other elsewhere. With both
        // registered, snapshots count one Control project.
        control = project("control", "App", (home.control() / "App").string());
        outside = project("outside", "Outside", (dir.path / "outside").string());
        harness->onMainSettled([&] {
            // Both the map and the list are filled here, but the tests that take the Control
            // project away replace the map alone, and that is enough to bring the counts to zero.
            state().setProjectsByID({{control.id, control}, {outside.id, outside}});
            state().setProjects({control, outside});
        });
    }

    static Project project(const std::string& id, const std::string& name, const std::string& root) {
        Project p;
        p.id = ProjectID(id);
        p.name = name;
        p.rootPath = root;
        p.defaultBranch = GitRef("main");
        return p;
    }

    DomainTestState& state() { return harness->state(); }
    ControlPanel& controlPanel() { return harness->controlPanel(); }

    Session chat(const std::string& id, const std::string& title, const std::string& projectID = "control") {
        Session s = testing::chatRecord(id, projectID);
        s.title = title;
        return s;
    }
    // Makes the controller first and then installs it on the main loop under the chat's
    // identifier; a second chat with the same identifier would replace the first. No project is
    // handed to the controller, so the chat's link to one is the project identifier in its session
    // record. The controller's own time stays at snapshotNow even when a test moves clock.
    void addChat(const Session& session) {
        auto controller = harness->makeController(dir.path / "sessions",
                                                  {.session = session,
                                                   .backend = std::make_shared<testing::IdleBackend>(),
                                                   .worktreeManager = nullptr,
                                                   .project = std::nullopt,
                                                   .worktree = std::nullopt,
                                                   .metadataStore = nullptr,
                                                   .now = [] { return snapshotNow; }});
        harness->onMainSettled(
            [&] { state().modifyControllers([&](auto& all) { all[session.id] = controller; }); });
    }

    // Runs one poll to its end. Usage samples are gathered in the background, so what this poll
    // starts can show up as late as the next one.
    ControlSnapshot snapshot() { return harness->result(controlPanel().controlSnapshot()); }

    testing::ScopedHome home;
    testing::TempDir dir{"morvane-control-snapshot"};
    Date clock = snapshotNow;
    std::shared_ptr<ControlContainers> containers;
    std::shared_ptr<ControlGuests> guests;
    std::unique_ptr<testing::ControlPanelAlone> harness;
    Project control;
    Project outside;
};

std::vector<std::string> titles(const std::vector<AutoshipEntry>& entries) {
    std::vector<std::string> out;
    for (const AutoshipEntry& e : entries)
        out.push_back(e.title);
    return out;
}

TEST_F(ControlSnapshotTest, AutoshipListsTheControlChatsThatShipByLocalizedTitle) {
    // The defaults describe a chat that ships and has no status yet; each row spells out just what
    // makes it different. A row that gives no shipping time gets no entry in the shippedAt table,
    // which is not the same as an old date.
    struct Chat {
        std::string id, title, project;
        bool autoShip = true;
        bool archived = false;
        std::optional<ShipStatus> status;
        std::optional<double> shippedSecondsAgo;
    };
    // Visiting goes by identifier, so the tie of "build" and "Build" keeps b1 before b2.
    const std::vector<Chat> chats = {
        {"a1", "Beta", "control"},
        {"a2", "alpha", "control"},
        {"b1", "build", "control"},
        {"b2", "Build", "control", false, false, ShipStatus::failed("hook")},
        {"c1", "Zeta", "control"},
        {"d1", "counted only", "control", false},
        {"d2", "archived", "control", true, true},
        {"d3", "elsewhere", "outside"},
        {"e1", "merged recently", "control", true, false, ShipStatus::merged("abc"), 299},
        {"e2", "merged long ago", "control", true, false, ShipStatus::merged("abc"), 300},
        {"e3", "skipped undated", "control", false, false, ShipStatus::skipped("nothing"), std::nullopt},
        {"e4", "conflicted long ago", "control", true, false, ShipStatus::conflicted({"a"}), 10'000},
    };
    // Statuses and dates live in the state's tables and not in the chat records, so they are
    // collected here and set together once the controllers are installed.
    std::map<SessionID, ShipStatus> statuses;
    std::map<SessionID, Date> shippedAt;
    for (const Chat& c : chats) {
        Session s = chat(c.id, c.title, c.project);
        s.autoShip = c.autoShip;
        s.archived = c.archived;
        addChat(s);
        if (c.status) statuses.insert_or_assign(s.id, *c.status);
        if (c.shippedSecondsAgo)
            shippedAt.insert_or_assign(s.id, snapshotNow.addingSeconds(-*c.shippedSecondsAgo));
    }
    harness->onMainSettled([&] {
        state().setShipStatuses(statuses);
        state().setShippedAt(shippedAt);
    });

    const ControlSnapshot s = snapshot();
    // Of the twelve chats, d1 neither ships nor has a status, d2 is archived, d3 belongs to the
    // other project and e2 merged 300 s ago, which leaves eight. The age limit drops a merge at
    // exactly 300 s but keeps one at 299 s. It does not touch the conflict from 10,000 s ago, and
    // the skipped entry without a date stays. A status is enough to be listed with autoShip off,
    // as b2 and e3 show. Plain byte order would have put "Beta", "Build" and "Zeta" ahead of
    // "alpha".
    EXPECT_EQ(titles(s.autoship),
              (std::vector<std::string>{"alpha", "Beta", "build", "Build", "conflicted long ago",
                                        "merged recently", "skipped undated", "Zeta"}));
    // Every unarchived chat of the Control project counts, listed or not.
    EXPECT_EQ(s.container.activeSessions, 10);
    EXPECT_EQ(s.container.controlProjects, 1);
    // The first entry is "alpha", which has no status; "main" is the default branch that project()
    // gives the Control project.
    EXPECT_EQ(s.autoship.front().target, "main");
    EXPECT_EQ(s.autoship.front().status, std::nullopt);
}

TEST_F(ControlSnapshotTest, WithoutControlProjectsNothingCountsOrShips) {
    // The chat added next keeps its controller and its project identifier, but the map no longer
    // knows that project, so the chat is neither counted nor listed.
    harness->onMainSettled([&] { state().setProjectsByID({{outside.id, outside}}); });
    addChat(chat("a1", "Ships", "control"));
    const ControlSnapshot s = snapshot();
    EXPECT_EQ(s.container.controlProjects, 0);
    EXPECT_EQ(s.container.activeSessions, 0);
    EXPECT_TRUE(s.autoship.empty());
}

TEST_F(ControlSnapshotTest, GuestRowsGoByTitleWithTheMaintenanceGuestLastAndStaleSamplesPruned) {
    Session owner = chat("OWNER123", "Zeta work");
    addChat(owner);
    // The guest's name is derived from the chat's identifier. That is how the panel ties the row
    // to the chat and can show the chat's title and identifier; a guest that no chat matches is
    // titled by its system.
    const std::string owned = MacVMManager::vmName(owner.id);
    const MacVMResourceSample kept{10, 1, 2}, stale{20, 3, 4}, parked{30, 5, 6}, fresh{40, 7, 8};
    // The flags are chosen so that each row lands in a different state. "waking" has the first two
    // set and is expected as resuming, so the second outranks the first, which alone would mean
    // suspended. "parked" also has the third set and is expected as suspended(true), and the last
    // flag makes "stray-linux" booting.
    guests->registry = {
        {owned, "10.0.0.2", GuestOS::macOS, false, false, false, false},
        {"parked", std::nullopt, GuestOS::macOS, true, false, true, false},
        {"stray-linux", "10.0.0.3", GuestOS::linux, false, false, false, true},
        {"waking", "10.0.0.4", GuestOS::macOS, true, true, false, false},
    };
    // Both the name "aaa-base" and the title "Base image" would sort first here, so its place at
    // the end can come only from the rule that puts the maintenance guest last.
    guests->maintenance = MacVMMaintenanceInfo{"aaa-base", GuestOS::linux, "Installing packages", false};
    guests->samples = {{owned, fresh}};
    harness->onMainSettled([&] {
        // "deleted" has a sample and a probe mark but is missing from the registry, so both must
        // go. The owned guest has no probe mark, which leaves the panel free to start a new probe
        // for it.
        SnapshotAccess::setGuestCaches(controlPanel(),
                                       {{owned, kept}, {"deleted", stale}, {"parked", parked}}, {"deleted"});
    });

    const ControlSnapshot s = snapshot();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ControlVMEntry& vm : s.vms)
        rows.emplace_back(vm.name, vm.title);
    // "macOS VM" twice: a tie, kept in registry order.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"stray-linux", "Linux VM"},
                                                                      {"parked", "macOS VM"},
                                                                      {"waking", "macOS VM"},
                                                                      {owned, "Zeta work"},
                                                                      {"aaa-base", "Base image"}}));
    ASSERT_EQ(s.vms.size(), 5u);
    EXPECT_EQ(s.vms[0].status, ControlVMStatus::booting());
    EXPECT_EQ(s.vms[1].status, ControlVMStatus::suspended(true));
    EXPECT_EQ(s.vms[1].usage, std::nullopt); // a suspended guest shows no usage but keeps its sample
    EXPECT_EQ(s.vms[2].status, ControlVMStatus::resuming());
    EXPECT_EQ(s.vms[3].sessionID, owner.id);
    EXPECT_EQ(s.vms[3].usage, kept); // the sample taken for an earlier snapshot
    EXPECT_TRUE(s.vms[3].stoppable);
    EXPECT_FALSE(s.vms[4].stoppable);
    EXPECT_EQ(s.vms[4].detail, "Installing packages");
    EXPECT_EQ(s.vms[4].status, ControlVMStatus::running());

    // Only running guests are sampled; the new sample replaced the old, the deleted guest's
    // sample and probe are gone, the parked guest's sample stays.
    EXPECT_EQ(guests->sampled, std::vector<std::string>{owned});
    EXPECT_EQ(harness->onMainValue([&] { return SnapshotAccess::guestSamples(controlPanel()); }),
              (std::map<std::string, MacVMResourceSample>{{owned, fresh}, {"parked", parked}}));
    EXPECT_TRUE(harness->onMainValue([&] { return SnapshotAccess::guestProbes(controlPanel()); }).empty());
}

TEST_F(ControlSnapshotTest, ContainerSectionFollowsTheServiceFlagAndSamplesInTheBackground) {
    const ContainerResourceSample sample{
        .memoryUsedBytes = 512, .memoryTotalBytes = 1024, .cpuPercent = 12.5};
    // Zero is stored on purpose: it is not taken as a processor count, and the snapshot is
    // expected to fall back to 8.
    harness->settings.set("morvane.container.control.cpus", std::int64_t(0));

    // Flag off: nothing is asked of the manager, the settings still fill in.
    containers->status = {true, true};
    // The manager would report a container that exists and runs, yet with the service flag unset
    // the section says it is not running and no usage is requested.
    ControlSnapshot s = snapshot();
    EXPECT_FALSE(s.container.serviceEnabled);
    EXPECT_FALSE(s.container.running);
    EXPECT_EQ(s.container.cpus, 8);
    EXPECT_GE(s.container.memoryGiB, 1);
    EXPECT_EQ(containers->usageCalls, 0);

    // Running: the first snapshot starts sampling and shows nothing yet; the next shows it.
    harness->settings.set("morvane.container.serviceEnabled", true);
    containers->entries = {{"Claude", "morvane-control-claude-x-canary", true}};
    containers->usage = sample;
    s = snapshot();
    EXPECT_TRUE(s.container.serviceEnabled);
    EXPECT_TRUE(s.container.exists);
    ASSERT_EQ(s.container.entries.size(), 1u);
    EXPECT_EQ(s.container.entries[0].typeLabel, "Claude");
    EXPECT_EQ(s.container.usage, std::nullopt);
    EXPECT_EQ(snapshot().container.usage, sample);
    // Each finished probe makes room for the next: a changed sample shows one snapshot later.
    const ContainerResourceSample later{.memoryUsedBytes = 600, .memoryTotalBytes = 1024, .cpuPercent = 50};
    containers->usage = later;
    // The result is dropped because this poll still shows the earlier sample. It is needed for the
    // probe it starts, which brings in the changed usage for the next poll.
    snapshot();
    EXPECT_EQ(snapshot().container.usage, later);
    // One probe for each of the four polls taken since the flag was switched on. A probe that
    // never made room for the next would leave this at 1.
    EXPECT_EQ(containers->usageCalls, 4);

    // Stopped: no usage, and the stored sample goes.
    containers->status = {true, false};
    s = snapshot();
    EXPECT_EQ(s.container.usage, std::nullopt);
    EXPECT_EQ(harness->onMainValue([&] { return SnapshotAccess::controlSample(controlPanel()); }),
              std::nullopt);
}

TEST_F(ControlSnapshotTest, NoManagersGiveEmptySectionsAndTheNewestEightyCommands) {
    // Comes before the settings and the state are filled in, because it replaces the harness that
    // holds them.
    build(false, false);
    harness->settings.set("morvane.container.serviceEnabled", true);
    const ContainerResourceSample earlier{.memoryUsedBytes = 1, .memoryTotalBytes = 2, .cpuPercent = 3};
    // One more than the panel shows. The identifiers run from C0 to C80, and the snapshot takes
    // the first eighty in stored order, so C80 is the one left out.
    std::vector<CommandInterceptorEvent> commands(81);
    for (std::size_t i = 0; i < commands.size(); ++i)
        commands[i].id = "C" + std::to_string(i);
    harness->onMainSettled([&] {
        harness->shipping().stateForTesting().setCommandInterceptorEvents(commands);
        SnapshotAccess::setControlSample(controlPanel(), earlier);
    });

    const ControlSnapshot s = snapshot();
    // The flag reports the setting by itself, so it stays true even though there is no manager
    // behind it.
    EXPECT_TRUE(s.container.serviceEnabled);
    EXPECT_FALSE(s.container.exists);
    EXPECT_TRUE(s.container.entries.empty());
    EXPECT_EQ(s.container.usage, std::nullopt);
    EXPECT_TRUE(s.vms.empty());
    ASSERT_EQ(s.commands.size(), 80u);
    EXPECT_EQ(s.commands.front().id, "C0");
    EXPECT_EQ(s.commands.back().id, "C79");
    // Without a manager the stored sample is not touched.
    EXPECT_EQ(harness->onMainValue([&] { return SnapshotAccess::controlSample(controlPanel()); }), earlier);
}

// --- Lock queue ------------------------------------------------------------------------------

class LockQueueSnapshotTest : public ControlSnapshotTest {
protected:
    // Fetched from the state on the main loop for each request, so the helpers work with the
    // manager of the current harness.
    std::shared_ptr<DavevaLockManager> locks() {
        return harness->onMainValue([&] { return state().lockManager(); });
    }
    // Takes locks that are expected to be free: the paths must not overlap another chat's lock in
    // the same domain, or the request would wait and not be granted. Calls for one chat add up. A
    // failed ASSERT leaves this helper and not the calling test, so the test goes on with the
    // failure recorded.
    void hold(const std::string& id, std::vector<std::string> paths, const std::string& domain = "main") {
        const AcquireOutcome outcome =
            harness->result(locks()->acquire(SessionID(id), LockDomain{domain}, paths));
        ASSERT_EQ(outcome.kind, AcquireOutcome::Kind::granted) << id;
    }
    // A request that has to wait; it stays queued for the rest of the test.
    void wait(const std::string& id, std::vector<std::string> paths, const std::string& domain = "main") {
        // The lambda has no captures and takes everything as parameters, because parameters are
        // moved into the coroutine's frame. Captures would live in the temporary lambda object,
        // which is gone by the time the suspended request resumes.
        boost::asio::co_spawn(
            harness->context,
            [](std::shared_ptr<DavevaLockManager> m, SessionID s, LockDomain d,
               std::vector<std::string> p) -> boost::asio::awaitable<void> {
                co_await m->acquire(std::move(s), std::move(d), std::move(p));
            }(locks(), SessionID(id), LockDomain{domain}, std::move(paths)),
            boost::asio::detached);
        // Lets the request reach the manager's queue before the helper returns, so that later
        // calls queue behind it in the order the test makes them.
        harness->settle();
    }
    LockQueueSnapshot queue() { return harness->result(controlPanel().lockQueueSnapshot()); }
};

std::vector<std::string> lockSessionIDs(const std::vector<LockParticipant>& ps) {
    std::vector<std::string> out;
    for (const LockParticipant& p : ps)
        out.push_back(p.sessionID.rawValue());
    return out;
}

TEST_F(LockQueueSnapshotTest, ParticipantsAreTitledAndDescribedByTheirChats) {
    EXPECT_TRUE(queue().isEmpty());

    struct Case {
        std::string id;
        std::optional<std::string> title; // none: no controller
        std::optional<std::string> summary;
        std::string shownTitle, task;
    };
    // The task joins title and trimmed summary with a dash when both have text, and otherwise uses
    // the one that has any. A blank title is still shown as it stands, as in s4, where the task is
    // the summary alone. Without a controller, as in s5, the identifier is the title and the task
    // is empty.
    const std::vector<Case> cases = {
        {"s1", "Fix login", "  Rewriting the token refresh\n", "Fix login",
         "Fix login \u2014 Rewriting the token refresh"},
        {"s2", "Only a title", "", "Only a title", "Only a title"},
        {"s3", "No summary", std::nullopt, "No summary", "No summary"},
        {"s4", "  ", "The summary alone", "  ", "The summary alone"},
        {"s5", std::nullopt, std::nullopt, "s5", ""},
    };
    for (const Case& c : cases) {
        if (c.title) {
            Session s = chat(c.id, *c.title);
            s.summary = c.summary;
            addChat(s);
        }
        // Each chat locks its own file, so no request waits, and the names s1.txt to s5.txt sort
        // in the order of the cases. That is why files[i] can be compared with cases[i] below.
        hold(c.id, {c.id + ".txt"});
    }
    const LockQueueSnapshot q = queue();
    ASSERT_EQ(q.files.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(q.files[i].holders.size(), 1u);
        EXPECT_EQ(q.files[i].holders[0],
                  (LockParticipant{SessionID(cases[i].id), cases[i].shownTitle, cases[i].task}))
            << cases[i].id;
    }
}

TEST_F(LockQueueSnapshotTest, FilesGoInPlainPathOrderWithHoldersOncePerChat) {
    hold("x", {"b.txt"});
    hold("y", {"a.txt"});
    hold("z", {"B.txt"});
    // The same path is locked three times without a conflict, since "feature", "main" and
    // "release" each have their own table.
    hold("x", {"shared.txt"}, "feature");
    hold("y", {"shared.txt"});
    hold("x", {"shared.txt"}, "release");
    const LockQueueSnapshot q = queue();
    std::vector<std::string> paths;
    for (const FileLock& f : q.files)
        paths.push_back(f.path);
    // Capital letters sort before small ones, so "B.txt" comes ahead of "a.txt"; an order that
    // ignores case would put it next to "b.txt".
    EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "a.txt", "b.txt", "shared.txt"}));
    // One file for a path held in several domains; the chat holding it twice is listed once.
    std::vector<std::string> sharedHolders = lockSessionIDs(q.files[3].holders);
    // Sorted before comparing because the order of holders from different domains is not part of
    // what is tested.
    std::sort(sharedHolders.begin(), sharedHolders.end());
    EXPECT_EQ(sharedHolders, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(q.waiters.empty());
}

TEST_F(LockQueueSnapshotTest, WaitersAreListedUnderEveryOverlappingFileAndBlockedOnlyInTheirDomain) {
    // Two files below "src" and one in "lib", all in the main domain: the first pair lets one
    // request meet the same holder twice, and "lib/y" gives "mixed" something that really blocks
    // it.
    hold("holder", {"src/a.c", "src/b.c", "lib/y"});
    hold("other-domain", {"lib/x"}, "feature");
    hold("far", {"docs/readme.md"}, "feature");
    wait("folder", {"src"});
    wait("mixed", {"lib/x", "lib/y"});
    wait("far-waiter", {"docs"}, "feature"); // waits in two domains
    // In the main domain nobody holds anything below "docs", so this request waits for src/a.c. In
    // the feature domain the request before it waits for docs/readme.md, which "far" holds there.
    wait("far-waiter", {"docs", "src/a.c"});

    const LockQueueSnapshot q = queue();
    std::map<std::string, std::vector<std::string>> fileWaiters;
    for (const FileLock& f : q.files)
        fileWaiters[f.path] = lockSessionIDs(f.waiters);
    // Within one domain the waiters keep the order in which they queued. A folder overlaps the
    // files below it, so "src" is listed under both of its files.
    EXPECT_EQ(fileWaiters["src/a.c"], (std::vector<std::string>{"folder", "far-waiter"}));
    EXPECT_EQ(fileWaiters["src/b.c"], std::vector<std::string>{"folder"});
    // Listed under lib/x although that lock is another domain's.
    EXPECT_EQ(fileWaiters["lib/x"], std::vector<std::string>{"mixed"});
    // Both of far-waiter's waits overlap docs/readme.md; it is listed once.
    EXPECT_EQ(fileWaiters["docs/readme.md"], std::vector<std::string>{"far-waiter"});

    std::map<std::string, std::vector<std::vector<std::string>>> blockers;
    // Collects one list of blockers for each wait, not for each chat, so far-waiter's two waits
    // stay apart as two lists.
    for (const WaitingSession& w : q.waiters)
        blockers[w.sessionID.rawValue()].push_back(lockSessionIDs(w.blockedBy));
    // The holder of two files below "src" blocks once; the other domain's lib/x blocks nobody.
    EXPECT_EQ(blockers["folder"], (std::vector<std::vector<std::string>>{{"holder"}}));
    EXPECT_EQ(blockers["mixed"], (std::vector<std::vector<std::string>>{{"holder"}}));
    std::vector<std::vector<std::string>> farBlockers = blockers["far-waiter"];
    std::sort(farBlockers.begin(), farBlockers.end());
    // The main-domain wait names just "holder", although the earlier request for "src" also covers
    // src/a.c: a chat that is itself waiting does not count as a blocker.
    EXPECT_EQ(farBlockers, (std::vector<std::vector<std::string>>{{"far"}, {"holder"}}));
    EXPECT_EQ(q.waiters.size(), 4u);
    for (const WaitingSession& w : q.waiters)
        if (w.sessionID == SessionID("folder")) {
            EXPECT_EQ(w.wantedFiles, std::vector<std::string>{"src"});
            EXPECT_EQ(w.title, "folder"); // no controller: titled by its identifier
        }
}

// The snapshot the store keeps between polls against one built from nothing, after each of a
// run of changes to what the panel reads: every change must reach the kept parts.
TEST_F(LockQueueSnapshotTest, KeptSnapshotEqualsOneBuiltFromScratchAfterEachChange) {
    for (const auto& [id, title, ships] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"a1", "Alpha", true}, {"b1", "Beta", false}, {"c1", "Gamma", true}}) {
        Session s = chat(id, title);
        s.autoShip = ships;
        s.summary = "Working on " + title;
        addChat(s);
    }
    // Looks the controller up on the main loop and then runs the change to its end. The local
    // pointer keeps the controller alive for the whole run, since the change's own copy is gone
    // once it has returned the coroutine.
    const auto onController = [&](const std::string& id, auto change) {
        auto controller = harness->onMainValue([&] { return SnapshotAccess::controller(state(), id); });
        harness->run(change(controller));
    };
    // Without a status the chat's entry is erased; without a date the earlier one is left as it
    // was.
    const auto ship = [&](const std::string& id, std::optional<ShipStatus> status, std::optional<Date> at) {
        harness->onMainSettled([&] {
            state().modifyShipStatuses([&](auto& all) {
                if (status)
                    all.insert_or_assign(SessionID(id), *status);
                else
                    all.erase(SessionID(id));
            });
            if (at) state().modifyShippedAt([&](auto& all) { all.insert_or_assign(SessionID(id), *at); });
        });
    };
    GitInterceptorEvent push;
    push.id = "G1";
    push.sessionID = SessionID("a1");
    push.sessionTitle = "Alpha";
    push.label = "git push";
    CommandInterceptorEvent test;
    test.id = "C1";
    test.sessionID = SessionID("b1");
    test.label = "npm test";

    // The changes build on each other, so their order matters: the waits need a1's locks, and the
    // merge must be dated before its time can run out. That step alone writes nothing to the state
    // and just moves the clock from 0 to 301 s after the merge, past the 300 s limit, so the kept
    // snapshot has to notice time passing as well as edits.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"nothing yet", [] {}},
        {"a lock taken",
         [&] {
             hold("a1", {"src/a.c", "src/b.c"});
         }},
        {"a wait queued", [&] { wait("b1", {"src/a.c"}); }},
        {"a wait for a folder", [&] { wait("c1", {"src"}); }},
        {"a holder renamed", [&]() { onController("a1", [](auto c) { return c->rename("Alpha two"); }); }},
        {"a holder's summary changed",
         [&] { onController("a1", [](auto c) { return c->setSummary("Now on the parser"); }); }},
        {"a chat's shipping switched off",
         [&] { onController("c1", [](auto c) { return c->setAutoShip(false); }); }},
        {"a ship branch chosen",
         [&] { onController("a1", [](auto c) { return c->setShipBranch(std::string("release")); }); }},
        {"queued to ship", [&] { ship("a1", ShipStatus::queued(0), std::nullopt); }},
        {"merging", [&] { ship("a1", ShipStatus::merging(), std::nullopt); }},
        {"merged", [&] { ship("a1", ShipStatus::merged("abcdef123"), clock); }},
        {"the merged entry's time is up", [&] { clock = clock.addingSeconds(301); }},
        {"a git run kept",
         [&] {
             harness->onMainSettled(
                 [&] { harness->projectRegistry().stateForTesting().setGitInterceptorEvents({push}); });
         }},
        {"a command kept",
         [&] {
             harness->onMainSettled(
                 [&] { harness->shipping().stateForTesting().setCommandInterceptorEvents({test}); });
         }},
        {"a chat archived", [&] { onController("c1", [](auto c) { return c->setArchived(true); }); }},
        {"the locks released",
         [&] {
             harness->run(harness->fileLocks().forceReleaseLocks(SessionID("a1")));
             // Freeing a1's files can let the queued requests go ahead, so whatever that wakes is
             // run before the two snapshots are taken.
             harness->settle();
         }},
        {"the Control project gone",
         [&] { harness->onMainSettled([&] {
                   state().setProjectsByID({{outside.id, outside}});
               }); }},
    };
    ControlSnapshot previous;
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change();
        // Must come before the keeper is dropped, or both snapshots would be built from nothing.
        // The second one leaves a new keeper behind, so each change is tried against parts
        // gathered just before it. The service flag is off and the guest list empty, so no
        // background sample can make the two differ.
        const ControlSnapshot kept = snapshot();
        harness->onMainSettled([&] { SnapshotAccess::forgetKept(controlPanel()); });
        const ControlSnapshot scratch = snapshot();
        EXPECT_EQ(kept, scratch);
        // Without this check, a change that the panel does not show would pass the comparison
        // above and prove nothing. The first step is exempt because it changes nothing.
        if (what != "nothing yet") EXPECT_FALSE(kept == previous) << "the change shows";
        previous = kept;
    }
    // The controllers of a1, b1 and c1 are still installed at this point; it is the missing
    // project that empties the list and the count.
    EXPECT_TRUE(previous.autoship.empty());
    EXPECT_EQ(previous.container.activeSessions, 0);
}

TEST_F(LockQueueSnapshotTest, AnUnchangedPollKeepsWhatItGathered) {
    addChat(chat("a1", "Alpha"));
    hold("a1", {"src/a.c"});
    snapshot();
    const auto kept = [&] {
        return harness->onMainValue([&] {
            return std::pair(SnapshotAccess::keptChats(controlPanel()),
                             SnapshotAccess::keptLocks(controlPanel()));
        });
    };
    const auto first = kept();
    // Without this, two null addresses would compare equal and the next check would hold even if
    // nothing were kept.
    ASSERT_NE(first.first, nullptr);
    snapshot();
    EXPECT_EQ(kept(), first) << "nothing changed, nothing was made again";

    // The same chat takes one more file, which changes the lock tables but nothing about the chat.
    // The two parts are therefore expected to be renewed independently of each other.
    hold("a1", {"src/b.c"});
    snapshot();
    EXPECT_EQ(kept().first, first.first) << "the chats did not change";
    EXPECT_NE(kept().second, first.second) << "the lock tables did";
}

} // namespace
} // namespace morvane
