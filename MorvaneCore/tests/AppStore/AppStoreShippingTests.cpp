// Shipping finished chats through the store's merge queue, on real parts: a Control project over
// a real repository under the test's HOME, chats on real worktrees of it, real SQLite, the
// store's own merge queue, lock manager and observer of the queue's updates.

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
#include <boost/asio/thread_pool.hpp>

#include "../Git/GitTestSupport.h"
#include "../Git/WorktreeManagerStub.h"
#include "AppStoreChatOpsTestSupport.h"
#include "AppStoreShippingTestAccess.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;
using ShippingAccess = AppStoreShippingTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The real worktree manager, with what a test needs to see or change of it: a file listing that
// fails, a scripted integration outcome, and a first integration that waits until the test lets
// it go (on a thread of its own) while every integration's start and end are recorded.
class WatchedWorktrees final : public WorktreeManagerStub {
public:
    std::vector<std::string> unmergedFiles(const Worktree& worktree, const Project& project,
                                           const GitRef& target, std::stop_token cancel) override {
        if (failListing) throw GitError::commandFailed("git diff --name-only", 128, "fatal: scripted");
        return real.unmergedFiles(worktree, project, target, cancel);
    }
    void finalize(const Worktree& worktree, const Project& project, const CommitOption& commit,
                  const std::function<void()>& onCommit, std::stop_token cancel) override {
        real.finalize(worktree, project, commit, onCommit, cancel);
    }
    IntegrationResult integrate(const Worktree& worktree, const Project& project, const GitRef& target,
                                IntegrationStrategy strategy, const std::optional<std::string>& message,
                                const WorktreeIntegrator::Callbacks& callbacks,
                                std::stop_token cancel) override {
        if (scripted) return *scripted;
        bool waitHere = false;
        {
            std::lock_guard lock(mutex);
            steps.push_back("enter " + target.value);
            waitHere = holdFirst && !released && steps.size() == 1;
        }
        changed.notify_all();
        if (waitHere) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        }
        IntegrationResult result =
            real.integrate(worktree, project, target, strategy, message, callbacks, cancel);
        {
            std::lock_guard lock(mutex);
            steps.push_back("leave " + target.value);
        }
        changed.notify_all();
        return result;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return steps;
    }

    GitWorktreeManager real{GitRunner()};
    bool failListing = false;
    std::optional<IntegrationResult> scripted;
    bool holdFirst = false;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> steps;
};

struct ChatSetup {
    std::optional<std::string> uncommitted; // a.txt left in the worktree
    std::optional<std::string> committed;   // b.txt committed on the chat's branch
    std::function<void(Session&)> edit;
    std::shared_ptr<WorktreeManaging> manager; // the fixture's real one by default
    const Project* project = nullptr;          // the fixture's Control project by default
    bool ownBlockingThread = false;
};

