// Shipping a finished chat through the store's merge queue where the open chat takes part: a
// merge announced in the activity feed and the open chat's record; on real parts: a Control
// project over a real repository under the test's HOME, chats on real worktrees of it, real
// SQLite, the store's own merge queue, lock manager and observer of the queue's updates. The
// shipping alone is tested in `Shipping/`, and with the turn end in `TurnEnd/`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// Drives a store's shipping step by step on the harness's main loop and checks what a merge leaves
// behind in locks, notes, session records, status map and activity feed. `SetUp` builds
// repository, database, harness and project in that order, since each needs the ones before it.
// `addChat` turns a `StoreShipChat` into a worktree, a saved session and a registered controller.
// From there a ship status reaches the store through `handle`, which bypasses the queue, while
// `followShips` collects what the queue itself publishes into `updates`. `TearDown` has to stop
// the readers before it drains the loop and shuts the controllers down.
struct StoreShipChat {
    std::optional<std::string> uncommitted; // a.txt left in the worktree
    std::optional<std::string> committed;   // b.txt committed on the chat's branch
    // Runs after worktree, branch and base are filled in and before the session is saved, so it
    // can override any of them and the change reaches both the database row and the controller.
    std::function<void(Session&)> edit;
    std::shared_ptr<WorktreeManaging> manager; // the fixture's real one by default
    const Project* project = nullptr;          // the fixture's Control project by default
    // Set, the controller gets the fixture's `pool` for its blocking work and a transcript writer
    // made here; unset, the harness builds it. With the pool, work ends on another thread, so a
    // test waits with `runUntil`, as settling the loop alone may return too early.
    bool ownBlockingThread = false;
};

class StoreShipTest : public gittest::GitTest {
protected:
    AppStore& store() { return *harness->store; }
    void onMain(const std::function<void()>& step) { harness->onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness->onMainValue(std::move(read)); }

    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(home / ".morvane" / "control" / "app");
        commitFile(root, "x.txt", "base\n", "x");
        // Cut after x.txt is committed, so `release` and main start at the same commit and a ship
        // has a second possible target.
        git(root, {"branch", "release"});
        project = projectRecord("project-1", root);
        database = SQLiteMetadataStore::open(tmp / "metadata.sqlite");
        harness = std::make_unique<AppStoreHarness>();
        // The clock is fixed at the same instant that `addChat` gives its controllers, so times
        // taken by the store and by a chat compare equal.
        harness->rebuild(rigArguments(database, worktrees, tmp / "sessions", nullptr, nullptr,
                                      [] { return Date::fromReferenceSeconds(800000000); }));
        addProject(project);
    }

    void TearDown() override {
        if (harness) {
            // The handle is read on the main loop, where the store's state lives, and cancelled
            // before `settle`: the observer follows the queue's endless updates and would not
            // finish by itself.
            std::optional<TaskHandle> observer =
                onMainValue([&] { return ShippingAccess::observer(store().shipping()); });
            if (observer) observer->cancel();
            // The queue never ends a stream: its reader is stopped.
            stopReading.emit(asio::cancellation_type::all);
            harness->settle();
            // Some controllers do their git work on the pool: their ends are waited for.
            std::vector<std::shared_ptr<SessionController>> all;
            // The controllers are copied out as shared pointers first, so the loop below holds
            // them alive and doesn't walk the store's map while shutdowns run.
            onMain([&] {
                for (const auto& [id, controller] : store().controllers())
                    all.push_back(controller);
            });
            for (auto& controller : all) {
                bool done = false;
                // The handler sets `done` whether or not the shutdown threw, so a failing one does
                // not keep the wait going until its deadline.
                asio::co_spawn(harness->context, controller->shutdown(),
                               [&](std::exception_ptr) { done = true; });
                runUntil([&] { return done; });
            }
            harness->settle();
            harness.reset();
        }
        // Joined only after the controllers have shut down and the harness is gone, so no new work
        // is posted to the pool while it waits for its threads.
        pool.join();
        GitTest::TearDown();
    }

    // The project goes to the database and then, in one step on the main loop, into both the list
    // and the map by id, so that no other code on the loop sees it in one but not the other.
    void addProject(const Project& p) {
        database->saveProject(p);
        onMain([&] {
            store().modifyProjects([&](auto& all) { all.push_back(p); });
            store().modifyProjectsByID([&](auto& all) { all[p.id] = p; });
        });
    }

    // A chat of this computer whose turn has just finished, shipping on its own, on a worktree cut
    // from main.
    std::shared_ptr<SessionController> addChat(const std::string& id, StoreShipChat setup = {}) {
        const Project& in = setup.project ? *setup.project : project;
        Session session = chatRecord(id, in.id.rawValue());
        session.autoShip = true;
        session.lastTurnDisposition = TurnDisposition::completed;
        Worktree worktree = worktrees->create(session.id, in, GitRef("main"), id);
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        // The base is the commit the worktree was cut at, taken before b.txt is committed below;
        // that commit therefore lies past the base, as the chat's own work.
        session.baseSHA = worktree.baseSHA;
        if (setup.committed) commitFile(worktree.path, "b.txt", *setup.committed, "chat work");
        if (setup.uncommitted) gittest::writeFile(fs::path(worktree.path) / "a.txt", *setup.uncommitted);
        if (setup.edit) setup.edit(session);
        database->saveSession(session);
        // Built from `session` only now, after `edit`, so the controller starts from the same
        // record that was saved.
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
        // Controller and sidebar row are registered in the same step, so the store doesn't show a
        // chat that has no controller behind it.
        onMain([&] {
            store().modifyControllers([&](auto& all) { all[session.id] = controller; });
            store().modifySummaries([&](auto& rows) { rows.push_back(rowOf(session)); });
        });
        return controller;
    }

    void activate() { harness->run(store().fileLocks().activateConflictArbitration()); }

    // Runs the ship itself and returns its final status, without enqueueing. The default project
    // id must match the one `SetUp` registers; the target is main, by squash.
    ShipStatus performShip(const std::string& id, const ProjectID& in = ProjectID("project-1")) {
        return harness->result(ShippingAccess::performShip(
            store().shipping(), ShipRequest{SessionID(id), in, GitRef("main"), IntegrationStrategy::squash}));
    }
    // Since the queue is not involved, the status may carry a commit id that the repository does
    // not have, such as 0123456789abcdef.
    void handle(const std::string& id, ShipStatus status) {
        harness->run(ShippingAccess::handleShipUpdate(store().shipping(),
                                                      ShipUpdate{SessionID(id), std::move(status)}));
    }

    // Every update of the store's merge queue from now on.
    void followShips() {
        std::shared_ptr<MergeQueue> queue = onMainValue([&] { return store().mergeQueue(); });
        // The reader coroutine and the fixture share ownership of the stream, so it stays alive
        // for as long as the reader is suspended in it.
        stream =
            std::make_shared<std::unique_ptr<MergeQueue::UpdateStream>>(harness->result(queue->updates()));
        // The slot lets `TearDown` end the reader. A slot holds one handler, so `followShips` is
        // for one call per test: a second reader would take the first one's place in it.
        asio::co_spawn(harness->context, readShips(stream, &updates),
                       asio::bind_cancellation_slot(stopReading.slot(), asio::detached));
        // Lets the reader reach its first wait before the test goes on.
        harness->settle();
    }
    static asio::awaitable<void> readShips(std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> from,
                                           std::vector<ShipUpdate>* into) {
        // Ends when the stream gives no value; otherwise it stays suspended here until cancelled.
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
            // Awaited one by one, so the requests enter the queue in the vector's order.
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
        // Drops only notes equal to the whole announcement. From "Autoship: merging into main…"
        // and "Autoship: merged into main · 0123456" the second is left.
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
            // On timeout this fails the test and returns from `runUntil` alone; the caller carries
            // on.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting";
            // A context that has run out of work is stopped and would return at once, so it is
            // restarted before each turn.
            harness->context.restart();
            // The 10 ms limit brings the loop back to `done` even when no handler arrives, as when
            // a pool thread is still busy.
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
    // Filled by `readShips` through a plain pointer, so the reader must have ended before the
    // fixture goes.
    std::vector<ShipUpdate> updates;
};

