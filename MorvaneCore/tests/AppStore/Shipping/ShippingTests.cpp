// The shipping built alone over the locks and the chats below it, shipping finished chats through
// the state's merge queue, on real parts: a Control project over a real repository under the
// test's HOME, chats on real worktrees of it, real SQLite, the state's own merge queue and lock
// manager, and the shipping's observer of the queue's updates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Git/WorktreeManagerStub.h"
#include "../../Session/ScriptedBackend.h"
#include "../AppStoreShippingTestAccess.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "ShipFixture.h"
#include "ShippingRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;
using ShipSteps = AppStoreShippingTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The real worktree manager, with what a test needs to see or change of it: a file listing that
// fails, a scripted integration outcome, and a first integration that waits until the test lets
// it go (on a thread of its own) while every integration's start and end are recorded.
class WatchedWorktrees final : public WorktreeManagerStub {
public:
    // With failListing set it throws in the shape of a failed git command before the real manager
    // is asked, so the ship gets an error and not an empty list.
    std::vector<std::string> unmergedFiles(const Worktree& worktree, const Project& project,
                                           const GitRef& target, std::stop_token cancel) override {
        if (failListing) throw GitError::commandFailed("git diff --name-only", 128, "fatal: scripted");
        return real.unmergedFiles(worktree, project, target, cancel);
    }
    // Passes straight through, so pending work is really committed in the chat's worktree even
    // when the integration after it is scripted or held.
    void finalize(const Worktree& worktree, const Project& project, const CommitOption& commit,
                  const std::function<void()>& onCommit, std::stop_token cancel) override {
        real.finalize(worktree, project, commit, onCommit, cancel);
    }
    // A scripted outcome is returned at once. Otherwise the entries are written on both sides of
    // the real call, so two integrations that overlapped would show as two "enter" entries in a
    // row. An integration that throws records no "leave".
    IntegrationResult integrate(const Worktree& worktree, const Project& project, const GitRef& target,
                                IntegrationStrategy strategy, const std::optional<std::string>& message,
                                const WorktreeIntegrator::Callbacks& callbacks,
                                std::stop_token cancel) override {
        // Comes before any bookkeeping: a scripted integration records no steps and leaves the
        // repository alone.
        if (scripted) return *scripted;
        bool waitHere = false;
        {
            // The size is read under the same lock as the push, so two threads cannot both find
            // themselves first. The first entry makes the size 1 and may wait; the second makes it
            // 2 and goes on.
            std::lock_guard lock(mutex);
            steps.push_back("enter " + target.value);
            waitHere = holdFirst && !released && steps.size() == 1;
        }
        changed.notify_all();
        if (waitHere) {
            // Waiting gives the mutex up, so recorded() and release() still work meanwhile. The
            // predicate keeps the notification sent on entering from ending the wait, and the
            // bound lets the thread go on after 30 seconds if a test ends early without a release.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        }
        // Runs without the mutex. Holding it here would make a second integration queue up on this
        // class, and the steps would look orderly whatever the shipping did.
        IntegrationResult result =
            real.integrate(worktree, project, target, strategy, message, callbacks, cancel);
        {
            std::lock_guard lock(mutex);
            steps.push_back("leave " + target.value);
        }
        changed.notify_all();
        return result;
    }
    // The flag is set under the mutex, so a thread about to wait either sees it or is woken by the
    // notification. It stays set: a release before the first integration means that nothing waits.
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    // Returns a copy made under the lock, because integrations on other threads may append while
    // the test compares.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return steps;
    }

    GitWorktreeManager real{GitRunner()};
    // This flag, the scripted result and holdFirst are read without the mutex, so a test sets them
    // before it starts a ship.
    bool failListing = false;
    std::optional<IntegrationResult> scripted;
    bool holdFirst = false;

private:
    // Guards released and steps. The steps stand in the order in which the integrations reached
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> steps;
};

class ShipTest : public ShipDomainTest {};