class ShipTest : public gittest::GitTest {
protected:
    AppStore& store() { return *harness->store; }
    void onMain(const std::function<void()>& step) { harness->onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness->onMainValue(std::move(read)); }

    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(home / ".morvane" / "control" / "app");
        commitFile(root, "x.txt", "base\n", "x");
        git(root, {"branch", "release"});
        project = projectRecord("project-1", root);
        database = SQLiteMetadataStore::open(tmp / "metadata.sqlite");
        harness = std::make_unique<AppStoreHarness>();
        harness->rebuild(rigArguments(database, worktrees, tmp / "sessions", nullptr, nullptr,
                                      [] { return Date::fromReferenceSeconds(800000000); }));
        addProject(project);
    }

    void TearDown() override {
        if (harness) {
            std::optional<TaskHandle> observer =
                onMainValue([&] { return ShippingAccess::observer(store()); });
            if (observer) observer->cancel();
            // The queue never ends a stream: its reader is stopped.
            stopReading.emit(asio::cancellation_type::all);
            harness->settle();
            // Some controllers do their git work on the pool: their ends are waited for.
            std::vector<std::shared_ptr<SessionController>> all;
            onMain([&] {
                for (const auto& [id, controller] : store().controllers())
                    all.push_back(controller);
            });
            for (auto& controller : all) {
                bool done = false;
                asio::co_spawn(harness->context, controller->shutdown(),
                               [&](std::exception_ptr) { done = true; });
                runUntil([&] { return done; });
            }
            harness->settle();
            harness.reset();
        }
        pool.join();
        GitTest::TearDown();
    }

    void addProject(const Project& p) {
        database->saveProject(p);
        onMain([&] {
            store().modifyProjects([&](auto& all) { all.push_back(p); });
            store().modifyProjectsByID([&](auto& all) { all[p.id] = p; });
        });
    }

    // A chat of this computer whose turn has just finished, shipping on its own, on a worktree cut
    // from main.
    std::shared_ptr<SessionController> addChat(const std::string& id, ChatSetup setup = {}) {
        const Project& in = setup.project ? *setup.project : project;
        Session session = chatRecord(id, in.id.rawValue());
        session.autoShip = true;
        session.lastTurnDisposition = TurnDisposition::completed;
        Worktree worktree = worktrees->create(session.id, in, GitRef("main"), id);
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        session.baseSHA = worktree.baseSHA;
        if (setup.committed) commitFile(worktree.path, "b.txt", *setup.committed, "chat work");
        if (setup.uncommitted) gittest::writeFile(fs::path(worktree.path) / "a.txt", *setup.uncommitted);
        if (setup.edit) setup.edit(session);
        database->saveSession(session);
        SessionController::Arguments arguments{.session = session,
                                               .backend = std::make_shared<ScriptedBackend>(),
                                               .worktreeManager = setup.manager ? setup.manager : worktrees,
                                               .project = in,
                                               .worktree = worktree,
                                               .metadataStore = database,
                                               .now = [] { return Date::fromReferenceSeconds(800000000); }};
        std::shared_ptr<SessionController> controller;
        if (setup.ownBlockingThread) {
            SessionHeader header;
            header.sessionID = session.id;
            header.createdAt = session.createdAt;
            arguments.transcript =
                std::make_shared<TranscriptWriter>(transcriptLocation(tmp / "sessions", session.id), header);
            controller = SessionController::create(harness->context.get_executor(), pool.get_executor(),
                                                   harness->settings, std::move(arguments));
        } else {
            controller = harness->makeController(tmp / "sessions", std::move(arguments));
        }
        onMain([&] {
            store().modifyControllers([&](auto& all) { all[session.id] = controller; });
            store().modifySummaries([&](auto& rows) { rows.push_back(rowOf(session)); });
        });
        return controller;
    }

    void activate() { harness->run(store().fileLocks().activateConflictArbitration()); }

    ShipStatus performShip(const std::string& id, const ProjectID& in = ProjectID("project-1")) {
        return harness->result(ShippingAccess::performShip(
            store(), ShipRequest{SessionID(id), in, GitRef("main"), IntegrationStrategy::squash}));
    }
    void handle(const std::string& id, ShipStatus status) {
        harness->run(ShippingAccess::handleShipUpdate(store(), ShipUpdate{SessionID(id), std::move(status)}));
    }

    // Every update of the store's merge queue from now on.
    void followShips() {
        std::shared_ptr<MergeQueue> queue = onMainValue([&] { return store().mergeQueue(); });
        stream =
            std::make_shared<std::unique_ptr<MergeQueue::UpdateStream>>(harness->result(queue->updates()));
        asio::co_spawn(harness->context, readShips(stream, &updates),
                       asio::bind_cancellation_slot(stopReading.slot(), asio::detached));
        harness->settle();
    }
    static asio::awaitable<void> readShips(std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> from,
                                           std::vector<ShipUpdate>* into) {
        while (std::optional<ShipUpdate> next = co_await (*from)->next())
            into->push_back(std::move(*next));
    }
    std::vector<ShipStatus> statusesOf(const std::string& id) const {
        std::vector<ShipStatus> all;
        for (const auto& update : updates)
            if (update.sessionID == SessionID(id)) all.push_back(update.status);
        return all;
    }

    // One after another, before the first has got far.
    static asio::awaitable<void> enqueueAll(std::shared_ptr<MergeQueue> queue,
                                            std::vector<ShipRequest> requests) {
        for (auto& request : requests) {
            const bool accepted = co_await queue->enqueue(request);
            EXPECT_TRUE(accepted);
        }
    }

    std::vector<std::string> notes(const std::shared_ptr<SessionController>& controller) {
        std::vector<std::string> texts;
        for (const AgentEvent& e : harness->result(controller->transcriptSoFar()))
            if (const auto* note = e.kind.payloadIf<kind::Note>()) texts.push_back(note->text);
        return texts;
    }
    std::vector<std::string> stepNotes(const std::shared_ptr<SessionController>& controller) {
        std::vector<std::string> texts = notes(controller);
        std::erase(texts, "Autoship: merging into main\u2026");
        return texts;
    }
    Session record(const std::shared_ptr<SessionController>& controller) {
        return harness->result(controller->snapshot()).session;
    }
    std::optional<std::string> lastError() {
        return onMainValue([&] { return store().lastError(); });
    }
    std::optional<SessionID> lastErrorSession() {
        return onMainValue([&] { return store().lastErrorSessionID(); });
    }
    std::optional<ShipStatus> statusIn(const std::string& id) {
        return onMainValue([&]() -> std::optional<ShipStatus> {
            auto found = store().shipStatuses().find(SessionID(id));
            if (found == store().shipStatuses().end()) return std::nullopt;
            return found->second;
        });
    }
    std::string head(const std::string& ref) { return git(root, {"rev-parse", ref}); }

    // Runs the loop until `done` holds, for work that finishes on another thread.
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting";
            harness->context.restart();
            harness->context.run_one_for(std::chrono::milliseconds(10));
        }
    }

    fs::path root;
    Project project;
    std::shared_ptr<GitWorktreeManager> worktrees = std::make_shared<GitWorktreeManager>(GitRunner());
    std::shared_ptr<SQLiteMetadataStore> database;
    std::unique_ptr<AppStoreHarness> harness;
    asio::thread_pool pool{2};
    std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> stream;
    asio::cancellation_signal stopReading;
    std::vector<ShipUpdate> updates;
};