TEST_F(StoreShipTest, AMergedShipGivesTheLocksBackAndIsAnnouncedOnce) {
    // Starts with the conflict flag set, so the checks below show that the merge clears it.
    auto m = addChat("m", {.edit = [](Session& s) { s.autoShipConflict = true; }});
    std::shared_ptr<DavevaLockManager> locks = onMainValue([&] { return store().lockManager(); });
    harness->run(locks->restore({{"main", "a.txt", SessionID("m")}, {"main", "b.txt", SessionID("m")}}));
    // With the chat open, the store keeps a record of it beside the controller's; both are checked
    // for the cleared flag.
    onMain([&] { store().setOpenSessionID(SessionID("m")); });

    // Being queued must not count as shipped: the time appears only with the merge.
    handle("m", ShipStatus::queued(0));
    EXPECT_FALSE(onMainValue([&] { return ShippingAccess::shippedAt(store()).contains(SessionID("m")); }));
    handle("m", ShipStatus::merged("0123456789abcdef"));

    // The note and the feed show the first seven characters: 0123456789abcdef becomes 0123456.
    EXPECT_EQ(notes(m).back(), "Autoship: merged into main \u00b7 0123456");
    EXPECT_THAT(harness->result(locks->heldPaths(SessionID("m"))), IsEmpty());
    EXPECT_TRUE(onMainValue(
        [&] { return ShippingAccess::agentMergeShippedSessions(store()).contains(SessionID("m")); }));
    EXPECT_TRUE(onMainValue([&] { return ShippingAccess::shippedAt(store()).contains(SessionID("m")); }));
    EXPECT_FALSE(record(m).autoShipConflict);
    EXPECT_FALSE(onMainValue([&] { return store().openSession()->autoShipConflict; }));
    const auto feed = onMainValue([&] { return store().activityFeed(); });
    // Must stop the test here when the feed is empty, as the next lines index its first entry.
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

} // namespace
} // namespace morvane