// Calls performShip directly, so the reason comes back as its result. Every chat but "idle" has
// committed work, which rules out the lack of work as the cause of the other skips.
TEST_F(ShipTest, AChatTheShipCannotTakeIsSkippedAndTheTargetStaysAsItWas) {
    const fs::path plainRoot = makeRepo(tmp / "plain");
    Project plain = testing::projectRecord("plain", plainRoot);
    addProject(plain);
    addChat("gone", {.committed = "work\n"});
    // Takes away just the controller. The worktree and its commit stay, so the skip is due to the
    // missing session.
    onMain([&] { state().modifyControllers([](auto& all) { all.erase(SessionID("gone")); }); });
    addChat("off", {.committed = "work\n", .edit = [](Session& s) { s.autoShip = false; }});
    addChat("archived", {.committed = "work\n", .edit = [](Session& s) { s.archived = true; }});
    addChat("busy", {.committed = "work\n", .edit = [](Session& s) { s.status = SessionStatus::running; }});
    addChat("asking", {.committed = "work\n",
                       .edit = [](Session& s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; }});
    addChat("plain", {.committed = "work\n", .project = &plain});
    // A project ID that no added project has gets the same answer as a project that is not under
    // Control.
    addChat("unknown",
            {.committed = "work\n", .edit = [](Session& s) { s.projectID = ProjectID("nowhere"); }});
    // The one chat here with neither committed nor pending work, while its stored figures claim a
    // changed file.
    addChat("idle", {.edit = [](Session& s) { s.diffStat = DiffStat{.filesChanged = 1}; }});
    // Read once all the chats are set up, so that the commits made for the setup are not taken for
    // a ship's.
    const std::string mainBefore = head("main");
    const std::string plainBefore = git(plainRoot, {"rev-parse", "main"});

    const struct {
        std::string chat;
        std::string reason;
    } cases[] = {
        {"gone", "session no longer exists"},
        {"off", "session no longer eligible to ship"},
        {"archived", "session no longer eligible to ship"},
        {"busy", "session no longer eligible to ship"},
        {"asking", "session no longer eligible to ship"},
        {"plain", "autoship requires Morvane Control"},
        {"unknown", "autoship requires Morvane Control"},
        // The listing answers, so the stored figures do not count.
        {"idle", "nothing to ship"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat);
        EXPECT_EQ(performShip(c.chat), ShipStatus::skipped(c.reason));
    }
    // Checked after the whole loop: a ship that moved either main in any of the eight cases would
    // show here. The second repository has a main of its own and needs its own check.
    EXPECT_EQ(head("main"), mainBefore);
    EXPECT_EQ(git(plainRoot, {"rev-parse", "main"}), plainBefore);
}

// Follows two chats through the queue at once, one with an uncommitted edit and one whose work is
// already committed, and checks the statuses, the history, the checkout and the chats' notes.
TEST_F(ShipTest, AQueuedChatIsCommittedSquashedIntoItsTargetAndAnnouncedStepByStep) {
    activate();
    // Comes before anything is enqueued, so that the first queued status is among those recorded.
    followShips();
    // The user has a file of their own in the root, where main is checked out.
    gittest::writeFile(root / "notes.txt", "mine\n");
    auto pending = addChat("a", {.uncommitted = "edit\n"});
    auto clean = addChat("b", {.committed = "done\n"});
    std::shared_ptr<MergeQueue> queue = onMainValue([&] { return state().mergeQueue(); });

    // Both requests go in together, so "a" is announced at position 0 and "b" behind it at
    // position 1.
    rig->loop.run(
        enqueueAll(queue, {{SessionID("a"), project.id, GitRef("main"), IntegrationStrategy::squash},
                           {SessionID("b"), project.id, GitRef("main"), IntegrationStrategy::squash}}));
    rig->loop.settle();

    // Main after both ships. "b" landed last, so its merged status must carry exactly this commit;
    // the commit of "a" lies below it and is read from its own status further down.
    const std::string tip = head("main");
    // An assertion and not an expectation, because the lines below index up to the third status.
    ASSERT_EQ(statusesOf("a").size(), 3u);
    EXPECT_EQ(statusesOf("a")[0], ShipStatus::queued(0));
    EXPECT_EQ(statusesOf("a")[1], ShipStatus::merging());
    ASSERT_TRUE(statusesOf("a")[2].is<ShipStatus::Merged>());
    EXPECT_THAT(statusesOf("b"),
                ElementsAre(ShipStatus::queued(1), ShipStatus::merging(), ShipStatus::merged(tip)));
    // Git lists the newest first, so "b" stands above "a". Each chat adds one commit to main,
    // under the merge subject and not under the subjects of its own commits.
    EXPECT_EQ(git(root, {"log", "--format=%s", "-2", "main"}),
              "Merge morvane/b into main\nMerge morvane/a into main");
    EXPECT_EQ(gittest::readFile(root / "notes.txt"), "mine\n") << "the user's file is never touched";
    EXPECT_EQ(gittest::readFile(root / "a.txt"), "edit\n") << "the checkout follows main";
    EXPECT_EQ(statusIn("b"), ShipStatus::merged(tip));

    const std::string first = std::get<ShipStatus::Merged>(statusesOf("a")[2].value).payload.commit;
    // The merging note comes from the queue's update, which the store handles while the ship
    // runs; the notes of the ship's own steps keep their order, the commit of pending work first.
    const std::string merging = "Autoship: merging into main\u2026";
    for (const auto& chat : {pending, clean}) {
        const std::vector<std::string> all = notes(chat);
        EXPECT_EQ(std::count(all.begin(), all.end(), merging), 1);
    }
    EXPECT_THAT(stepNotes(pending),
                ElementsAre("Autoship: committed changes", "Autoship: synced this chat's branch from main",
                            "Autoship: merged into main \u00b7 " + first.substr(0, 7)));
    // No commit note here: the work of "b" was committed before the ship, so its first step is the
    // sync. The last note shows the first seven characters of the merged commit.
    EXPECT_THAT(stepNotes(clean), ElementsAre("Autoship: synced this chat's branch from main",
                                              "Autoship: merged into main \u00b7 " + tip.substr(0, 7)));
    // Once its ship has ended, the queue no longer counts the chat as live.
    EXPECT_FALSE(rig->loop.result(queue->isLive(SessionID("a"))));
}