TEST_F(ShipTest, AChatTheShipCannotTakeIsSkippedAndTheTargetStaysAsItWas) {
    const fs::path plainRoot = makeRepo(tmp / "plain");
    Project plain = projectRecord("plain", plainRoot);
    addProject(plain);
    addChat("gone", {.committed = "work\n"});
    onMain([&] { store().modifyControllers([](auto& all) { all.erase(SessionID("gone")); }); });
    addChat("off", {.committed = "work\n", .edit = [](Session& s) { s.autoShip = false; }});
    addChat("archived", {.committed = "work\n", .edit = [](Session& s) { s.archived = true; }});
    addChat("busy", {.committed = "work\n", .edit = [](Session& s) { s.status = SessionStatus::running; }});
    addChat("asking", {.committed = "work\n",
                       .edit = [](Session& s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; }});
    addChat("plain", {.committed = "work\n", .project = &plain});
    addChat("unknown",
            {.committed = "work\n", .edit = [](Session& s) { s.projectID = ProjectID("nowhere"); }});
    addChat("idle", {.edit = [](Session& s) { s.diffStat = DiffStat{.filesChanged = 1}; }});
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
    EXPECT_EQ(head("main"), mainBefore);
    EXPECT_EQ(git(plainRoot, {"rev-parse", "main"}), plainBefore);
}

TEST_F(ShipTest, AQueuedChatIsCommittedSquashedIntoItsTargetAndAnnouncedStepByStep) {
    activate();
    followShips();
    // The user has a file of their own in the root, where main is checked out.
    gittest::writeFile(root / "notes.txt", "mine\n");
    auto pending = addChat("a", {.uncommitted = "edit\n"});
    auto clean = addChat("b", {.committed = "done\n"});
    std::shared_ptr<MergeQueue> queue = onMainValue([&] { return store().mergeQueue(); });

    harness->run(
        enqueueAll(queue, {{SessionID("a"), project.id, GitRef("main"), IntegrationStrategy::squash},
                           {SessionID("b"), project.id, GitRef("main"), IntegrationStrategy::squash}}));
    harness->settle();

    const std::string tip = head("main");
    ASSERT_EQ(statusesOf("a").size(), 3u);
    EXPECT_EQ(statusesOf("a")[0], ShipStatus::queued(0));
    EXPECT_EQ(statusesOf("a")[1], ShipStatus::merging());
    ASSERT_TRUE(statusesOf("a")[2].is<ShipStatus::Merged>());
    EXPECT_THAT(statusesOf("b"),
                ElementsAre(ShipStatus::queued(1), ShipStatus::merging(), ShipStatus::merged(tip)));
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
    EXPECT_THAT(stepNotes(clean), ElementsAre("Autoship: synced this chat's branch from main",
                                              "Autoship: merged into main \u00b7 " + tip.substr(0, 7)));
    EXPECT_FALSE(harness->result(queue->isLive(SessionID("a"))));
}

