// The file locks between chats on a drained io_context: grants, queues, releases and fences,
// the store's callbacks, deadlocks, restoring and the views.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../Process/ProcessTestSupport.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::runBounded;
using ::testing::UnorderedElementsAre;
using LockEventKind = DavevaLockEvent::Kind;
using LockPaths = std::vector<std::string>;

// Shared between a test and the callbacks it installs. The vectors collect what the manager passed
// in, in call order, while dead, fencesPass, update and reapGate are the answers handed back. A
// test changes an answer between two calls to steer the next one.
struct Recorded {
    std::vector<DavevaLockLedgerRecord> records;
    std::vector<std::pair<SessionID, LockEvent>> events;
    std::vector<std::vector<DavevaHead>> fenceChecks;
    std::set<SessionID> dead;
    std::vector<SessionID> reapChecks;
    // When set, every reap check waits for it before it answers.
    std::shared_ptr<OneShotEvent> reapGate;
    std::vector<std::pair<SessionID, LockPaths>> updates;
    // Starts false, so once checkFence is installed a fence stands until a test sets this to true.
    bool fencesPass = false;
    LockUpdateResult update;
};

// The callbacks are free coroutines that take their arguments by value, so the coroutine frame
// owns them, recorder included. A lambda that was itself the coroutine would keep its captures in
// the lambda object, which may be gone when the body resumes.
asio::awaitable<void> recordRecord(std::shared_ptr<Recorded> into, DavevaLockLedgerRecord record) {
    into->records.push_back(std::move(record));
    co_return;
}
asio::awaitable<void> recordEvent(std::shared_ptr<Recorded> into, SessionID session, LockEvent event) {
    into->events.emplace_back(std::move(session), std::move(event));
    co_return;
}
asio::awaitable<bool> checkFence(std::shared_ptr<Recorded> into, std::vector<DavevaHead> heads) {
    into->fenceChecks.push_back(std::move(heads));
    co_return into->fencesPass;
}
asio::awaitable<bool> checkDead(std::shared_ptr<Recorded> into, SessionID session) {
    // Noted before the wait, so a test can see that a check has begun while it is still held at
    // the gate.
    into->reapChecks.push_back(session);
    // The local copy keeps the event alive during the wait, even if the test replaces reapGate
    // meanwhile. The set of dead chats is read after the wait, so changes made while the check is
    // held still count.
    if (auto gate = into->reapGate) co_await gate->wait();
    co_return into->dead.contains(session);
}
asio::awaitable<LockUpdateResult> updateCopy(std::shared_ptr<Recorded> into, SessionID session,
                                             LockPaths paths) {
    into->updates.emplace_back(std::move(session), std::move(paths));
    // Returns a copy, so the same answer serves each later grant until the test sets another.
    co_return into->update;
}

asio::awaitable<LockUpdateResult> failUpdate(SessionID, LockPaths) {
    throw std::runtime_error("merge failed to start");
    // Never reached, but the co_return makes this function a coroutine. Without it the exception
    // would leave the plain call instead of surfacing when the returned awaitable is awaited.
    co_return LockUpdateResult{};
}

// Heads from here differ in seq alone, so two made with the same number compare equal and can be
// matched against what the ledger recorded.
DavevaHead headAt(std::uint64_t seq) {
    return {{"4F2C0A6E-0000-4000-8000-000000000001", DavevaStreamKind::history, std::nullopt},
            "manifest",
            1,
            seq,
            false};
}

class DavevaLockManagerTest : public ::testing::Test {
protected:
    // Runs whatever is ready and never blocks, so a request suspended on a lock simply stays
    // pending. The restart is needed because an io_context that ran out of work is stopped, and
    // poll would then return 0 without running anything. The loop ends at the first poll that
    // finds no ready handler.
    void drain() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
    template <class T> T run(asio::awaitable<T> work) { return runBounded(io, std::move(work)); }
    void run(asio::awaitable<void> work) { runBounded(io, std::move(work)); }

    // Every callback installed, writing into `seen`.
    void install() {
        // The lambdas capture this copy of the pointer rather than the fixture, so the recorder
        // lives as long as any callback that writes to it.
        auto into = seen;
        run(manager->setLedgerAppend(
            [into](DavevaLockLedgerRecord r) { return recordRecord(into, std::move(r)); }));
        run(manager->setLockEventHandler(
            [into](SessionID s, LockEvent e) { return recordEvent(into, std::move(s), std::move(e)); }));
        run(manager->setFenceCheck(
            [into](std::vector<DavevaHead> h) { return checkFence(into, std::move(h)); }));
        run(manager->setReapCheck([into](SessionID s) { return checkDead(into, std::move(s)); }));
        run(manager->setUpdateOnGrant(
            [into](SessionID s, LockPaths p) { return updateCopy(into, std::move(s), std::move(p)); }));
    }