// Both chats have the same committed work and differ in the stored figures alone: one changed file
// lets "one" ship, and no figures at all make "none" a chat with nothing to ship.
TEST_F(ShipTest, AFailingListingLeavesTheDecisionToTheStoredFigures) {
    activate();
    auto watched = std::make_shared<WatchedWorktrees>();
    watched->failListing = true;
    addChat("one", {.committed = "work\n",
                    .edit = [](Session& s) { s.diffStat = DiffStat{.filesChanged = 1}; },
                    .manager = watched});
    addChat("none", {.committed = "work\n", .manager = watched});

    EXPECT_TRUE(performShip("one").is<ShipStatus::Merged>());
    // The listing is the one thing that fails, so the integration is real and main gets its
    // commit.
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "Merge morvane/one into main");
    EXPECT_EQ(performShip("none"), ShipStatus::skipped("nothing to ship"));
}

TEST_F(ShipTest, ConflictedPathsKeepTheOrderTheIntegrationGave) {
    auto watched = std::make_shared<WatchedWorktrees>();
    // The paths are deliberately unsorted: sorting would give a.txt, m/n.txt, z.txt and fail the
    // comparison.
    watched->scripted = IntegrationResult::conflicted({{"z.txt"}, {"a.txt"}, {"m/n.txt"}});
    // The listing is still the real one, so the chat needs committed work to get as far as the
    // scripted integration.
    addChat("c", {.committed = "work\n", .manager = watched});
    EXPECT_EQ(performShip("c"), ShipStatus::conflicted({"z.txt", "a.txt", "m/n.txt"}));
}

// Feeds the final status in by hand, with no ship behind it, so that the list and the label can be
// chosen freely.
TEST_F(ShipTest, AConflictBannerListsThreePathsAtMost) {
    // The chat has no branch; the banner names it by its quoted title.
    auto c = addChat("c", {.edit = [](Session& s) { s.branch.reset(); }});
    const struct {
        std::string chat;
        std::vector<std::string> paths;
        std::string list;
        std::string label;
    } cases[] = {
        {"c", {"a", "b", "c"}, "a, b, c", "\u201cChat c\u201d"},
        {"c", {"a", "b", "c", "d"}, "a, b, c\u2026", "\u201cChat c\u201d"},
        // A chat that is gone still gets its banner.
        {"gone", {"a"}, "a", "this chat"},
    };
    // Three paths are listed in full; with four, the first three are followed by an ellipsis.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.list);
        handle(k.chat, ShipStatus::conflicted(k.paths));
        EXPECT_EQ(lastError(), "Autoship for " + k.label + " hit a merge conflict (" + k.list +
                                   "). Branch left intact; autoship is still armed and needs attention.");
        EXPECT_EQ(lastErrorSession(), SessionID(k.chat));
        // The shortening concerns the text alone: the status keeps all four paths of the second
        // case.
        EXPECT_EQ(statusIn(k.chat), ShipStatus::conflicted(k.paths));
    }
    // This is the note of the second case, with its four paths shortened as in the banner. The
    // case after it is about another chat and adds nothing here.
    EXPECT_EQ(notes(c).back(),
              "Autoship: merge conflict in a, b, c\u2026 \u2014 branch left intact. Autoship stays "
              "armed; resolve the conflict and it ships on the next merge.");
}