TEST_F(ShipTest, AFailingListingLeavesTheDecisionToTheStoredFigures) {
    activate();
    auto watched = std::make_shared<WatchedWorktrees>();
    watched->failListing = true;
    addChat("one", {.committed = "work\n",
                    .edit = [](Session& s) { s.diffStat = DiffStat{.filesChanged = 1}; },
                    .manager = watched});
    addChat("none", {.committed = "work\n", .manager = watched});

    EXPECT_TRUE(performShip("one").is<ShipStatus::Merged>());
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "Merge morvane/one into main");
    EXPECT_EQ(performShip("none"), ShipStatus::skipped("nothing to ship"));
}

TEST_F(ShipTest, ConflictedPathsKeepTheOrderTheIntegrationGave) {
    auto watched = std::make_shared<WatchedWorktrees>();
    watched->scripted = IntegrationResult::conflicted({{"z.txt"}, {"a.txt"}, {"m/n.txt"}});
    addChat("c", {.committed = "work\n", .manager = watched});
    EXPECT_EQ(performShip("c"), ShipStatus::conflicted({"z.txt", "a.txt", "m/n.txt"}));
}

TEST_F(ShipTest, AConflictWithTheUsersWorkKeepsAutoshipArmedAndPutsTheirFileBack) {
    activate();
    auto e = addChat("e", {.edit = [](Session& s) { s.title = "Fix x"; }});
    const Session chat = record(e);
    gittest::writeFile(fs::path(*chat.worktreePath) / "x.txt", "from E\n");
    // The user is on main: a change to x.txt committed there, and another left uncommitted.
    commitFile(root, "x.txt", "from the user\n", "user edit");
    gittest::writeFile(root / "x.txt", "the user's draft\n");
    const std::string mainBefore = head("main");
    harness->run(ShippingAccess::shipIfCompleted(store(), SessionID("e")));
    harness->settle();

    EXPECT_EQ(statusIn("e"), ShipStatus::conflicted({"x.txt"}));
    EXPECT_EQ(notes(e).back(), "Autoship: merge conflict in x.txt \u2014 branch left intact. Autoship stays "
                               "armed; resolve the conflict and it ships on the next merge.");
    EXPECT_EQ(lastError(), "Autoship for \u201cFix x\u201d on branch morvane/e hit a merge conflict (x.txt). "
                           "Branch left intact; autoship is still armed and needs attention.");
    EXPECT_EQ(lastErrorSession(), SessionID("e"));
    EXPECT_TRUE(record(e).autoShip);
    EXPECT_TRUE(record(e).autoShipConflict);
    EXPECT_EQ(head("main"), mainBefore);
    EXPECT_EQ(gittest::readFile(root / "x.txt"), "the user's draft\n");
    EXPECT_EQ(git(root, {"status", "--porcelain", "--", "x.txt"}), "M x.txt");
}

TEST_F(ShipTest, AShipOverTheUsersEditOfAFileItChangesKeepsTheirFileAndSaysSo) {
    activate();
    auto h = addChat("h", {.edit = [](Session& s) { s.title = "Fix x"; }});
    const Session chat = record(h);
    gittest::writeFile(fs::path(*chat.worktreePath) / "x.txt", "from H\n");
    // The user, on main in the root, is editing the same file and has staged the edit.
    gittest::writeFile(root / "x.txt", "the user's draft\n");
    git(root, {"add", "x.txt"});
    harness->run(ShippingAccess::shipIfCompleted(store(), SessionID("h")));
    harness->settle();

    ASSERT_TRUE(statusIn("h") && statusIn("h")->is<ShipStatus::Merged>());
    EXPECT_EQ(git(root, {"show", "main:x.txt"}), "from H");
    EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(gittest::readFile(root / "x.txt"), "the user's draft\n");
    EXPECT_EQ(git(root, {"ls-files", "--unmerged"}), "");
    const std::string stash = git(root, {"rev-parse", "refs/stash"});
    EXPECT_EQ(git(root, {"show", stash + "^2:x.txt"}), "the user's draft") << "what was staged is kept";
    const std::string left = "left x.txt in " + root.string() +
                             " as they were, since they have local changes: main's new versions are in the "
                             "index, not in those files; what was staged there is kept in the stash as " +
                             stash + ".";
    EXPECT_EQ(lastError(),
              "Autoship for \u201cFix x\u201d on branch morvane/h merged into main, but " + left);
    EXPECT_EQ(lastErrorSession(), SessionID("h"));
    const std::vector<std::string> all = notes(h);
    EXPECT_NE(std::find(all.begin(), all.end(), "Autoship: merged, but " + left), all.end());
}

