// The store's container sandboxes: removing a project's containers and the banner for failed
// removals, retiring the shared control container, the control actions, and the image check.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreOperationsTestAccess.h"
#include "AppStoreProjectRigSupport.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Store/MetadataStoreStub.h"

namespace morvane {
namespace {

using testing::ProjectRig;
using testing::ProjectRigOptions;
using testing::ScopedHome;
using testing::storedProject;
using SandboxesAccess = AppStoreOperationsTestAccess;
namespace fs = std::filesystem;
namespace settings = ContainerServiceSettings;

// Seconds in an hour, the unit `rig.advance` takes: `6 * hours - 1` is 21599, one second short of
// six hours.
constexpr std::uint64_t hours = 3600;

SessionSummary sandboxRow(const std::string& id, const std::string& project, bool archived = false) {
    SessionSummary r;
    r.id = SessionID(id);
    r.projectID = ProjectID(project);
    r.title = "Chat " + id;
    r.archived = archived;
    return r;
}

// ---------------------------------------------------------------------------------------------
// The shared control container

// Projects of every kind the reap tells apart: a Control project on the shared container, a
// Control project with containers of its own, and a project outside the Control folder.
class SharedContainer : public ::testing::Test {
protected:
    // The projects go straight into the store, not the database. "shared" keeps the default
    // sandbox, "own" has one that is enabled with containers per session, and "plain" is rooted in
    // the rig's folder, not under `home.control()`. No project is called "missing", which one of
    // the cases below relies on.
    void SetUp() override {
        fs::create_directories(home.control() / "shared");
        fs::create_directories(home.control() / "own");
        Project shared = storedProject("shared", "Shared", (home.control() / "shared").string());
        Project own = storedProject("own", "Own", (home.control() / "own").string());
        ProjectSandbox sandbox;
        sandbox.enabled = true;
        sandbox.perSessionContainers = true;
        own.sandbox = sandbox;
        Project plain = storedProject("plain", "Plain", rig.dir.path.string());
        rig.onMain([&] {
            rig.store->setProjectsByID({{shared.id, shared}, {own.id, own}, {plain.id, plain}});
        });
    }