// The two requests have different targets, so the queue may run them side by side; what must keep
// them apart is the shipping's gate for the project.
TEST_F(ShipTest, TwoLinesOfOneProjectIntoTheRootTakeTurns) {
    activate();
    auto watched = std::make_shared<WatchedWorktrees>();
    watched->holdFirst = true;
    // The held integration blocks the thread it runs on. With a thread of its own it cannot keep
    // the other chat's ship from getting under way.
    addChat("a", {.committed = "a\n", .manager = watched, .ownBlockingThread = true});
    // "release" is checked out nowhere, so its integration runs in the root as well.
    addChat("b", {.committed = "b\n",
                  .edit = [](Session& s) { s.shipBranch = "release"; },
                  .manager = watched,
                  .ownBlockingThread = true});
    std::shared_ptr<MergeQueue> queue = onMainValue([&] { return state().mergeQueue(); });
    rig->loop.result(
        queue->enqueue({SessionID("a"), project.id, GitRef("main"), IntegrationStrategy::squash}));
    // Waits until "a" is inside its integration before "b" is enqueued; otherwise "b" might enter
    // first and be the one that is held.
    runUntil([&] { return watched->recorded().size() == 1; });
    rig->loop.result(
        queue->enqueue({SessionID("b"), project.id, GitRef("release"), IntegrationStrategy::squash}));
    // Waits until "b" really stands at the gate. Checked earlier, the missing "enter release"
    // could just mean that its ship had not got that far.
    runUntil(
        [&] { return onMainValue([&] { return ShipSteps::gateWaiters(shipping(), project.id); }) == 1; });
    EXPECT_THAT(watched->recorded(), ElementsAre("enter main"));

    watched->release();
    // "b" has no status at first, so the optional is tested before it is read.
    runUntil([&] { return statusIn("b") && statusIn("b")->isFinal(); });
    // "leave main" comes before "enter release": the second integration began after the first had
    // returned.
    EXPECT_THAT(watched->recorded(),
                ElementsAre("enter main", "leave main", "enter release", "leave release"));
    EXPECT_TRUE(statusIn("a")->is<ShipStatus::Merged>());
    EXPECT_TRUE(statusIn("b")->is<ShipStatus::Merged>());
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "Merge morvane/a into main");
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "release"}), "Merge morvane/b into release");
}

// Works the gate by hand, without ships, so that the order of waiting, leaving and releasing is
// fixed.
TEST_F(ShipTest, AShipThatStopsWaitingForItsProjectLeavesTheLine) {
    const ProjectID id = project.id;
    // Nobody holds the gate yet, so this returns at once and the test itself is the holder. Both
    // acquisitions below therefore have to wait.
    rig->loop.run(ShipSteps::acquireShipGate(shipping(), id));
    std::vector<std::string> outcomes;
    asio::cancellation_signal cancelFirst;
    // The slot is bound to this one completion handler, so the signal reaches the first waiter and
    // not the second.
    asio::co_spawn(rig->loop.context, ShipSteps::acquireShipGate(shipping(), id),
                   asio::bind_cancellation_slot(cancelFirst.slot(), [&](std::exception_ptr error) {
                       outcomes.push_back(error ? "first cancelled" : "first holds");
                   }));
    asio::co_spawn(
        rig->loop.context, ShipSteps::acquireShipGate(shipping(), id),
        [&](std::exception_ptr error) { outcomes.push_back(error ? "second cancelled" : "second holds"); });
    rig->loop.settle();
    // Two waiters: the holder is not counted.
    EXPECT_EQ(onMainValue([&] { return ShipSteps::gateWaiters(shipping(), id); }), 2u);

    // The cancelled acquisition ends with an error while the gate is still held, and its place in
    // the line goes with it. The second waiter must neither be woken nor dropped.
    cancelFirst.emit(asio::cancellation_type::all);
    rig->loop.settle();
    EXPECT_THAT(outcomes, ElementsAre("first cancelled"));
    EXPECT_EQ(onMainValue([&] { return ShipSteps::gateWaiters(shipping(), id); }), 1u);

    // The gate goes to the one still waiting, not to the one that left.
    onMain([&] { ShipSteps::releaseShipGate(shipping(), id); });
    EXPECT_THAT(outcomes, ElementsAre("first cancelled", "second holds"));
    // This release is for the second waiter, which now holds the gate. Nobody is left in line.
    onMain([&] { ShipSteps::releaseShipGate(shipping(), id); });
    EXPECT_EQ(onMainValue([&] { return ShipSteps::gateWaiters(shipping(), id); }), 0u);
}