TEST_F(ShipTest, AFailedShipTurnsAutoshipOffAndTheOpenChatHasSeenIt) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "the open chat" : "another chat");
        TearDown();
        SetUp();
        activate();
        gittest::writeScript(root / ".git" / "hooks" / "pre-commit", "echo refused >&2\nexit 1\n");
        auto f = addChat("f", {.uncommitted = "edit\n"});
        if (open) onMain([&] { store().setOpenSessionID(SessionID("f")); });
        harness->run(ShippingAccess::shipIfCompleted(store(), SessionID("f")));
        harness->settle();

        const std::optional<ShipStatus> status = statusIn("f");
        ASSERT_TRUE(status && status->is<ShipStatus::Failed>());
        const std::string message = std::get<ShipStatus::Failed>(status->value).payload.message;
        EXPECT_THAT(message, ::testing::HasSubstr("refused"));
        EXPECT_EQ(notes(f).back(), "Autoship: failed \u2014 " + message + ". Autoship turned off.");
        EXPECT_EQ(lastError(), "Autoship for \u201cChat f\u201d on branch morvane/f failed: " + message +
                                   ". Autoship turned off for this chat.");
        EXPECT_EQ(lastErrorSession(), SessionID("f"));
        EXPECT_FALSE(record(f).autoShip);
        EXPECT_EQ(record(f).autoShipFailed, !open);
        EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "x");
    }
}

TEST_F(ShipTest, AConflictBannerListsThreePathsAtMost) {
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
    for (const auto& k : cases) {
        SCOPED_TRACE(k.list);
        handle(k.chat, ShipStatus::conflicted(k.paths));
        EXPECT_EQ(lastError(), "Autoship for " + k.label + " hit a merge conflict (" + k.list +
                                   "). Branch left intact; autoship is still armed and needs attention.");
        EXPECT_EQ(lastErrorSession(), SessionID(k.chat));
        EXPECT_EQ(statusIn(k.chat), ShipStatus::conflicted(k.paths));
    }
    EXPECT_EQ(notes(c).back(),
              "Autoship: merge conflict in a, b, c\u2026 \u2014 branch left intact. Autoship stays "
              "armed; resolve the conflict and it ships on the next merge.");
}

TEST_F(ShipTest, AMergedShipGivesTheLocksBackAndIsAnnouncedOnce) {
    auto m = addChat("m", {.edit = [](Session& s) { s.autoShipConflict = true; }});
    std::shared_ptr<DavevaLockManager> locks = onMainValue([&] { return store().lockManager(); });
    harness->run(locks->restore({{"main", "a.txt", SessionID("m")}, {"main", "b.txt", SessionID("m")}}));
    onMain([&] { store().setOpenSessionID(SessionID("m")); });

    handle("m", ShipStatus::queued(0));
    EXPECT_FALSE(onMainValue([&] { return ShippingAccess::shippedAt(store()).contains(SessionID("m")); }));
    handle("m", ShipStatus::merged("0123456789abcdef"));

    EXPECT_EQ(notes(m).back(), "Autoship: merged into main \u00b7 0123456");
    EXPECT_THAT(harness->result(locks->heldPaths(SessionID("m"))), IsEmpty());
    EXPECT_TRUE(onMainValue(
        [&] { return ShippingAccess::agentMergeShippedSessions(store()).contains(SessionID("m")); }));
    EXPECT_TRUE(onMainValue([&] { return ShippingAccess::shippedAt(store()).contains(SessionID("m")); }));
    EXPECT_FALSE(record(m).autoShipConflict);
    EXPECT_FALSE(onMainValue([&] { return store().openSession()->autoShipConflict; }));
    const auto feed = onMainValue([&] { return store().activityFeed(); });
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].event.kind, FeedEvent::Kind::shipped());
    EXPECT_EQ(feed[0].event.sessionID, SessionID("m"));
    EXPECT_EQ(feed[0].event.detail, "0123456");
    EXPECT_EQ(feed[0].event.projectName, project.name);

    // Skipped is recorded with its time and nothing else happens.
    const std::size_t noteCount = notes(m).size();
    handle("m", ShipStatus::skipped("nothing to ship"));
    EXPECT_EQ(notes(m).size(), noteCount);
    EXPECT_EQ(statusIn("m"), ShipStatus::skipped("nothing to ship"));
    EXPECT_TRUE(onMainValue([&] { return ShippingAccess::shippedAt(store()).contains(SessionID("m")); }));
    EXPECT_EQ(onMainValue([&] { return store().activityFeed(); }).size(), 1u);
}