    // Declared before `rig`, so the home is in place before the rig is built and is undone only
    // after the rig is gone.
    ScopedHome home;
    ProjectRig rig;
};

// The shared container survives only if a single chat meets all the conditions at once: its
// project is known, lies in the Control folder and has no containers of its own, and the chat is
// unarchived and has a controller. Most rows break just one of these, so a failure points at the
// condition that was lost.
TEST_F(SharedContainer, StaysWhileALiveUnarchivedChatOfASharedControlProjectRemains) {
    struct Row {
        std::string id;
        std::string project;
        bool archived;
        // Whether the chat gets a controller. Without one it has a summary only, which must not
        // keep the container.
        bool live;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        bool reaped;
    };
    // The last case puts the deciding chat third, after an archived one and one with its own
    // containers, so a reap that judged by the first chat alone would fail it.
    const std::vector<Case> cases{
        {"no chats at all", {}, true},
        {"the last live chat of the Control project", {{"a", "shared", false, true}}, false},
        {"that chat archived", {{"a", "shared", true, true}}, true},
        {"that chat without a controller", {{"a", "shared", false, false}}, true},
        {"a chat of a Control project with its own containers", {{"a", "own", false, true}}, true},
        {"a chat of a project outside the Control folder", {{"a", "plain", false, true}}, true},
        {"a chat of a project that is gone", {{"a", "missing", false, true}}, true},
        {"an archived chat before a live one",
         {{"a", "shared", true, true}, {"b", "own", false, true}, {"c", "shared", false, true}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One rig serves every case, so the calls, summaries and controllers of the case before
        // must go first. Otherwise the "teardownShared" of the first case would still be in the
        // list when the second expects none.
        rig.containers->calls.clear();
        rig.onMain([&] {
            rig.store->setSummaries({});
            rig.store->modifyControllers([](auto& all) { all.clear(); });
        });
        std::vector<SessionSummary> rows;
        for (const auto& r : c.rows) {
            rows.push_back(sandboxRow(r.id, r.project, r.archived));
            if (r.live) rig.addController(testing::chat(r.id, r.project));
        }
        // Set after the controllers, as a whole list, so that the summaries the reap reads are
        // exactly the rows of this case in their order.
        rig.onMain([&] { rig.store->setSummaries(rows); });
        rig.run(SandboxesAccess::reapSharedControlContainerIfUnused(*rig.store));
        EXPECT_EQ(rig.containers->calls,
                  c.reaped ? std::vector<std::string>{"teardownShared"} : std::vector<std::string>{});
    }
}

// With no container manager both clean-ups must run to their end and set no error, since there was
// nothing they could have failed to remove.
TEST(SharedContainerWithoutManager, NothingHappens) {
    ProjectRig rig(ProjectRigOptions{.containers = false});
    rig.run(SandboxesAccess::reapSharedControlContainerIfUnused(*rig.store));
    rig.run(SandboxesAccess::cleanupProjectContainers(*rig.store, ProjectID("p"), true));
    EXPECT_EQ(rig.read([](AppStore& s) { return s.lastError(); }), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// A project's containers

class ProjectContainers : public ::testing::Test {
protected:
    // Project "q" has the same root folder as "p", so its chat "other" tells whether the clean-up
    // picks chats by project identifier. It must never appear among the removals.
    void SetUp() override {
        rig.database->saveProject(storedProject("p", "P", rig.dir.path.string()));
        rig.database->saveProject(storedProject("q", "Q", rig.dir.path.string()));
        for (const char* id : {"s1", "s2", "s3"})
            rig.database->saveSession(testing::chat(id, "p"));
        rig.database->saveSession(testing::chat("other", "q"));
    }
    std::optional<std::string> lastError() {
        return rig.read([](AppStore& s) { return s.lastError(); });
    }

    ProjectRig rig;
};

// s1 and s3 fail while s2 succeeds, so the banner must leave out s2 and still join both failures
// in one message. If the removals ran s1, s2, s3, both the text and the command would end in
// "morvane-s1-canary morvane-s3-canary".
TEST_F(ProjectContainers, TwoFailedRemovalsGiveOneBannerNamingBothInTheTextAndTheCommand) {
    rig.containers->failing = {"s1", "s3"};
    rig.run(SandboxesAccess::cleanupProjectContainers(*rig.store, ProjectID("p"), false));
    // Only the project's chats, each with the flag as given; the names follow the removals.
    std::vector<std::string> torn;
    std::vector<std::string> failed;
    // The expected names are built from the recorded calls, because the order in which the store
    // loads the chats is not part of this test; only the banner's agreement with the removals is.
    for (const auto& call : rig.containers->calls) {
        if (!call.starts_with("teardown ")) continue;
        torn.push_back(call);
        const std::string id = call.substr(std::string("teardown ").size());
        if (rig.containers->failing.contains(id)) failed.push_back("morvane-" + id + "-canary");
    }
    // Fatal on purpose: the next line indexes both entries.
    ASSERT_EQ(failed.size(), 2u);
    const std::string both = failed[0] + " " + failed[1];
    // runc finds the engine's containers only under the engine's own root.
    const std::string root = (RuncContainerRuntime::defaultStateDirectory() / "runc").string();
    EXPECT_EQ(lastError(), "Couldn't remove sandbox container(s): " + both +
                               ". Remove manually with: runc --root " + root + " delete --force " + both);
    // Sorted only now, after the banner has been compared in the order of the calls. The entries
    // have no " waiting" at the end because the flag given was false; with true they would read
    // "teardown s1 waiting".
    std::sort(torn.begin(), torn.end());
    EXPECT_EQ(torn, (std::vector<std::string>{"teardown s1", "teardown s2", "teardown s3"}));
}

// Each removal takes five simulated seconds. Draining runs what is ready without moving the clock,
// so exactly one call may be recorded by then; removals started together would already show three.
TEST_F(ProjectContainers, RemovalsRunOneAfterAnother) {
    rig.containers->teardownSeconds = 5;
    auto ended = rig.start(SandboxesAccess::cleanupProjectContainers(*rig.store, ProjectID("p"), true));
    rig.drain();
    ASSERT_EQ(rig.containers->calls.size(), 1u) << "a second removal started before the first ended";
    // Three chats at five seconds each, one step per removal, since each starts only when the one
    // before has ended.
    rig.advance(5);
    rig.advance(5);
    rig.advance(5);
    ASSERT_TRUE(*ended);
    const auto& calls = rig.containers->calls;
    // Two entries for each of three chats. They must come in pairs, such as "teardown s1 waiting"
    // and then "removed s1"; overlapping removals would put two teardowns side by side.
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        // Takes two characters after the prefix, which drops the " waiting" suffix. This holds
        // only while the chat ids are two characters long.
        const std::string id = calls[i].substr(std::string("teardown ").size(), 2);
        EXPECT_EQ(calls[i], "teardown " + id + " waiting");
        EXPECT_EQ(calls[i + 1], "removed " + id);
    }
}

// The banner may already show an unrelated error, and a clean-up with nothing to report must not
// clear or replace it. This is checked through a clean-up that succeeds and by reporting an empty
// list of failures directly.
TEST_F(ProjectContainers, NoFailureOrNoReadableChatsLeaveTheBannerAlone) {
    rig.onMain([&] { rig.store->setLastError("earlier"); });
    rig.run(SandboxesAccess::cleanupProjectContainers(*rig.store, ProjectID("p"), false));
    EXPECT_EQ(lastError(), "earlier");
    SandboxesAccess::reportSandboxCleanupFailures(*rig.store, {});
    EXPECT_EQ(lastError(), "earlier");

    // A store that cannot read the chats: nothing is removed and nothing is said.
    struct Unreadable final : testing::MetadataStoreStub {
        std::vector<Session> loadSessions(const ProjectID&) override { throw std::runtime_error("disk I/O"); }
    };
    // A rig of its own, because the database is chosen when the rig is built. The exception from
    // `loadSessions` must not escape the clean-up.
    ProjectRig broken(ProjectRigOptions{.database = std::make_shared<Unreadable>()});
    broken.run(SandboxesAccess::cleanupProjectContainers(*broken.store, ProjectID("p"), true));
    EXPECT_TRUE(broken.containers->calls.empty());
    EXPECT_EQ(broken.read([](AppStore& s) { return s.lastError(); }), std::nullopt);
}

// Switching a project's sandbox off removes its containers in the background, each after its
// active work; any other change of the sandbox removes nothing.
TEST_F(ProjectContainers, SwitchingTheSandboxOffRemovesTheContainersAfterTheirActiveWork) {
    // Returns an optional so that a project with no sandbox at all can stand in the same table as
    // one whose sandbox is disabled.
    auto sandbox = [](bool enabled) {
        ProjectSandbox s;
        s.enabled = enabled;
        return std::optional<ProjectSandbox>(s);
    };
    struct Case {
        const char* what;
        std::optional<ProjectSandbox> before;
        std::optional<ProjectSandbox> after;
        bool cleans;
    };
    // Removal depends on the state before as well as after: "on to none" cleans as "on to off"
    // does, while "off to none" ends in the same state and removes nothing.
    const std::vector<Case> cases{
        {"on to off", sandbox(true), sandbox(false), true},
        {"on to none", sandbox(true), std::nullopt, true},
        {"on to on", sandbox(true), sandbox(true), false},
        {"off to on", sandbox(false), sandbox(true), false},
        {"none to on", std::nullopt, sandbox(true), false},
        {"off to none", sandbox(false), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.containers->calls.clear();
        rig.containers->teardownSeconds = 0;
        Project before = storedProject("p", "P", rig.dir.path.string());
        before.sandbox = c.before;
        rig.database->saveProject(before);
        // Brings the store to the state before the change, so that the update below is a real
        // transition from it.
        rig.run(rig.store->loadProjects());

        rig.containers->teardownSeconds = 60;
        Project after = before;
        after.sandbox = c.after;
        rig.run(rig.store->projectRegistry().updateProject(after));
        // The new sandbox must be stored in every case, including those that remove nothing.
        for (const auto& saved : rig.database->loadProjects())
            if (saved.id == ProjectID("p")) EXPECT_EQ(saved.sandbox, c.after);
        if (!c.cleans) {
            EXPECT_TRUE(rig.containers->calls.empty());
            continue;
        }
        // updateProject returned while the first removal still waits.
        EXPECT_EQ(rig.containers->calls.size(), 1u);
        // The removals run one after another, so three of them need three steps of 60 seconds.
        // Running them to the end also keeps a late entry from landing in the next case's calls.
        for (int i = 0; i < 3; ++i)
            rig.advance(60);
        std::vector<std::string> torn;
        for (const auto& call : rig.containers->calls)
            if (call.starts_with("teardown ")) torn.push_back(call);
        std::sort(torn.begin(), torn.end());
        EXPECT_EQ(torn, (std::vector<std::string>{"teardown s1 waiting", "teardown s2 waiting",
                                                  "teardown s3 waiting"}));
    }
}

// ---------------------------------------------------------------------------------------------
// Control actions

TEST(ControlActions, EachReachesItsManagerAndDoesNothingWithout) {
    // The action takes the store as a parameter so that the same one can run on a rig with
    // managers and on one without.
    struct Case {
        const char* what;
        std::function<boost::asio::awaitable<void>(AppStore&)> action;
        std::vector<std::string> containerCalls;
        std::vector<std::string> engineCalls;
        std::vector<std::string> guestCalls;
    };
    const std::vector<Case> cases{
        {"stop a control VM",
         [](AppStore& s) { return s.guests().stopControlVM("morvane-mac-1234abcd-canary"); },
         {},
         {},
         {"stop morvane-mac-1234abcd-canary"}},
        {"recreate",
         [](AppStore& s) { return s.guests().recreateControlSandbox(); },
         {"recreateShared"},
         {},
         {}},
        {"restart",
         [](AppStore& s) { return s.guests().restartControlSandbox(); },
         {"restartShared"},
         {},
         {}},
        {"reclaim memory",
         [](AppStore& s) { return s.guests().reclaimControlMemory(); },
         {},
         {"adjustBalloons"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig per case starts with empty call lists. All three lists are compared whole,
        // so an action that also reached a second manager would fail.
        ProjectRig rig;
        rig.run(c.action(*rig.store));
        EXPECT_EQ(rig.containers->calls, c.containerCalls);
        EXPECT_EQ(rig.containers->scriptedEngine().calls, c.engineCalls);
        EXPECT_EQ(rig.guests->calls, c.guestCalls);

        // Nothing is recorded without managers, so the check here is that the action completes
        // without raising.
        ProjectRig bare(ProjectRigOptions{.containers = false, .guests = false});
        bare.run(c.action(*bare.store));
    }
}

TEST(ControlActions, AgentCLIUpdatesComeFromTheManagerOrAreNone) {
    ProjectRig rig;
    // One result with true and one with false: the failed one must be passed on with its message,
    // not dropped.
    rig.containers->cliResults = {{"morvane-control", true, "claude 2.1.0"},
                                  {"morvane-control-codex", false, "npm: network unreachable"}};
    const auto results = rig.result(rig.store->guests().updateControlAgentCLIs());
    EXPECT_EQ(results, rig.containers->cliResults);

    ProjectRig bare(ProjectRigOptions{.containers = false});
    EXPECT_TRUE(bare.result(bare.store->guests().updateControlAgentCLIs()).empty());
}

// ---------------------------------------------------------------------------------------------
// The image check

TEST(ImageCheck, ShowsCheckingOnlyWhenTheUserAskedAndTheServiceIsThere) {
    struct Case {
        const char* what;
        bool manager;
        bool service;
        bool userInitiated;
        std::optional<ImageUpdateStatus> seenDuringCheck; // none: the engine is not asked
        ImageUpdateStatus after;
    };
    // The starting status differs from both `checking` and the verdict, so each step of the check
    // can be told apart from no change at all.
    const auto old = ImageUpdateStatus::notInstalled();
    const auto verdict = ImageUpdateStatus::updateAvailable();
    const std::vector<Case> cases{
        {"asked by the user", true, true, true, ImageUpdateStatus::checking(), verdict},
        {"not asked by the user", true, true, false, old, verdict},
        {"service off", true, false, true, std::nullopt, old},
        {"no manager", false, true, true, std::nullopt, old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProjectRig rig(ProjectRigOptions{.containers = c.manager});
        if (c.service) settings::enableService(rig.defaults);
        rig.onMain([&] { rig.store->guests().stateForTesting().setImageUpdateStatus(old); });
        std::vector<ImageUpdateStatus> seen;
        // There is no containers object in the case without a manager, so there is no engine to
        // hook into either.
        if (rig.containers)
            rig.containers->scriptedEngine().onCheck = [&] {
                seen.push_back(rig.store->guests().imageUpdateStatus());
            };
        const auto returned = rig.result(rig.store->guests().checkForImageUpdate(c.userInitiated));
        EXPECT_EQ(returned, c.after);
        EXPECT_EQ(rig.read([](AppStore& s) { return s.guests().imageUpdateStatus(); }), c.after);
        // Comparing the whole list also shows that the engine was asked exactly once, or not at
        // all when the service or the manager is absent.
        EXPECT_EQ(seen, c.seenDuringCheck ? std::vector<ImageUpdateStatus>{*c.seenDuringCheck}
                                          : std::vector<ImageUpdateStatus>{});
    }
}

// The exception becomes a status that carries its text, and the returned and the stored status
// must agree, so the check does not stay on `checking`.
TEST(ImageCheck, AnEngineThatRaisesEndsTheCheckAsUnknown) {
    ProjectRig rig;
    settings::enableService(rig.defaults);
    rig.containers->scriptedEngine().raise = true;
    EXPECT_EQ(rig.result(rig.store->guests().checkForImageUpdate(true)),
              ImageUpdateStatus::unknown("engine gone"));
    EXPECT_EQ(rig.read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
              ImageUpdateStatus::unknown("engine gone"));
}

TEST(ImageCheck, ApplyingAnUpdateRecreatesTheSharedContainerAndIsUpToDateOnlyWithAManager) {
    for (const bool manager : {true, false}) {
        SCOPED_TRACE(manager ? "with a manager" : "without a manager");
        ProjectRig rig(ProjectRigOptions{.containers = manager});
        rig.onMain([&] {
            rig.store->guests().stateForTesting().setImageUpdateStatus(ImageUpdateStatus::updateAvailable());
        });
        rig.run(rig.store->guests().applyImageUpdate());
        // Nothing to recreate the containers with means nothing was updated.
        EXPECT_EQ(rig.read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
                  manager ? ImageUpdateStatus::upToDate() : ImageUpdateStatus::updateAvailable());
        if (manager) EXPECT_EQ(rig.containers->calls, std::vector<std::string>{"recreateShared"});
    }
}

TEST(ImageCheck, PeriodicChecksRunTwentySecondsInThenEverySixHoursWithoutShowingChecking) {
    ProjectRig rig;
    settings::enableService(rig.defaults);
    std::vector<ImageUpdateStatus> seen;
    auto& engine = rig.containers->scriptedEngine();
    engine.onCheck = [&] { seen.push_back(rig.store->guests().imageUpdateStatus()); };
    rig.onMain([&] { rig.store->guests().startImageUpdateChecksIfNeeded(); });

    // Nineteen seconds in nothing has been asked; the twentieth second brings the first check.
    rig.advance(19);
    EXPECT_TRUE(seen.empty());
    rig.advance(1);
    // The periodic path never shows `checking`: the status before the check is still the old one.
    EXPECT_EQ(seen, std::vector<ImageUpdateStatus>{ImageUpdateStatus::idle()});
    EXPECT_EQ(rig.read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
              ImageUpdateStatus::updateAvailable());
    // A different answer for the second check, so its result can be told from the first one's.
    // During that check the status must still be `updateAvailable`, left by the first, and only
    // afterwards `upToDate`.
    engine.verdict = ImageUpdateStatus::upToDate();
    rig.advance(6 * hours - 1);
    EXPECT_EQ(seen.size(), 1u);
    rig.advance(1);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), ImageUpdateStatus::updateAvailable());
    EXPECT_EQ(rig.read([](AppStore& s) { return s.guests().imageUpdateStatus(); }),
              ImageUpdateStatus::upToDate());
    // The task repeats, and the engine's hook refers to `seen`, which is destroyed before `rig`
    // because it was declared later. Cancelling ends the checks before the locals go.
    rig.onMain([&] { rig.store->guests().imageUpdateCheckTask()->cancel(); });
}

} // namespace
} // namespace morvane