    // For requests that must settle without another chat giving anything up. The outcome need not
    // be a plain grant: a conflict found by the update settles the request too.
    AcquireOutcome acquireNow(const std::string& session, const std::string& domain, LockPaths files) {
        auto pending = start(session, domain, std::move(files));
        drain();
        EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << session << " waits";
        return pending.get();
    }
    // Drains before it returns, so the request has either settled or joined the queue by then.
    // Consecutive calls therefore queue in the order they are written, which the tests on queue
    // order depend on.
    std::future<AcquireOutcome> start(const std::string& session, const std::string& domain,
                                      LockPaths files) {
        auto pending = asio::co_spawn(
            io, manager->acquire(SessionID(session), LockDomain{domain}, std::move(files)), asio::use_future);
        drain();
        return pending;
    }
    // A zero timeout reads the state without blocking or consuming the result, so it may be asked
    // repeatedly, but not after get(), which leaves the future invalid.
    static bool waiting(std::future<AcquireOutcome>& pending) {
        return pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
    // Lists one entry per domain: a path held in both main and release appears twice.
    LockPaths held(const std::string& session) { return run(manager->heldPaths(SessionID(session))); }
    // Keeps the locks category alone, so that exact comparisons are not upset by log lines from
    // elsewhere.
    LockPaths lockLines() const {
        LockPaths lines;
        for (const auto& record : log.records())
            if (record.category == LogCategory::locks) lines.push_back(record.message);
        return lines;
    }

    // Must stay ahead of manager, whose initialiser takes the executor from it. Members are
    // destroyed in reverse order, so the context also outlives the manager.
    asio::io_context io;
    std::shared_ptr<DavevaLockManager> manager = std::make_shared<DavevaLockManager>(io.get_executor());
    std::shared_ptr<Recorded> seen = std::make_shared<Recorded>();
    CapturedLog log;
};

TEST(DavevaLockPaths, AgentsPathsNormaliseToOneSetAndOverlapByWholeComponents) {
    // Nine inputs give two paths: four spellings of src/a.c, one of docs, and four that name
    // nothing and vanish. The result is sorted, since docs comes first although it was given last.
    EXPECT_THAT(DavevaLockManager::normalize(
                    {" ./src/a.c", "src/a.c/", "/src/a.c", "././src/a.c", "", "  ", "/", "./", "docs/"}),
                ElementsAre("docs", "src/a.c"));
    // Whole components are compared, not characters: src covers src/a.c but not srcs/x. Empty
    // components in the middle are ignored, so src//a.c meets src/a.c. The empty string overlaps
    // nothing, not even itself, whereas a path of slashes alone overlaps everything beneath it.
    struct Case {
        std::string a, b;
        bool overlap;
    } cases[] = {
        {"src", "src", true},
        {"src", "src/a.c", true},
        {"src/x/y", "src", true},
        {"src", "srcs/x", false},
        {"src", "src2/a.c", false},
        {"src//a.c", "src/a.c", true},
        {"", "src", false},
        {"", "", false},
        {"//", "anything/at/all", true},
    };
    for (const auto& c : cases) {
        // Each pair is tried in both orders, because a request for a folder must meet a lock on a
        // file inside it just as the reverse does.
        EXPECT_EQ(DavevaLockManager::overlaps(c.a, c.b), c.overlap) << c.a << " / " << c.b;
        EXPECT_EQ(DavevaLockManager::overlaps(c.b, c.a), c.overlap) << c.b << " / " << c.a;
    }
}

TEST(DavevaLockPaths, EverySpellingOfOneFileFoldsToOneNormalFormNeverAboveTheRoot) {
    // A double dot removes the component before it and does nothing at the root. In
    // ../../x/../secret.txt the first two have nothing to remove, x is then added and removed
    // again, and secret.txt remains.
    struct Case {
        std::string spelling, normal;
    } cases[] = {
        {"src/../secret.txt", "secret.txt"},
        {"../secret.txt", "secret.txt"},
        {"../../x/../secret.txt", "secret.txt"},
        {"./lib/./../secret.txt/", "secret.txt"},
        {"a//b/./c", "a/b/c"},
        {" /a/b/c/ ", "a/b/c"},
        {"a/b/..", "a"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(DavevaLockManager::normalize({c.spelling}), ElementsAre(c.normal)) << c.spelling;
    // In x/../.. the first double dot removes x and the second finds nothing left, so the result
    // is empty rather than a path above the root.
    EXPECT_THAT(DavevaLockManager::normalize({"a/..", "..", ".", "x/../.."}), IsEmpty())
        << "a path that folds to the root names no file";
    // Duplicates are dropped after folding: three different strings become equal and leave one
    // entry.
    EXPECT_THAT(DavevaLockManager::normalize({"src/../secret.txt", "secret.txt", "./x/../secret.txt"}),
                ElementsAre("secret.txt"));
}

// One table serves held and fenced paths alike, so the two kinds of block cannot drift apart in
// how they match. The last row shows that the domain must match as well as the path.
TEST_F(DavevaLockManagerTest, ThePrefixRuleDecidesWhoWaitsForAHeldOrAFencedPath) {
    struct Case {
        std::string held, asked, domain;
        bool blocks;
    } cases[] = {
        {"src", "src", "main", true},
        {"src", "src/a.c", "main", true},
        {"src/a.c", "src", "main", true},
        {"src/x/y", "src", "main", true},
        {"a/b/c", "a/b", "main", true},
        {"src", "srcs/x", "main", false},
        {"src", "srcs", "main", false},
        {"src", "src2/a.c", "main", false},
        {"src/a.c", "src/a.cpp", "main", false},
        {"a/b", "a/c", "main", false},
        {"src", "src", "release", false},
    };
    // Each row builds its own managers, so a lock or fence left by one row cannot decide the next.
    for (const auto& c : cases) {
        // Held by another chat.
        auto held = std::make_shared<DavevaLockManager>(io.get_executor());
        EXPECT_EQ(run(held->acquire(SessionID("h"), LockDomain{"main"}, {c.held})),
                  AcquireOutcome::granted());
        EXPECT_EQ(run(held->wouldBlock(SessionID("w"), LockDomain{c.domain}, {c.asked})), c.blocks)
            << c.held << " held, " << c.asked << " asked in " << c.domain;

        // Fenced by the asking chat itself: a fence blocks its own releaser alike.
        auto fenced = std::make_shared<DavevaLockManager>(io.get_executor());
        // A check that refuses keeps the fence standing for the question below. With no check
        // installed the fence would fall as soon as it was made, and no row would block.
        run(fenced->setFenceCheck([](std::vector<DavevaHead>) -> asio::awaitable<bool> { co_return false; }));
        EXPECT_EQ(run(fenced->acquire(SessionID("h"), LockDomain{"main"}, {c.held})),
                  AcquireOutcome::granted());
        // Passing required heads is what turns the given-up path into a fence. With an empty list
        // the path would simply be free.
        run(fenced->release(SessionID("h"), {c.held}, {headAt(1)}));
        // The asker is the chat that held the path. A lock of its own would not block it, so a
        // true here can come from the fence alone.
        EXPECT_EQ(run(fenced->wouldBlock(SessionID("h"), LockDomain{c.domain}, {c.asked})), c.blocks)
            << c.held << " fenced, " << c.asked << " asked in " << c.domain;
    }
}

TEST_F(DavevaLockManagerTest, TwoSpellingsOfOneFileAreOneLock) {
    EXPECT_EQ(acquireNow("a", "main", {"src/../secret.txt"}), AcquireOutcome::granted());
    EXPECT_THAT(held("a"), ElementsAre("secret.txt"));
    for (const std::string other : {"secret.txt", "../secret.txt", "./lib/../secret.txt/"})
        EXPECT_TRUE(run(manager->wouldBlock(SessionID("b"), LockDomain{"main"}, {other}))) << other;
    // The same file name in another folder is a different path: the first components, src and
    // secret.txt, already differ.
    EXPECT_FALSE(run(manager->wouldBlock(SessionID("b"), LockDomain{"main"}, {"src/secret.txt"})));
    EXPECT_EQ(acquireNow("a", "main", {"secret.txt"}), AcquireOutcome::granted());
    EXPECT_THAT(held("a"), ElementsAre("secret.txt")) << "held once, not twice";

    // Folds to secret.txt, since the second double dot has nothing left to remove, and so queues
    // behind chat a.
    auto b = start("b", "main", {"x/../../secret.txt"});
    EXPECT_TRUE(waiting(b));

    // Restored locks land in the same form.
    run(manager->restore(
        {{"main", "docs/./guide/../readme.md", SessionID("c")}, {"main", "..", SessionID("c")}}));
    // The restored entry that folds to the root leaves no lock behind, so one path comes out of
    // two entries.
    EXPECT_THAT(held("c"), ElementsAre("docs/readme.md"));
    EXPECT_TRUE(run(manager->wouldBlock(SessionID("d"), LockDomain{"main"}, {"docs/readme.md"})));

    // And so are released ones.
    run(manager->release(SessionID("a"), {"other/../secret.txt"}, {}));
    drain();
    ASSERT_FALSE(waiting(b));
    EXPECT_EQ(b.get(), AcquireOutcome::granted());
    EXPECT_THAT(held("b"), ElementsAre("secret.txt"));
    // The second acquire by chat a is logged under the normal form.
    EXPECT_THAT(lockLines(),
                ::testing::Contains("LOCKTRACE acquire noop session=a already-holds secret.txt"));
}

TEST_F(DavevaLockManagerTest, AGrantIsRecordedBeforeTheUpdateAndAnnouncedAfterIt) {
    install();
    seen->update = {LockUpdateResult::Kind::changed, {"src/a.c"}, "diff text"};
    // The update reported a change, so the grant comes back as grantedNeedsReground and carries
    // the update's paths and text. The two spellings passed in count as one path.
    EXPECT_EQ(acquireNow("a", "main", {"./src/a.c", "src/a.c/"}),
              (AcquireOutcome{AcquireOutcome::Kind::grantedNeedsReground, {"src/a.c"}, "diff text"}));
    seen->update = {LockUpdateResult::Kind::conflicted, {"b"}, ""};
    EXPECT_EQ(acquireNow("a", "main", {"b"}),
              (AcquireOutcome{AcquireOutcome::Kind::updateConflict, {"b"}, ""}));
    EXPECT_THAT(held("a"), ElementsAre("b", "src/a.c")) << "the lock stays held whatever the update found";

    // What the chat holds already, in any domain, or paths that normalise to nothing: no record,
    // no event, no update.
    seen->update = {LockUpdateResult::Kind::conflicted, {"b"}, ""};
    const std::size_t records = seen->records.size();
    const std::size_t events = seen->events.size();
    // The update's answer is still set to conflicted, so if an update ran for either of these
    // calls the outcome would be updateConflict instead of granted. The first call asks in release
    // for a path held in main, and that counts as already held.
    EXPECT_EQ(acquireNow("a", "release", {"src/a.c"}), AcquireOutcome::granted());
    EXPECT_EQ(acquireNow("a", "main", {" ", "./", ""}), AcquireOutcome::granted());
    EXPECT_EQ(seen->records.size(), records);
    EXPECT_EQ(seen->events.size(), events);

    // The ledger is brought to rest before its records are compared, so the comparison does not
    // depend on how far the appends have got.
    run(manager->ledgerQuiesce());
    EXPECT_EQ(seen->records.front(),
              (DavevaLockLedgerRecord{
                  LockEventKind::acquired, LockDomain{"main"}, SessionID("a"), {"src/a.c"}, {}}));
    EXPECT_EQ(seen->events.front().second, (LockEvent{LockEvent::Kind::acquired, {"src/a.c"}}));
    // The last line ends in a space because the list of paths after it is empty. An exact match
    // needs that space kept.
    EXPECT_THAT(lockLines(), ElementsAre("LOCKTRACE acquire granted session=a domain=main files=src/a.c",
                                         "LOCKTRACE acquire granted session=a domain=main files=b",
                                         "LOCKTRACE acquire noop session=a already-holds src/a.c",
                                         "LOCKTRACE acquire noop session=a already-holds "));
}

TEST_F(DavevaLockManagerTest, AFailedUpdateStillLeavesTheLockHeldAndTheQueuedGrantCompleted) {
    // Just the update callback is installed, and it throws. The first grant goes through acquire
    // directly and the second through the queue after a release. On both ways the exception must
    // neither reach the caller nor undo the lock.
    run(manager->setUpdateOnGrant(&failUpdate));
    EXPECT_EQ(acquireNow("a", "main", {"x"}), AcquireOutcome::granted());
    auto b = start("b", "main", {"x"});
    run(manager->release(SessionID("a"), {"x"}, {}));
    drain();
    ASSERT_FALSE(waiting(b));
    EXPECT_EQ(b.get(), AcquireOutcome::granted());
    EXPECT_THAT(held("b"), ElementsAre("x"));
}

TEST_F(DavevaLockManagerTest, AHeldPathQueuesOverlappingRequestsInItsDomainOnlyUntilItIsReleased) {
    install();
    EXPECT_EQ(acquireNow("a", "main", {"src/a.c"}), AcquireOutcome::granted());
    EXPECT_TRUE(run(manager->wouldBlock(SessionID("b"), LockDomain{"main"}, {"src"})));
    EXPECT_FALSE(run(manager->wouldBlock(SessionID("b"), LockDomain{"main"}, {"srcs/x"})));
    // Chat a holds src/a.c, which overlaps src, yet its own lock does not stand in its way when it
    // widens to the folder.
    EXPECT_FALSE(run(manager->wouldBlock(SessionID("a"), LockDomain{"main"}, {"src"})))
        << "never blocked by itself";

    auto b = start("b", "main", {"src"});
    EXPECT_TRUE(waiting(b));
    // Chat b is granted here while its request in main is still queued, so one chat can wait in
    // one domain and hold in another.
    EXPECT_EQ(acquireNow("b", "release", {"src"}), AcquireOutcome::granted())
        << "another domain is no conflict";
    EXPECT_TRUE(run(manager->isWaiting(SessionID("b"))));
    // The view lists holders, waiters and fences in that order. The lock in release must not show
    // up in it.
    EXPECT_EQ(run(manager->state(LockDomain{"main"})),
              (DomainLockState{{{SessionID("a"), {"src/a.c"}}}, {{SessionID("b"), {"src"}}}, {}}));

    run(manager->release(SessionID("a"), {"src/a.c"}, {}));
    drain();
    ASSERT_FALSE(waiting(b));
    EXPECT_EQ(b.get(), AcquireOutcome::granted());
    // Two entries for one path, one from release and one from main.
    EXPECT_THAT(held("b"), ElementsAre("src", "src"));
    EXPECT_FALSE(run(manager->isWaiting(SessionID("b"))));

    run(manager->ledgerQuiesce());
    const LockDomain main{"main"};
    // Records follow the order of the changes: the released record of chat a comes before the
    // acquired record it made possible. Replaying them the other way round would show two chats
    // holding overlapping paths.
    EXPECT_THAT(
        seen->records,
        ElementsAre(DavevaLockLedgerRecord{LockEventKind::acquired, main, SessionID("a"), {"src/a.c"}, {}},
                    DavevaLockLedgerRecord{LockEventKind::queued, main, SessionID("b"), {"src"}, {}},
                    DavevaLockLedgerRecord{
                        LockEventKind::acquired, LockDomain{"release"}, SessionID("b"), {"src"}, {}},
                    DavevaLockLedgerRecord{LockEventKind::released, main, SessionID("a"), {"src/a.c"}, {}},
                    DavevaLockLedgerRecord{LockEventKind::acquired, main, SessionID("b"), {"src"}, {}}));
    std::vector<LockEvent> ofB;
    for (const auto& [session, event] : seen->events)
        if (session == SessionID("b")) ofB.push_back(event);
    // The two acquired events are equal, one for each domain, and the order of events is left open
    // here.
    EXPECT_THAT(ofB, UnorderedElementsAre(LockEvent{LockEvent::Kind::waiting, {"src"}},
                                          LockEvent{LockEvent::Kind::acquired, {"src"}},
                                          LockEvent{LockEvent::Kind::acquired, {"src"}}));
}

TEST_F(DavevaLockManagerTest, WaitersThatFitInOnePassAreGrantedAndUpdatedInQueueOrder) {
    install();
    EXPECT_EQ(acquireNow("h", "main", {"a", "b", "c"}), AcquireOutcome::granted());
    // The waiters queue for c, a, b, an order that differs from the sorted paths, so the checks
    // below can tell queue order from path order.
    auto w1 = start("w1", "main", {"c"});
    auto w2 = start("w2", "main", {"a"});
    auto w3 = start("w3", "main", {"b"});
    // Overlaps the path that w2 wants, so the grant to w2 earlier in the same pass must already
    // count against it.
    auto w4 = start("w4", "main", {"a/inner"});
    run(manager->ledgerQuiesce());
    // Cleared after the ledger is at rest, so that what is compared below comes from the release
    // alone.
    seen->records.clear();
    seen->updates.clear();

    run(manager->releaseAll(SessionID("h"), {}));
    drain();
    EXPECT_FALSE(waiting(w1));
    EXPECT_FALSE(waiting(w2));
    EXPECT_FALSE(waiting(w3));
    EXPECT_TRUE(waiting(w4)) << "w2 came first for a";
    using Update = std::pair<SessionID, LockPaths>;
    EXPECT_THAT(seen->updates, ElementsAre(Update{SessionID("w1"), {"c"}}, Update{SessionID("w2"), {"a"}},
                                           Update{SessionID("w3"), {"b"}}));
    run(manager->ledgerQuiesce());
    const LockDomain main{"main"};
    // The holder's three paths make one released record, while each waiter gets an acquired record
    // of its own.
    EXPECT_THAT(
        seen->records,
        ElementsAre(
            DavevaLockLedgerRecord{LockEventKind::released, main, SessionID("h"), {"a", "b", "c"}, {}},
            DavevaLockLedgerRecord{LockEventKind::acquired, main, SessionID("w1"), {"c"}, {}},
            DavevaLockLedgerRecord{LockEventKind::acquired, main, SessionID("w2"), {"a"}, {}},
            DavevaLockLedgerRecord{LockEventKind::acquired, main, SessionID("w3"), {"b"}, {}}));

    run(manager->release(SessionID("w2"), {"a"}, {}));
    drain();
    ASSERT_FALSE(waiting(w4));
    EXPECT_THAT(held("w4"), ElementsAre("a/inner"));
}

TEST_F(DavevaLockManagerTest, ANewcomerPassesAnEarlierWaiterWhoseDeltaStaysFixed) {
    EXPECT_EQ(acquireNow("h", "main", {"a"}), AcquireOutcome::granted());
    auto w1 = start("w1", "main", {"a", "b"});
    // Path b is free although w1 has asked for it: a waiting request reserves nothing.
    EXPECT_EQ(acquireNow("n", "main", {"b"}), AcquireOutcome::granted());
    run(manager->release(SessionID("h"), {"a"}, {}));
    EXPECT_TRUE(waiting(w1)) << "w1 now waits for b as well";
    // The request settles as a whole. With a free but b taken, w1 stayed pending, and this release
    // is the first moment when both are free.
    run(manager->release(SessionID("n"), {"b"}, {}));
    drain();
    ASSERT_FALSE(waiting(w1));
    EXPECT_THAT(held("w1"), ElementsAre("a", "b"));
}

TEST_F(DavevaLockManagerTest, TwoWaitersOfOneChatWithOverlappingDeltasAreGrantedOnePassApart) {
    EXPECT_EQ(acquireNow("h", "main", {"src"}), AcquireOutcome::granted());
    auto first = start("w", "main", {"src/a.c"});
    // Both requests belong to one chat, so its own lock on src/a.c would not block src. They still
    // overlap each other, and one pass grants just the first of them.
    auto second = start("w", "main", {"src"});
    run(manager->release(SessionID("h"), {"src"}, {}));
    drain();
    EXPECT_FALSE(waiting(first));
    EXPECT_TRUE(waiting(second));
    // No release is left to start another pass, so the second request needs this poll to be
    // granted.
    run(manager->poll(LockDomain{"main"}));
    drain();
    EXPECT_FALSE(waiting(second));
}

TEST_F(DavevaLockManagerTest, BlockedWaitersTakeTurnsAtTheHeadOfTheQueue) {
    EXPECT_EQ(acquireNow("h", "main", {"x"}), AcquireOutcome::granted());
    auto one = start("one", "main", {"x"});
    auto two = start("two", "main", {"x"});
    // Names the chat at the front of the queue. There must be at least one waiter, since front()
    // on an empty list is undefined.
    auto heads = [&] {
        const DomainLockState view = run(manager->state(LockDomain{"main"}));
        return view.waiters.front().session.rawValue();
    };
    EXPECT_EQ(heads(), "one");
    // A pass that leaves the head blocked moves it to the back: one, two becomes two, one, and the
    // next poll turns it round again.
    run(manager->poll(LockDomain{"main"}));
    EXPECT_EQ(heads(), "two");
    run(manager->poll(LockDomain{"main"}));
    EXPECT_EQ(heads(), "one");
    // Chat one holds nothing, but its queued request is cancelled, which leaves a queue of one for
    // the next poll.
    run(manager->releaseAll(SessionID("one"), {}));
    run(manager->poll(LockDomain{"main"}));
    EXPECT_EQ(heads(), "two") << "a single waiter stays first";
    drain();
    EXPECT_EQ(one.get(), AcquireOutcome::cancelled());
}

TEST_F(DavevaLockManagerTest, ReleasesGiveUpNormalisedPathsInEveryDomainAndNothingBeneathAFolder) {
    run(manager->restore({
        {"main", "src/b.c", SessionID("a")},
        {"main", "src/a.c", SessionID("a")},
        {"main", "src", SessionID("a")},
        {"release", "src/a.c", SessionID("a")},
        {"main", "docs/x.md", SessionID("other")},
    }));
    // A chat may hold a folder and files inside it as separate entries. The double src/a.c is the
    // same path in main and in release.
    EXPECT_THAT(held("a"), ElementsAre("src", "src/a.c", "src/a.c", "src/b.c"));
    // The first path matches in both domains and takes two entries away. The other two name a path
    // held by another chat and one held by nobody, and both are passed over without failing the
    // release.
    run(manager->release(SessionID("a"), {" ./src/a.c", "docs/x.md", "nowhere"}, {headAt(7)}));
    EXPECT_THAT(held("a"), ElementsAre("src", "src/b.c")) << "the folder src keeps the files under it";
    EXPECT_THAT(held("other"), ElementsAre("docs/x.md")) << "another chat's lock stays";
    EXPECT_THAT(run(manager->allReleasingPaths()), IsEmpty())
        << "without a fence check the fences fall at once";

    run(manager->release(SessionID("a"), {"src/"}, {}));
    run(manager->release(SessionID("a"), {"docs/x.md"}, {}));
    run(manager->releaseAll(SessionID("a"), {}));
    run(manager->releaseAll(SessionID("a"), {}));
    EXPECT_THAT(held("a"), IsEmpty());
    // Five calls leave four lines, because the release of docs/x.md, which chat a does not hold,
    // logs nothing. The second releaseAll does log, though it too finds nothing held.
    EXPECT_THAT(lockLines(),
                ElementsAre("LOCKTRACE release session=a paths=src/a.c,src/a.c remaining=2 fenced=1",
                            "LOCKTRACE release session=a paths=src remaining=1 fenced=0",
                            "LOCKTRACE releaseAll session=a paths=src/b.c",
                            "LOCKTRACE releaseAll session=a held-nothing"))
        << "a release of nothing the chat holds says nothing";
    EXPECT_THAT(run(manager->sessionsHoldingLocks()), ElementsAre(SessionID("other")));
}

TEST_F(DavevaLockManagerTest, AFencedPathBlocksEveryoneUntilARecheckPassesAndIsTestedOncePerHeadList) {
    install();
    LockPaths ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back("f" + std::to_string(i));
    ten.push_back("src");
    EXPECT_EQ(acquireNow("a", "main", ten), AcquireOutcome::granted());
    run(manager->release(SessionID("a"), ten, {headAt(1)}));
    // Eleven paths were fenced with the same list of heads, so one check answers for them all. It
    // runs as part of the release itself.
    EXPECT_EQ(seen->fenceChecks.size(), 1u);
    EXPECT_THAT(held("a"), IsEmpty());
    EXPECT_EQ(run(manager->releasingPaths(LockDomain{"main"})).size(), 11u);

    auto own = start("a", "main", {"f0"});
    auto beneath = start("b", "main", {"src/deep/x"});
    EXPECT_TRUE(waiting(own)) << "the chat that fenced it queues behind its own fence";
    EXPECT_TRUE(waiting(beneath));
    // Chat a waits on its own fence, yet no chat holds that path, so there is no holder for an
    // edge to point to.
    EXPECT_THAT(run(manager->deadlockedSessions()), IsEmpty()) << "a fence makes no wait-for edge";
    EXPECT_FALSE(run(manager->isIdle()));

    // Reap checks serve as the trace of a grant pass, since a pass asks about its waiters. The
    // count stays put when no pass runs and grows when one does.
    const std::size_t reapChecks = seen->reapChecks.size();
    run(manager->recheckFences());
    EXPECT_TRUE(waiting(own));
    EXPECT_EQ(seen->reapChecks.size(), reapChecks) << "no fence fell, so no grant pass ran";
    seen->fencesPass = true;
    run(manager->recheckFences());
    drain();
    EXPECT_GT(seen->reapChecks.size(), reapChecks);
    EXPECT_FALSE(waiting(own));
    EXPECT_FALSE(waiting(beneath));
    EXPECT_THAT(run(manager->allReleasingPaths()), IsEmpty());
    // One check at the release, one at the recheck that failed and one at the recheck that passed.
    EXPECT_EQ(seen->fenceChecks.size(), 3u);
    run(manager->recheckFences());
    EXPECT_EQ(seen->fenceChecks.size(), 3u) << "nothing fenced, nothing tested";

    run(manager->ledgerQuiesce());
    // The first record is the grant, so the release is the second. It carries the heads the fence
    // waits for.
    EXPECT_EQ(seen->records[1].kind, LockEventKind::released);
    EXPECT_THAT(seen->records[1].requiredHeads, ElementsAre(headAt(1)));
}

TEST_F(DavevaLockManagerTest, AFenceInTwoDomainsIsListedOnceAndOnlyHeldOnesLeaveIdle) {
    // With fencesPass left false, both fences stand for the rest of the test.
    run(manager->setFenceCheck(
        [into = seen](std::vector<DavevaHead> h) { return checkFence(into, std::move(h)); }));
    run(manager->restore({{"main", "x", SessionID("a")}, {"release", "x", SessionID("a")}}));
    run(manager->releaseAll(SessionID("a"), {headAt(2)}));
    EXPECT_THAT(run(manager->allReleasingPaths()), ElementsAre("x"));
    EXPECT_THAT(run(manager->releasingPaths(LockDomain{"release"})), ElementsAre("x"));
    // Fences alone do not keep the manager from being idle, nor do they make the chat that
    // released the paths a holder.
    EXPECT_TRUE(run(manager->isIdle()));
    EXPECT_THAT(run(manager->sessionsHoldingLocks()), IsEmpty());
}

TEST_F(DavevaLockManagerTest, ReleasingAllCancelsTheChatsWaitersAndRecordsEachDomainOnce) {
    install();
    EXPECT_EQ(acquireNow("h", "d1", {"x"}), AcquireOutcome::granted());
    EXPECT_EQ(acquireNow("h", "d2", {"y"}), AcquireOutcome::granted());
    EXPECT_EQ(acquireNow("w", "d1", {"mine"}), AcquireOutcome::granted());
    // Chat w waits in two domains but holds a path in d1 alone, which gives the two released
    // records below their different contents.
    auto in1 = start("w", "d1", {"x"});
    auto in2 = start("w", "d2", {"y"});
    auto other = start("o", "d2", {"y"});
    run(manager->ledgerQuiesce());
    seen->records.clear();
    seen->events.clear();

    run(manager->releaseAll(SessionID("w"), {}));
    drain();
    EXPECT_EQ(in1.get(), AcquireOutcome::cancelled());
    EXPECT_EQ(in2.get(), AcquireOutcome::cancelled());
    EXPECT_TRUE(waiting(other)) << "another chat's waiter stays";
    run(manager->ledgerQuiesce());
    // The record for d2 has no paths: w held nothing there, but its cancelled waiter still has to
    // be recorded. The order of the domains is left open.
    EXPECT_THAT(
        seen->records,
        UnorderedElementsAre(
            DavevaLockLedgerRecord{LockEventKind::released, LockDomain{"d1"}, SessionID("w"), {"mine"}, {}},
            DavevaLockLedgerRecord{LockEventKind::released, LockDomain{"d2"}, SessionID("w"), {}, {}}));
    // One event for the path given up. The cancelled waiters raise none.
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_EQ(seen->events[0].second, (LockEvent{LockEvent::Kind::released, {"mine"}}));
    EXPECT_THAT(run(manager->rawState()).waits,
                ElementsAre(DavevaLockManager::RawWait{SessionID("o"), LockDomain{"d2"}, {"y"}}));
}

TEST_F(DavevaLockManagerTest, DeadWaitersAreReapedAtTheNextPassAndOnlyWaitersThatWereChecked) {
    install();
    EXPECT_EQ(acquireNow("h", "main", {"x"}), AcquireOutcome::granted());
    auto first = start("gone", "main", {"x"});
    auto second = start("gone", "main", {"x/y"});
    auto alive = start("alive", "main", {"x"});
    seen->dead = {SessionID("gone")};
    run(manager->ledgerQuiesce());
    seen->records.clear();

    run(manager->poll(LockDomain{"main"}));
    drain();
    EXPECT_EQ(first.get(), AcquireOutcome::cancelled());
    EXPECT_EQ(second.get(), AcquireOutcome::cancelled());
    EXPECT_TRUE(waiting(alive));
    // The check runs once per waiter, not once per chat, and in queue order. The exact list also
    // shows that queueing the three requests asked nothing.
    EXPECT_THAT(seen->reapChecks, ElementsAre(SessionID("gone"), SessionID("gone"), SessionID("alive")));
    run(manager->ledgerQuiesce());
    const DavevaLockLedgerRecord reaped{
        LockEventKind::released, LockDomain{"main"}, SessionID("gone"), {}, {}};
    // Each reaped waiter leaves a released record without paths, so one chat with two waiters
    // yields two equal records.
    EXPECT_THAT(seen->records, ElementsAre(reaped, reaped));
    EXPECT_THAT(held("h"), ElementsAre("x")) << "reaping never touches held paths";
}

TEST_F(DavevaLockManagerTest, AWaiterThatQueuesWhileTheReapChecksRunStaysUntilTheNextRelease) {
    install();
    EXPECT_EQ(acquireNow("h", "main", {"x", "y"}), AcquireOutcome::granted());
    auto first = start("gone", "main", {"x"});
    seen->dead = {SessionID("gone")};
    seen->reapGate = std::make_shared<OneShotEvent>();

    // Spawned rather than run to its end, because the pass has to stay suspended at the gate while
    // another request queues.
    auto pass = asio::co_spawn(io, manager->poll(LockDomain{"main"}), asio::use_future);
    drain();
    // Fatal on failure: unless the pass is held at this point, the late request would not arrive
    // in the middle of it and the rest would prove nothing.
    ASSERT_EQ(seen->reapChecks.size(), 1u) << "the pass waits in its reap check";
    auto late = start("gone", "main", {"x/y"});
    EXPECT_TRUE(waiting(late));
    seen->reapGate->set();
    drain();
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(first.get(), AcquireOutcome::cancelled());
    // Its chat is known to be dead by now, but this waiter joined after the pass had chosen whom
    // to check, so the pass leaves it alone.
    EXPECT_TRUE(waiting(late)) << "it was not among the waiters checked";
    EXPECT_TRUE(run(manager->isWaiting(SessionID("gone"))));

    // The next release in the domain runs a pass, which drops it.
    run(manager->release(SessionID("h"), {"y"}, {}));
    // The released path y has no bearing on x/y. Any release in the domain is enough, since the
    // pass looks at all its waiters.
    drain();
    ASSERT_FALSE(waiting(late));
    EXPECT_EQ(late.get(), AcquireOutcome::cancelled());
    EXPECT_FALSE(run(manager->isWaiting(SessionID("gone"))));
    EXPECT_THAT(held("h"), ElementsAre("x"));
}

TEST_F(DavevaLockManagerTest, OnlyChatsOnAWaitForCycleAreDeadlocked) {
    EXPECT_EQ(acquireNow("a", "main", {"x"}), AcquireOutcome::granted());
    EXPECT_EQ(acquireNow("b", "main", {"y"}), AcquireOutcome::granted());
    auto aWaits = start("a", "main", {"y"});
    // One edge, from a to b, is a plain wait and not a cycle.
    EXPECT_THAT(run(manager->deadlockedSessions()), IsEmpty());
    // Asks for a path beneath x, which a holds. The prefix rule makes this an edge from b to a and
    // closes the cycle.
    auto bWaits = start("b", "main", {"x/inner"});
    EXPECT_THAT(run(manager->deadlockedSessions()), ElementsAre(SessionID("a"), SessionID("b")));

    EXPECT_EQ(acquireNow("c", "other", {"p"}), AcquireOutcome::granted());
    EXPECT_EQ(acquireNow("d", "other", {"q"}), AcquireOutcome::granted());
    auto cWaits = start("c", "other", {"q"});
    auto dWaits = start("d", "other", {"p"});
    // Chat e waits for c, but nobody waits for e, so no path leads back to it.
    auto eWaits = start("e", "other", {"p"});
    EXPECT_THAT(run(manager->deadlockedSessions()),
                ElementsAre(SessionID("a"), SessionID("b"), SessionID("c"), SessionID("d")))
        << "e waits on the cycle without being part of it";

    // A person breaks it by hand.
    run(manager->releaseAll(SessionID("a"), {}));
    drain();
    EXPECT_EQ(aWaits.get(), AcquireOutcome::cancelled());
    // With x given up, x/inner is free and b's request is granted.
    EXPECT_FALSE(waiting(bWaits));
    EXPECT_THAT(run(manager->deadlockedSessions()), ElementsAre(SessionID("c"), SessionID("d")));
    run(manager->releaseAll(SessionID("c"), {}));
    drain();
    EXPECT_EQ(cWaits.get(), AcquireOutcome::cancelled());
    // Both d and e wanted p, and d queued first. It now holds p and q, so e goes on waiting until
    // d lets go.
    EXPECT_EQ(dWaits.get(), AcquireOutcome::granted()) << "c's paths went to d";
    EXPECT_TRUE(waiting(eWaits));
    run(manager->releaseAll(SessionID("d"), {}));
    drain();
    EXPECT_FALSE(waiting(eWaits));
}

TEST_F(DavevaLockManagerTest, RestoreKeepsTheFirstHolderRecordsEachHolderOnceAndCollapsesItsSignals) {
    install();
    auto signals = run(manager->reconcileSignals());
    run(manager->restore({{"main", "c", SessionID("a")},
                          {"main", "a", SessionID("a")},
                          {"main", "a", SessionID("b")},
                          {"main", "b", SessionID("a")}}));
    // The path named a was listed first for chat a, so the later entry that gives it to chat b is
    // dropped and b ends up with nothing.
    EXPECT_THAT(held("a"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(held("b"), IsEmpty());
    run(manager->ledgerQuiesce());
    // Three entries for one holder in one domain become one record with its paths sorted. No
    // record is made for the dropped entry.
    EXPECT_THAT(seen->records,
                ElementsAre(DavevaLockLedgerRecord{
                    LockEventKind::acquired, LockDomain{"main"}, SessionID("a"), {"a", "b", "c"}, {}}));
    EXPECT_TRUE(seen->events.empty());

    // Three grants before anyone reads: one signal, then the next one waits for a new grant.
    EXPECT_TRUE(run(signals->next()).has_value());
    // Left pending on purpose: if the grants had queued several signals, this read would finish at
    // once.
    auto next = asio::co_spawn(io, signals->next(), asio::use_future);
    drain();
    EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Queues behind the restored lock, and the waiting read above completes without any grant
    // having been made.
    auto queued = start("b", "main", {"a"});
    ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "an enqueue signals";
    EXPECT_TRUE(next.get().has_value());

    // A newer stream takes over; the older one ends.
    auto newer = run(manager->reconcileSignals());
    // An empty result marks the end of the older stream, which a reader must take as its cue to
    // stop.
    EXPECT_FALSE(run(signals->next()).has_value());
    // Asking about a domain that was never used gives an empty state rather than an error.
    EXPECT_EQ(run(manager->state(LockDomain{"unused"})), DomainLockState{});
    run(manager->releaseAll(SessionID("b"), {}));
    drain();
    EXPECT_EQ(queued.get(), AcquireOutcome::cancelled());
}

} // namespace
} // namespace morvane