// Builds by hand what a cut-off ship leaves in the root and in the journal, then lets the start-up
// settle it: first without any journal, then at the squash step, then at the pop step.
TEST_F(ShipTest, StartUpSettlesAShipTheLastRunWasCutOffInAndNamesWorkItCouldNotPutBack) {
    const fs::path journals = tmp / "ship-journals";
    // No folder, nothing to settle.
    rig->loop.run(shipping().settleInterruptedShips(journals));
    EXPECT_EQ(lastError(), std::nullopt);

    // The last run was killed between staging a squash into main and committing it, with the
    // user's draft set aside: the squash is undone and the draft comes back.
    const fs::path chat = tmp / "worktrees" / "chat";
    git(root, {"worktree", "add", "-q", "-b", "morvane/chat", chat.string(), "main"});
    commitFile(chat, "chat.txt", "chat\n", "chat work");
    // The draft is untracked, which is why the stash below needs --include-untracked; a plain
    // stash would leave it where it is.
    gittest::writeFile(root / "draft.txt", "the user's draft\n");
    git(root, {"stash", "push", "--include-untracked", "-m",
               "morvane-autoship: set aside main changes before merge"});
    // The stash and HEAD are noted before the squash, as the journal entry must describe what to
    // go back to.
    const std::string stash = git(root, {"rev-parse", "refs/stash"});
    const std::string head = git(root, {"rev-parse", "HEAD"});
    // Stages the chat's work and writes SQUASH_MSG without moving HEAD, which is the state between
    // the squash and its commit.
    git(root, {"merge", "--squash", "morvane/chat"});
    ShipJournal(journals).record(project.id, ShipJournal::Entry{.folder = root.string(),
                                                                .sessionWorktree = chat.string(),
                                                                .target = "main",
                                                                .step = ShipJournal::Step::squash,
                                                                .stashCommit = stash,
                                                                .headBefore = head});
    rig->loop.run(shipping().settleInterruptedShips(journals));
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), head);
    // The untracked draft is the whole status, so nothing of chat.txt is left staged or in the
    // folder.
    EXPECT_EQ(git(root, {"status", "--porcelain"}), "?? draft.txt");
    EXPECT_EQ(gittest::readFile(root / "draft.txt"), "the user's draft\n");
    // Git would offer a leftover SQUASH_MSG as the message of the next commit.
    EXPECT_FALSE(fs::exists(root / ".git" / "SQUASH_MSG"));

    // A pop that cannot be made (the draft is back in the way): the stash is kept and named.
    git(root, {"stash", "push", "--include-untracked", "-m",
               "morvane-autoship: set aside main changes before merge"});
    const std::string kept = git(root, {"rev-parse", "refs/stash"});
    // Git does not restore an untracked file over one that exists, so the pop fails and the stash
    // entry stays.
    gittest::writeFile(root / "draft.txt", "written again meanwhile\n");
    // Nothing is staged at this step, so the entry names just the stash that is still to be put
    // back.
    ShipJournal(journals).record(project.id, ShipJournal::Entry{.folder = root.string(),
                                                                .sessionWorktree = chat.string(),
                                                                .target = "main",
                                                                .step = ShipJournal::Step::pop,
                                                                .stashCommit = kept});
    rig->loop.run(shipping().settleInterruptedShips(journals));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    // The message has to carry the full commit ID, with which the user can find the work again.
    EXPECT_NE(error->find(kept), std::string::npos) << *error;
    EXPECT_EQ(git(root, {"rev-parse", "refs/stash"}), kept);
}

} // namespace
} // namespace morvane
