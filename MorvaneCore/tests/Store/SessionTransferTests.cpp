/*
 * Checks the locks that keep a session from being moved twice at once, as the metadata store holds
 * them in its session_transfer table. A lock is begun, advanced through its states and finished as
 * committed or activated; until then the store accepts no second lock for that session. The tests
 * drive the store's own calls and look at the rows with raw SQL on the same database, which also
 * lets them plant texts the store could not read back. Tombstoning and activation touch a session
 * and its lock, and the two changes have to land together or not at all. At the end, threads race
 * through two stores opened on one file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/StoreError.h"
#include "StoreTestSupport.h"
#include "UnixDate.h"

namespace morvane {
namespace {

using testing::unixDate;

// created fills both timestamps, as for a lock that has not changed state yet, so a later change
// shows as a difference between the two.
SessionTransferLock makeLock(std::string transferID, std::string sessionID, TransferDirection direction,
                             SessionTransferState state, double created = 1700000000) {
    return SessionTransferLock{std::move(transferID),
                               SessionID(std::move(sessionID)),
                               direction,
                               "peer-mac",
                               state,
                               unixDate(created),
                               unixDate(created)};
}

Session makeSessionInP1(std::string id, double updated) {
    Session s;
    // The argument is moved away here, so the lines below read the identifier back through s.id.
    s.id = SessionID(std::move(id));
    s.projectID = ProjectID("p1");
    s.title = "Chat " + s.id.rawValue();
    s.transcriptPath = "/t/" + s.id.rawValue() + ".jsonl";
    s.createdAt = unixDate(1700000000);
    s.updatedAt = unixDate(updated);
    return s;
}

class TransferTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // store.
    std::shared_ptr<SQLiteMetadataStore> store = SQLiteMetadataStore::openInMemory();

    // Goes around the store's own checks but not around the constraints of the table. The string
    // may hold several statements, which then commit as one.
    void exec(const std::string& sql) {
        store->database()->write([&](SQLiteConnection& c) { c.exec(sql); });
    }
    std::int64_t count(const std::string& sql) {
        return store->database()->read([&](SQLiteConnection& c) {
            auto st = c.prepare(sql);
            // The result of step is not looked at because the queries passed here are count(*),
            // which always yields a row.
            st.step();
            return st.columnInt64(0);
        });
    }
    // A missing row comes back as a marker text, so a failed comparison shows that the row was
    // absent and not merely different.
    std::string text(const std::string& sql) {
        return store->database()->read([&](SQLiteConnection& c) {
            auto st = c.prepare(sql);
            return st.step() ? st.columnText(0) : std::string("<no row>");
        });
    }
    // Plants a row from ready-made SQL values, in the column order given below. It serves for
    // texts and NULLs that makeLock cannot express with its enums and dates.
    void insertRaw(const std::string& values) {
        exec("INSERT INTO session_transfer (transfer_id, session_id, direction, peer_device_id, state, "
             "created_at, updated_at) VALUES (" +
             values + ")");
    }
};

// Returns the caught conflict so that the caller can check which session it names. Any other
// exception passes through and fails the test; if nothing is thrown, the failure is recorded and a
// dummy conflict keeps the return type satisfied.
SessionTransferConflict conflictOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SessionTransferConflict& conflict) {
        return conflict;
    }
    ADD_FAILURE() << "no SessionTransferConflict";
    return SessionTransferConflict(SessionID("<none>"));
}

} // namespace

TEST(SessionTransferLockTest, OnlyCommittedAndActivatedAreInactive) {
    using S = SessionTransferState;
    // tombstoned belongs here too: archiving the session does not release its lock, which is held
    // until one of the two end states.
    for (S state : {S::offering, S::streaming, S::awaitingReady, S::tombstoned, S::staging, S::ready})
        EXPECT_TRUE(isActive(state)) << rawValue(state);
    EXPECT_FALSE(isActive(S::committed));
    EXPECT_FALSE(isActive(S::activated));
    // The raw text keeps the enumerator's own spelling, inner capital included.
    EXPECT_EQ(rawValue(S::awaitingReady), "awaitingReady");
    EXPECT_EQ(SessionTransferConflict(SessionID("s1")), SessionTransferConflict(SessionID("s1")));
    EXPECT_FALSE(SessionTransferConflict(SessionID("s1")) == SessionTransferConflict(SessionID("s2")));
}

TEST_F(TransferTest, LockRoundTripsAndASecondActiveLockOfTheSessionIsRefused) {
    const auto inbound = makeLock("t1", "s1", TransferDirection::inbound, SessionTransferState::staging);
    store->beginTransfer(inbound);
    EXPECT_EQ(store->transfer("t1"), inbound);
    EXPECT_EQ(store->activeTransfer(SessionID("s1")), inbound);
    // Read with SQL because a round trip through the store would also pass if both directions used
    // some other spelling.
    EXPECT_EQ(text("SELECT direction || '/' || state FROM session_transfer"), "inbound/staging");

    // Either direction holds the one lock of the session.
    auto conflict = conflictOf([&] {
        store->beginTransfer(
            makeLock("t2", "s1", TransferDirection::outbound, SessionTransferState::offering));
    });
    EXPECT_EQ(conflict.sessionID(), SessionID("s1"));
    // The refused call leaves no row of its own behind.
    EXPECT_EQ(count("SELECT count(*) FROM session_transfer"), 1);
    EXPECT_EQ(store->transfer("t2"), std::nullopt);

    // Another session is not held by it.
    store->beginTransfer(makeLock("t3", "s2", TransferDirection::outbound, SessionTransferState::offering));
    EXPECT_EQ(store->allActiveTransfers().size(), 2u);
}

TEST_F(TransferTest, FinishedLockFreesTheSessionAndStaysStored) {
    // First a whole life of one lock: offering holds the session, and committed releases it
    // without deleting the row.
    store->beginTransfer(makeLock("t1", "s1", TransferDirection::outbound, SessionTransferState::offering));
    store->updateTransferState("t1", SessionTransferState::committed, unixDate(1700000500));

    const auto next =
        makeLock("t2", "s1", TransferDirection::outbound, SessionTransferState::offering, 1700000600);
    store->beginTransfer(next);
    EXPECT_EQ(store->activeTransfer(SessionID("s1")), next);
    EXPECT_EQ(store->allActiveTransfers(), std::vector{next});

    auto committed = store->transfer("t1");
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->state, SessionTransferState::committed);
    // A change of state moves updatedAt to the given time and leaves createdAt as it was.
    EXPECT_EQ(committed->updatedAt, unixDate(1700000500));
    EXPECT_EQ(committed->createdAt, unixDate(1700000000));

    // Moving the finished lock back to an active state while the session holds another is the
    // database's constraint error, not a transfer conflict.
    try {
        store->updateTransferState("t1", SessionTransferState::streaming, unixDate(1700000700));
        ADD_FAILURE() << "the update went through";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.resultCode(), SQLiteResultCode::constraint);
    }
    // The refused update changed nothing; the finished lock is still finished.
    EXPECT_EQ(store->transfer("t1")->state, SessionTransferState::committed);

    // A session whose locks are all finished has no active one.
    store->updateTransferState("t2", SessionTransferState::activated, unixDate(1700000800));
    EXPECT_EQ(store->activeTransfer(SessionID("s1")), std::nullopt);
    EXPECT_TRUE(store->allActiveTransfers().empty());
}

TEST_F(TransferTest, ReusedTransferIdentifierIsItsOwnError) {
    store->beginTransfer(makeLock("t1", "s1", TransferDirection::outbound, SessionTransferState::offering));
    store->updateTransferState("t1", SessionTransferState::committed, unixDate(1700000500));

    // The session is free, yet the identifier is taken: that is not "the session is moving".
    for (const char* session : {"s1", "s9"}) {
        // s1 has only a finished lock and s9 has none, so in neither round is there an active lock
        // to report. Separate handlers tell the two error types apart, which a single catch of a
        // common base would blur.
        try {
            store->beginTransfer(
                makeLock("t1", session, TransferDirection::inbound, SessionTransferState::staging));
            ADD_FAILURE() << "the reused identifier was accepted for " << session;
        } catch (const SessionTransferConflict&) {
            ADD_FAILURE() << "a reused identifier was reported as a conflict of " << session;
        } catch (const SessionTransferIDInUse& e) {
            EXPECT_EQ(e.transferID(), "t1");
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM session_transfer"), 1);
    // The row that already had the identifier is untouched by both attempts.
    EXPECT_EQ(store->transfer("t1")->state, SessionTransferState::committed);
}

TEST_F(TransferTest, OperationsOnAnUnknownTransferFailAndWriteNothing) {
    EXPECT_THROW(store->updateTransferState("never", SessionTransferState::ready, unixDate(1700000000)),
                 StoreError);
    EXPECT_THROW(store->clearTransfer("never"), StoreError);
    EXPECT_THROW(store->activateTransferredSession(makeSessionInP1("s1", 1700000100), "never"), StoreError);
    // The session the failed activation would have stored is rolled back with it.
    EXPECT_EQ(store->loadSession(SessionID("s1")), std::nullopt);
    EXPECT_EQ(store->transfer("never"), std::nullopt);

    store->beginTransfer(makeLock("t1", "s1", TransferDirection::outbound, SessionTransferState::offering));
    store->clearTransfer("t1");
    EXPECT_EQ(store->transfer("t1"), std::nullopt);
    // Clearing is not repeatable: the second call finds no row and fails like one with an
    // identifier that was never stored.
    EXPECT_THROW(store->clearTransfer("t1"), StoreError);
}

TEST_F(TransferTest, UnknownDirectionAndStateTextsTakeTheirFallbacks) {
    // sideways and paused are unknown words, while INBOUND fails on case alone. Unknown directions
    // are read as outbound and unknown states as offering, so these rows stay readable.
    insertRaw("'t1', 's1', 'sideways', 'm', 'paused', '2026-01-02 03:04:05.000', '2026-01-02 03:04:05.000'");
    insertRaw(
        "'t2', 's2', 'INBOUND', 'm', 'committed', '2026-01-02 03:04:05.000', '2026-01-02 03:04:05.000'");

    auto paused = store->transfer("t1");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->direction, TransferDirection::outbound);
    EXPECT_EQ(paused->state, SessionTransferState::offering);
    EXPECT_EQ(store->transfer("t2")->direction, TransferDirection::outbound);

    // A state the store does not know still holds its session, as the index says.
    EXPECT_EQ(store->activeTransfer(SessionID("s1")), paused);
    EXPECT_EQ(store->allActiveTransfers(), std::vector{*paused});
    // The fallback state offering is an active one, so the paused row keeps blocking its session
    // like any other lock.
    EXPECT_THROW(
        store->beginTransfer(makeLock("t3", "s1", TransferDirection::inbound, SessionTransferState::staging)),
        SessionTransferConflict);
}

TEST_F(TransferTest, UnreadableRowIsLeftOutWithOneLogLineAndNeverHoldsItsSessionForGood) {
    struct Case {
        const char* name;
        std::string values; // for session s1, in an active state
    };
    // Both rows count as active in the table yet cannot be turned into a lock: one has a creation
    // time that is no date, the other has no identifier.
    const std::vector<Case> cases = {
        {"unreadable date",
         "'bad', 's1', 'outbound', 'm', 'offering', 'yesterday', '2026-01-02 03:04:05.000'"},
        {"NULL identifier", "NULL, 's1', 'inbound', 'm', 'staging', '2026-01-02 03:04:05.000', "
                            "'2026-01-02 03:04:05.000'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so the rows of the round before have to go first.
        exec("DELETE FROM session_transfer");
        insertRaw(c.values);
        insertRaw("'other', 's2', 'outbound', 'm', 'offering', '2026-01-02 03:04:05.000', "
                  "'2026-01-02 03:04:05.000'");
        {
            // Each check gets its own CapturedLog in its own scope, so the expected single record
            // belongs to that one call.
            CapturedLog log;
            auto all = store->allActiveTransfers();
            // Has to stop the test on another size, as the element is accessed right after.
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].transferID, "other");
            auto records = log.records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].category, LogCategory::store);
            EXPECT_EQ(records[0].level, LogLevel::error);
        }
        {
            CapturedLog log;
            EXPECT_EQ(store->activeTransfer(SessionID("s1")), std::nullopt);
            EXPECT_EQ(log.records().size(), 1u);
        }

        // Nobody can see the row to clear it, so a new lock of the session takes its place.
        CapturedLog log;
        const auto fresh =
            makeLock("t-new", "s1", TransferDirection::outbound, SessionTransferState::offering);
        // A sound holder would cause a conflict here. The unreadable row is replaced instead, and
        // s1 ends with one row, not two.
        store->beginTransfer(fresh);
        EXPECT_EQ(store->activeTransfer(SessionID("s1")), fresh);
        EXPECT_EQ(count("SELECT count(*) FROM session_transfer WHERE session_id = 's1'"), 1);
        // Still a single record for the whole exchange: by the time activeTransfer ran, the
        // unreadable row was gone and only the fresh one was left.
        EXPECT_EQ(log.records().size(), 1u);
        EXPECT_EQ(store->transfer("other")->sessionID, SessionID("s2")); // the sound row stays
    }
}

TEST_F(TransferTest, SoundLockBesideAnUnreadableOneStillConflicts) {
    // An unreadable finished row is outside the index; a sound active one is a real lock.
    insertRaw("'old', 's1', 'outbound', 'm', 'committed', 'never', 'never'");
    // The finished row neither blocks this lock nor is removed by it, even though its dates are
    // unreadable. That is why the count at the end is 2: old and t1.
    store->beginTransfer(makeLock("t1", "s1", TransferDirection::outbound, SessionTransferState::offering));
    EXPECT_THROW(
        store->beginTransfer(makeLock("t2", "s1", TransferDirection::inbound, SessionTransferState::staging)),
        SessionTransferConflict);
    EXPECT_EQ(count("SELECT count(*) FROM session_transfer"), 2);
}

TEST_F(TransferTest, TombstoneArchivesTheSessionInPlace) {
    Session s = makeSessionInP1("s1", 1700000100);
    // Set so that the check further down can show that archiving leaves the status alone.
    s.status = SessionStatus::awaitingInput;
    store->saveSession(s);

    store->tombstoneSession(SessionID("s1"), "mac-2", unixDate(1700000200));
    // 1700000200 is 22:16:40 UTC on that day, and the one moment goes into all three date columns.
    // Joining with || gives NULL as soon as any part is NULL, so a single unset column would make
    // the comparison fail.
    EXPECT_EQ(
        text("SELECT archived || '|' || moved_to_device_id || '|' || archived_at || '|' || moved_at || '|' "
             "|| updated_at FROM session WHERE id = 's1'"),
        "1|mac-2|2023-11-14 22:16:40.000|2023-11-14 22:16:40.000|2023-11-14 22:16:40.000");

    // Tombstoning an archived session again is allowed: the new device and time replace the
    // earlier ones, while title and status stay.
    store->tombstoneSession(SessionID("s1"), "mac-3", unixDate(1700000300));
    auto loaded = store->loadSession(SessionID("s1"));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->archived);
    EXPECT_EQ(loaded->archivedAt, unixDate(1700000300));
    EXPECT_EQ(loaded->movedAt, unixDate(1700000300));
    EXPECT_EQ(loaded->updatedAt, unixDate(1700000300));
    EXPECT_EQ(loaded->movedToDeviceID, "mac-3");
    EXPECT_EQ(loaded->title, s.title);
    EXPECT_EQ(loaded->status, SessionStatus::awaitingInput);

    // An unknown session is no error here, unlike an unknown transfer; the call does nothing and
    // creates no row.
    store->tombstoneSession(SessionID("never"), "mac-2", unixDate(1700000200));
    EXPECT_EQ(count("SELECT count(*) FROM session"), 1);
}

// The tombstone of a move and its lock's state change together or not at all.
TEST_F(TransferTest, ATransferredTombstoneLandsWithItsLockOrNotAtAll) {
    const struct {
        const char* name;
        const char* transferID;
        bool lands;
    } cases[] = {
        {"the move's own lock", "t1", true},
        {"a transfer that isn't stored", "t-unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied because the cases reuse the identifiers s1 and t1 in one store.
        exec("DELETE FROM session_transfer; DELETE FROM session");
        store->saveSession(makeSessionInP1("s1", 1700000100));
        store->beginTransfer(
            makeLock("t1", "s1", TransferDirection::outbound, SessionTransferState::awaitingReady));

        // In the failing case s1 does have a lock, t1, but the call names another transfer. The
        // session must then stay unarchived, or it would be marked as moved while its lock still
        // says awaitingReady.
        if (c.lands) {
            store->tombstoneTransferredSession(SessionID("s1"), "mac-2", c.transferID, unixDate(1700000200));
        } else {
            EXPECT_THROW(store->tombstoneTransferredSession(SessionID("s1"), "mac-2", c.transferID,
                                                            unixDate(1700000200)),
                         StoreError);
        }
        const auto row = store->loadSession(SessionID("s1"));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->archived, c.lands);
        EXPECT_EQ(row->movedToDeviceID, c.lands ? std::optional<std::string>("mac-2") : std::nullopt);
        EXPECT_EQ(row->movedAt, c.lands ? std::optional<Date>(unixDate(1700000200)) : std::nullopt);
        const auto lock = store->transfer("t1");
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->state,
                  c.lands ? SessionTransferState::tombstoned : SessionTransferState::awaitingReady);
        // 1700000000 is the time makeLock gave the lock, so the failed call must not have touched
        // its row either.
        EXPECT_EQ(lock->updatedAt, unixDate(c.lands ? 1700000200 : 1700000000));
    }
}

TEST_F(TransferTest, ActivationStoresAnArrivedSessionOnceAndFinishesItsLock) {
    store->beginTransfer(makeLock("t1", "s1", TransferDirection::inbound, SessionTransferState::ready));
    const Session arrived = makeSessionInP1("s1", 1700000400);
    store->activateTransferredSession(arrived, "t1");
    EXPECT_EQ(store->loadSession(SessionID("s1")), arrived);
    auto lock = store->transfer("t1");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->state, SessionTransferState::activated);
    // activateTransferredSession is given no time of its own; the lock takes the session's
    // updatedAt, here 1700000400.
    EXPECT_EQ(lock->updatedAt, arrived.updatedAt);
    EXPECT_EQ(store->activeTransfer(SessionID("s1")), std::nullopt);

    // Again with a changed session: the stored one stays, the lock is set again.
    store->updateTransferState("t1", SessionTransferState::ready, unixDate(1700000500));
    Session changed = makeSessionInP1("s1", 1700000900);
    changed.title = "Renamed";
    // A stored session wins over the one passed in, so a repeated activation cannot overwrite what
    // has changed since the first. The lock is still finished again and takes its time from the
    // passed session, 1700000900.
    store->activateTransferredSession(changed, "t1");
    EXPECT_EQ(store->loadSession(SessionID("s1")), arrived);
    EXPECT_EQ(store->transfer("t1")->state, SessionTransferState::activated);
    EXPECT_EQ(store->transfer("t1")->updatedAt, changed.updatedAt);
}

TEST(TransferOnDiskTest, ConcurrentBeginsOfOneSessionLetExactlyOneThrough) {
    morvane::testing::TempDir dir;
    const auto path = dir.path / "metadata.db";
    // Two stores on one file: two writer connections, so the database itself decides.
    std::vector<std::shared_ptr<SQLiteMetadataStore>> stores = {SQLiteMetadataStore::open(path),
                                                                SQLiteMetadataStore::open(path)};
    constexpr int racers = 8;
    std::atomic<int> started{0}, succeeded{0}, conflicts{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i)
        threads.emplace_back([&, i] {
            ++started;
            // A starting gate: no thread goes on until all eight have counted themselves in, which
            // makes the calls overlap. Yielding lets the others reach the gate when there are
            // fewer cores than threads.
            while (started.load() < racers)
                std::this_thread::yield();
            try {
                // Even and odd racers use different stores, four on each. Their transfer
                // identifiers differ, so the session is the only thing left to clash over.
                stores[static_cast<std::size_t>(i % 2)]->beginTransfer(
                    makeLock("t" + std::to_string(i), "s1", TransferDirection::outbound,
                             SessionTransferState::offering));
                ++succeeded;
            } catch (const SessionTransferConflict& e) {
                // A conflict that named another session would be counted nowhere, and the total of
                // racers - 1 = 7 would not be reached.
                if (e.sessionID() == SessionID("s1")) ++conflicts;
            } catch (...) {
                // Takes in everything else, such as a busy database reported as a plain SQLite
                // error. It must be caught here, because an exception leaving a thread's function
                // ends the whole process.
                ++other;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(conflicts.load(), racers - 1);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(morvane::testing::sqliteCLI(path, "SELECT count(*) FROM session_transfer"), "1");
    // Each store sees the one lock that won, whichever of the two connections wrote it.
    EXPECT_EQ(stores[0]->allActiveTransfers(), stores[1]->allActiveTransfers());
}

} // namespace morvane