TEST_F(ShipTest, ActivatingTwiceLeavesOneObserverAndEachUpdateIsHandledOnce) {
    activate();
    const std::optional<TaskHandle> first = onMainValue([&] { return ShippingAccess::observer(store()); });
    activate();
    ASSERT_TRUE(first);
    EXPECT_EQ(onMainValue([&] { return ShippingAccess::observer(store()); }), first);

    auto a = addChat("a", {.committed = "work\n"});
    harness->run(ShippingAccess::shipIfCompleted(store(), SessionID("a")));
    harness->settle();
    const std::string tip = head("main");
    // A second observer would add every note of the updates twice.
    const std::vector<std::string> all = notes(a);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Autoship: merging into main\u2026"), 1);
    EXPECT_THAT(stepNotes(a), ElementsAre("Autoship: synced this chat's branch from main",
                                          "Autoship: merged into main \u00b7 " + tip.substr(0, 7)));
}

TEST_F(ShipTest, TwoLinesOfOneProjectIntoTheRootTakeTurns) {
    activate();
    auto watched = std::make_shared<WatchedWorktrees>();
    watched->holdFirst = true;
    addChat("a", {.committed = "a\n", .manager = watched, .ownBlockingThread = true});
    // "release" is checked out nowhere, so its integration runs in the root as well.
    addChat("b", {.committed = "b\n",
                  .edit = [](Session& s) { s.shipBranch = "release"; },
                  .manager = watched,
                  .ownBlockingThread = true});
    std::shared_ptr<MergeQueue> queue = onMainValue([&] { return store().mergeQueue(); });
    harness->result(
        queue->enqueue({SessionID("a"), project.id, GitRef("main"), IntegrationStrategy::squash}));
    runUntil([&] { return watched->recorded().size() == 1; });
    harness->result(
        queue->enqueue({SessionID("b"), project.id, GitRef("release"), IntegrationStrategy::squash}));
    runUntil(
        [&] { return onMainValue([&] { return ShippingAccess::gateWaiters(store(), project.id); }) == 1; });
    EXPECT_THAT(watched->recorded(), ElementsAre("enter main"));

    watched->release();
    runUntil([&] { return statusIn("b") && statusIn("b")->isFinal(); });
    EXPECT_THAT(watched->recorded(),
                ElementsAre("enter main", "leave main", "enter release", "leave release"));
    EXPECT_TRUE(statusIn("a")->is<ShipStatus::Merged>());
    EXPECT_TRUE(statusIn("b")->is<ShipStatus::Merged>());
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "Merge morvane/a into main");
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "release"}), "Merge morvane/b into release");
}

TEST_F(ShipTest, AShipThatStopsWaitingForItsProjectLeavesTheLine) {
    const ProjectID id = project.id;
    harness->run(ShippingAccess::acquireShipGate(store(), id));
    std::vector<std::string> outcomes;
    asio::cancellation_signal cancelFirst;
    asio::co_spawn(harness->context, ShippingAccess::acquireShipGate(store(), id),
                   asio::bind_cancellation_slot(cancelFirst.slot(), [&](std::exception_ptr error) {
                       outcomes.push_back(error ? "first cancelled" : "first holds");
                   }));
    asio::co_spawn(
        harness->context, ShippingAccess::acquireShipGate(store(), id),
        [&](std::exception_ptr error) { outcomes.push_back(error ? "second cancelled" : "second holds"); });
    harness->settle();
    EXPECT_EQ(onMainValue([&] { return ShippingAccess::gateWaiters(store(), id); }), 2u);

    cancelFirst.emit(asio::cancellation_type::all);
    harness->settle();
    EXPECT_THAT(outcomes, ElementsAre("first cancelled"));
    EXPECT_EQ(onMainValue([&] { return ShippingAccess::gateWaiters(store(), id); }), 1u);

    // The gate goes to the one still waiting, not to the one that left.
    onMain([&] { ShippingAccess::releaseShipGate(store(), id); });
    EXPECT_THAT(outcomes, ElementsAre("first cancelled", "second holds"));
    onMain([&] { ShippingAccess::releaseShipGate(store(), id); });
    EXPECT_EQ(onMainValue([&] { return ShippingAccess::gateWaiters(store(), id); }), 0u);
}

TEST_F(ShipTest, StartUpQueuesAgainWhatTheLastRunWouldStillHaveShipped) {
    activate();
    auto a = addChat("a", {.committed = "a\n"});
    addChat("asking", {.committed = "b\n",
                       .edit = [](Session& s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; }});
    addChat("stuck", {.committed = "c\n", .edit = [](Session& s) { s.autoShipConflict = true; }});
    addChat("done");

    harness->run(store().shipping().requeueCompletedShips());
    harness->settle();

    EXPECT_TRUE(statusIn("a") && statusIn("a")->is<ShipStatus::Merged>());
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "Merge morvane/a into main");
    EXPECT_EQ(statusIn("asking"), std::nullopt);
    EXPECT_EQ(statusIn("stuck"), std::nullopt);
    EXPECT_EQ(statusIn("done"), std::nullopt);
}

TEST_F(ShipTest, StartUpSettlesAShipTheLastRunWasCutOffInAndNamesWorkItCouldNotPutBack) {
    const fs::path journals = tmp / "ship-journals";
    // No folder, nothing to settle.
    harness->run(store().shipping().settleInterruptedShips(journals));
    EXPECT_EQ(lastError(), std::nullopt);

    // The last run was killed between staging a squash into main and committing it, with the
    // user's draft set aside: the squash is undone and the draft comes back.
    const fs::path chat = tmp / "worktrees" / "chat";
    git(root, {"worktree", "add", "-q", "-b", "morvane/chat", chat.string(), "main"});
    commitFile(chat, "chat.txt", "chat\n", "chat work");
    gittest::writeFile(root / "draft.txt", "the user's draft\n");
    git(root, {"stash", "push", "--include-untracked", "-m",
               "morvane-autoship: set aside main changes before merge"});
    const std::string stash = git(root, {"rev-parse", "refs/stash"});
    const std::string head = git(root, {"rev-parse", "HEAD"});
    git(root, {"merge", "--squash", "morvane/chat"});
    ShipJournal(journals).record(project.id, ShipJournal::Entry{.folder = root.string(),
                                                                .sessionWorktree = chat.string(),
                                                                .target = "main",
                                                                .step = ShipJournal::Step::squash,
                                                                .stashCommit = stash,
                                                                .headBefore = head});
    harness->run(store().shipping().settleInterruptedShips(journals));
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(root, {"status", "--porcelain"}), "?? draft.txt");
    EXPECT_EQ(gittest::readFile(root / "draft.txt"), "the user's draft\n");
    EXPECT_FALSE(fs::exists(root / ".git" / "SQUASH_MSG"));

    // A pop that cannot be made (the draft is back in the way): the stash is kept and named.
    git(root, {"stash", "push", "--include-untracked", "-m",
               "morvane-autoship: set aside main changes before merge"});
    const std::string kept = git(root, {"rev-parse", "refs/stash"});
    gittest::writeFile(root / "draft.txt", "written again meanwhile\n");
    ShipJournal(journals).record(project.id, ShipJournal::Entry{.folder = root.string(),
                                                                .sessionWorktree = chat.string(),
                                                                .target = "main",
                                                                .step = ShipJournal::Step::pop,
                                                                .stashCommit = kept});
    harness->run(store().shipping().settleInterruptedShips(journals));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(kept), std::string::npos) << *error;
    EXPECT_EQ(git(root, {"rev-parse", "refs/stash"}), kept);
}

} // namespace
} // namespace morvane
