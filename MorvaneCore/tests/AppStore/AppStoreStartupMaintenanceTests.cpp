// The deferred start-up maintenance and the clean-ups it runs: interrupted transfers on real
// SQLite rows, orphaned orchestration workers, scratch folders, sandboxes, keywords and guest
// bases, with recording managers and a hand-driven clock.

#include <gtest/gtest.h>

#include <fstream>

#include "AppStoreStartupTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLite.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::chat;
using testing::StartupRig;
using testing::TempDir;
namespace fs = std::filesystem;
using StartupAccess = AppStoreStartupTestAccess;

// Builds a transfer row with a fixed peer and one fixed instant for both of its dates, so that
// tests differ just in id, chat, direction and state.
SessionTransferLock transfer(std::string id, std::string session, TransferDirection direction,
                             SessionTransferState state) {
    const Date at = Date::fromReferenceSeconds(600000000);
    return SessionTransferLock{
        std::move(id), SessionID(std::move(session)), direction, "peer-mac", state, at, at};
}

// Keeps the order given. The managers' lists are compared element by element, so callers name the
// ids in ascending order.
std::vector<SessionID> sessionIDs(std::initializer_list<const char*> raw) {
    std::vector<SessionID> all;
    for (const char* id : raw)
        all.emplace_back(id);
    return all;
}

// The parent folders come first because an `ofstream` creates the file but no directories. A file
// that exists is overwritten.
void touch(const fs::path& path, const std::string& contents = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << contents;
}

// Each test gets a fresh store over its own temporary folder. Tests either run the whole
// maintenance through `runMaintenance` or call one clean-up directly, then check the database, the
// disk and the calls noted by the rig's managers.
class StartupMaintenance : public ::testing::Test {
protected:
    void SetUp() override { rig = std::make_unique<StartupRig>(dir.path / "data"); }

    AppStore& store() { return rig->store(); }
    // Makes later reads of one table fail while the rest of the database keeps working. Rows a
    // test needs in that table must be saved before this.
    void renameTable(const std::string& table) {
        rig->database->database()->write([&](SQLiteConnection& c) {
            c.exec("ALTER TABLE " + table + " RENAME TO " + table + "_unreadable");
        });
    }
    void save(const Session& session) { rig->database->saveSession(session); }
    // Starts the maintenance and takes its handle in the same main block. Tests expect the handle
    // to be finished on return unless the task has something to wait for, such as an unfinished
    // lock reconciliation.
    std::optional<TaskHandle> runMaintenance() {
        std::optional<TaskHandle> task;
        rig->onMain([&] {
            store().runDeferredStartupMaintenanceOnce();
            task = store().startupMaintenance();
        });
        return task;
    }
    bool stored(const std::string& transferID) { return rig->database->transfer(transferID).has_value(); }
    std::deque<MeshDiagnosticsEvent> diagnostics() {
        return rig->onMainValue([&] { return store().meshDiagnostics()->events(); });
    }
    // Reads the store's state where it may be read.
    template <class F> auto onMain(F read) { return rig->onMainValue(read); }

    // Declared before `rig`, so it is destroyed after it: members go in reverse order, and the
    // folder outlives the store that works in it.
    TempDir dir;
    std::unique_ptr<StartupRig> rig;
};

// ---------------------------------------------------------------------------------------------
// The maintenance task

TEST_F(StartupMaintenance, RunsEveryStepOnceAndInOrder) {
    // Stored: a live chat, a chat whose controller could not be built, a worker whose supervisor
    // is stored, and a worker whose supervisor is gone.
    Session live = chat("chat-live");
    Session storedOnly = chat("chat-stored");
    Session keptWorker = chat("chat-kept-worker");
    // The supervisor is stored but gets no controller, so this worker survives just when stored
    // chats count as present, not merely running ones.
    keptWorker.spawnedBySessionID = storedOnly.id;
    Session orphan = chat("chat-orphan");
    orphan.spawnedBySessionID = SessionID("chat-supervisor-gone");
    for (const auto* s : {&live, &storedOnly, &keptWorker, &orphan})
        save(*s);
    for (const auto* s : {&live, &keptWorker, &orphan})
        rig->addController(*s);
    // `chat-live` alone gets a summary. The keyword step goes by summaries, which is why the kept
    // worker, though it has a controller, is not in the expected keyword set.
    rig->onMain([&] { store().setSummaries({SessionSummary(live, 0, std::nullopt, std::nullopt)}); });
    // One folder for each case: a chat with a controller, a chat that is merely stored, and a chat
    // known nowhere. The last is the one to be swept.
    for (const char* entry : {"chat-live", "chat-stored", "chat-gone"})
        touch(rig->scratchDir() / entry / "repo" / "file");
    rig->database->beginTransfer(
        transfer("t1", "chat-live", TransferDirection::outbound, SessionTransferState::streaming));

    auto first = runMaintenance();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isFinished());

    EXPECT_FALSE(stored("t1"));
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_FALSE(onMain([&] { return store().controllers().contains(orphan.id); }));
    EXPECT_FALSE(rig->database->loadSession(orphan.id));
    EXPECT_TRUE(fs::exists(rig->scratchDir() / "chat-live"));
    EXPECT_TRUE(fs::exists(rig->scratchDir() / "chat-stored")); // stored, though without controller
    EXPECT_FALSE(fs::exists(rig->scratchDir() / "chat-gone"));
    // Stored chats count as present; the deleted worker no longer does.
    const auto present = sessionIDs({"chat-kept-worker", "chat-live", "chat-stored"});
    // The outer list holds one entry per call, so this checks both that the manager was called
    // once and that it got all three chats together, in ascending order of id.
    EXPECT_EQ(rig->containers->reconciled, std::vector<std::vector<SessionID>>{present});
    EXPECT_EQ(rig->guests->reconciled, std::vector<std::vector<SessionID>>{present});
    EXPECT_EQ(onMain([&] { return store().chats().keywordedSessions(); }), std::set<SessionID>{live.id});
    // The sandboxes are cleaned at the same time; the bases, macOS first, only afterwards.
    EXPECT_EQ(rig->calls, (std::vector<std::string>{"containers start", "guests start", "containers end",
                                                    "guests end", "reprovision macOS", "reprovision Linux"}));

    // A second call, even after the first run has ended, does nothing.
    rig->database->beginTransfer(
        transfer("t2", "chat-live", TransferDirection::outbound, SessionTransferState::streaming));
    // `t2` is a transfer that recovery would clear, as it did `t1`. Its row staying, the same
    // handle and still six calls (four from the sandboxes, two from the bases) show that no step
    // ran again.
    auto second = runMaintenance();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(stored("t2"));
    EXPECT_EQ(rig->calls.size(), 6u);
}

TEST_F(StartupMaintenance, WaitsForTheLockReconciliationBeforeAnything) {
    // An unfinished handle stands in for the lock reconciliation. It has to be in the store before
    // the maintenance starts, and the test ends it by hand.
    TaskHandle locks;
    rig->onMain([&] { store().setStartupLockReconciliation(locks); });
    rig->database->beginTransfer(
        transfer("t1", "chat-1", TransferDirection::outbound, SessionTransferState::offering));

    auto task = runMaintenance();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->isFinished());
    EXPECT_TRUE(stored("t1"));
    EXPECT_TRUE(diagnostics().empty());
    EXPECT_TRUE(rig->calls.empty());

    locks.finish();
    // Ending the handle only makes the waiting task ready to go on; settling lets it run to its
    // end before the checks.
    rig->settle();
    EXPECT_TRUE(task->isFinished());
    EXPECT_FALSE(stored("t1"));
    EXPECT_EQ(diagnostics().size(), 1u);
    EXPECT_FALSE(rig->calls.empty());
}

TEST_F(StartupMaintenance, AFailedReadOfTheStoredChatsKeepsScratchFoldersAndSandboxes) {
    save(chat("chat-stored"));
    rig->addController(chat("chat-live"));
    rig->onMain(
        [&] { store().setSummaries({SessionSummary(chat("chat-live"), 0, std::nullopt, std::nullopt)}); });
    touch(rig->scratchDir() / "chat-stored" / "file");
    // Renamed after the chat was saved, since saving needs the table too. The stored chat has a
    // scratch folder and no controller, so with its row unreadable nothing else speaks for it.
    renameTable("session");

    auto task = runMaintenance();
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isFinished());
    // The failed read costs the steps that depend on it, not the task: it ends without an error
    // and goes on to the later steps.
    EXPECT_FALSE(task->error());

    // Were the sweeps to run, every chat without a controller would look gone.
    EXPECT_TRUE(fs::exists(rig->scratchDir() / "chat-stored" / "file"));
    // Empty means that the managers were not called at all. A call with just the running chats
    // would have left `chat-live` in the list and treated `chat-stored` as gone.
    EXPECT_TRUE(rig->containers->reconciled.empty());
    EXPECT_TRUE(rig->guests->reconciled.empty());
    // The steps that delete nothing still run.
    EXPECT_EQ(onMain([&] { return store().chats().keywordedSessions(); }),
              std::set<SessionID>{SessionID("chat-live")});
    EXPECT_EQ(rig->calls, (std::vector<std::string>{"reprovision macOS", "reprovision Linux"}));
}

TEST_F(StartupMaintenance, AStoreReleasedWhileTheMaintenanceWaitsIsNeitherKeptNorTouched) {
    touch(rig->scratchDir() / "chat-gone" / "file");
    TaskHandle locks;
    rig->onMain([&] { store().setStartupLockReconciliation(locks); });
    auto task = runMaintenance();
    ASSERT_TRUE(task);

    std::weak_ptr<AppStore> weak = rig->harness.store;
    // The task is still waiting here, so the store can expire at once only if the task holds no
    // owning reference across the wait.
    rig->harness.store.reset();
    EXPECT_TRUE(weak.expired());
    locks.finish();
    rig->settle();
    EXPECT_TRUE(task->isFinished());
    EXPECT_FALSE(task->error());
    // This folder belongs to no chat and would have been swept had the task gone on after the
    // wait. Instead it ends quietly once it finds the store gone.
    EXPECT_TRUE(fs::exists(rig->scratchDir() / "chat-gone"));
    EXPECT_TRUE(rig->calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Interrupted transfers

TEST_F(StartupMaintenance, InterruptedTransfersAreClearedKeptOrLeftByDirectionAndState) {
    // `keptStored` tells whether the row is still in the database after the recovery, not whether
    // the recovery handled it: the tombstoned row is handled and stays.
    struct Case {
        const char* id;
        TransferDirection direction;
        SessionTransferState state;
        bool keptStored;
    };
    using D = TransferDirection;
    using S = SessionTransferState;
    const std::vector<Case> cases{
        {"t-offering", D::outbound, S::offering, false},
        {"t-streaming", D::outbound, S::streaming, false},
        {"t-awaiting", D::outbound, S::awaitingReady, false},
        {"t-tombstoned", D::outbound, S::tombstoned, true}, // committed elsewhere: completed, not dropped
        {"t-committed", D::outbound, S::committed, true},   // finished: not even read
        // Inbound rows whose staging is not on disk can never be activated: the importer drops them.
        {"t-staging", D::inbound, S::staging, false},
        {"t-ready", D::inbound, S::ready, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        rig->database->beginTransfer(
            transfer(cases[i].id, "chat-" + std::to_string(i), cases[i].direction, cases[i].state));
    // A leftover prompt that matches no staged arrival. The recovery has to replace the list, not
    // add to it, for this to be gone afterwards.
    rig->onMain([&] {
        store().transfers().stateForTesting().setPendingArrivedTransfers(
            {{"t-old", "An old prompt", "peer-mac"}});
    });
    rig->clockSeconds = 812345678;

    rig->run(store().transfers().recoverInterruptedTransfers());

    for (const auto& c : cases)
        EXPECT_EQ(stored(c.id), c.keptStored) << c.id;
    ASSERT_EQ(diagnostics().size(), 1u);
    const auto event = diagnostics().front();
    // Seven rows are stored and the committed one is not counted: four outbound and two inbound
    // make 6. The tombstoned row is among them although it is kept.
    EXPECT_EQ(event.message, "recovering 6 interrupted transfer(s)");
    EXPECT_EQ(event.category, MeshDiagnosticsCategory::transfer);
    EXPECT_EQ(event.level, MeshDiagnosticsLevel::info);
    EXPECT_FALSE(event.detail);
    EXPECT_EQ(event.at, Date::fromReferenceSeconds(812345678));
    // Rebuilt from the importer, which holds no staged arrival.
    EXPECT_TRUE(onMain([&] { return store().transfers().pendingArrivedTransfers(); }).empty());
    EXPECT_FALSE(onMain([&] { return store().transfers().isRecoveringTransfers(); }));
    EXPECT_TRUE(onMain([&] { return store().transfers().transferImporter(); }));
}

TEST_F(StartupMaintenance, TransferRecoveryWithNothingToRecoverChangesNothing) {
    const std::vector<ArrivedTransferPrompt> prompts{{"t-old", "An old prompt", "peer-mac"}};
    // The same kind of leftover prompt as in the test above, but here it must survive: the list is
    // rebuilt only when a recovery really takes place.
    rig->onMain([&] { store().transfers().stateForTesting().setPendingArrivedTransfers(prompts); });

    // Only a finished transfer.
    rig->database->beginTransfer(
        transfer("t-done", "chat-1", TransferDirection::outbound, SessionTransferState::committed));
    rig->run(store().transfers().recoverInterruptedTransfers());
    EXPECT_EQ(onMain([&] { return store().transfers().pendingArrivedTransfers(); }), prompts);
    EXPECT_TRUE(diagnostics().empty());
    // The next number is still 1, so no event was recorded at all, which an empty list alone would
    // not tell.
    EXPECT_EQ(onMain([&] { return store().meshDiagnostics()->nextSeq(); }), 1u);
    EXPECT_FALSE(onMain([&] { return store().transfers().isRecoveringTransfers(); }));

    // A recovery already running: the second returns at once.
    rig->database->beginTransfer(
        transfer("t-live", "chat-2", TransferDirection::outbound, SessionTransferState::streaming));
    // Sets the flag by hand as a running recovery would. The call below must leave both the
    // streaming row and the flag alone, because the flag belongs to the recovery that set it.
    rig->onMain([&] { store().transfers().stateForTesting().setIsRecoveringTransfers(true); });
    rig->run(store().transfers().recoverInterruptedTransfers());
    EXPECT_TRUE(stored("t-live"));
    EXPECT_TRUE(onMain([&] { return store().transfers().isRecoveringTransfers(); }));
    // Cleared so that the next call gets as far as reading the table instead of returning at the
    // flag.
    rig->onMain([&] { store().transfers().stateForTesting().setIsRecoveringTransfers(false); });

    // The transfers cannot be read.
    renameTable("session_transfer");
    rig->run(store().transfers().recoverInterruptedTransfers());
    EXPECT_EQ(onMain([&] { return store().transfers().pendingArrivedTransfers(); }), prompts);
    EXPECT_TRUE(diagnostics().empty());
    // The flag must be lowered on the failed read as well; left up, it would make each later
    // recovery return at once.
    EXPECT_FALSE(onMain([&] { return store().transfers().isRecoveringTransfers(); }));
}

// ---------------------------------------------------------------------------------------------
// Scratch folders

TEST_F(StartupMaintenance, ScratchSweepRemovesOnlyTheEntriesItselfNeverWhatALinkLeadsTo) {
    const fs::path outside = dir.path / "outside";
    touch(outside / "precious.txt", "keep me");
    const fs::path scratch = rig->scratchDir();
    touch(scratch / "chat-live" / "repo" / "file");
    touch(scratch / "chat-gone" / "repo" / "file");
    // This link sits inside a folder that is to be deleted whole, so the recursive removal must
    // drop the link itself and not descend into `outside`.
    fs::create_directory_symlink(outside, scratch / "chat-gone" / "repo" / "link-inside");
    touch(scratch / "stray.txt");
    fs::create_directory_symlink(outside, scratch / "link-to-folder");
    fs::create_symlink(outside / "precious.txt", scratch / "link-to-file");
    fs::create_directory_symlink(outside, scratch / "chat-live-link"); // a name no chat has
    // The chat is not saved in the database, so its controller alone has to keep its folder.
    rig->addController(chat("chat-live"));

    rig->onMain([&] { store().sweepOrphanedScratchDirs(); });

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch))
        left.push_back(entry.path().filename().string());
    // Directory iteration has no set order, which does not matter here because a single entry is
    // expected. The stray file and the three links at the top level must be gone.
    EXPECT_EQ(left, std::vector<std::string>{"chat-live"});
    EXPECT_TRUE(fs::exists(scratch / "chat-live" / "repo" / "file"));
    // Reads the file back, since a check that it exists would not notice that it had been emptied
    // through a link.
    std::ifstream kept(outside / "precious.txt");
    std::string contents((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, "keep me");
}

TEST_F(StartupMaintenance, ScratchSweepLeavesAMissingOrLinkedScratchFolderAlone) {
    // With no scratch folder the sweep must neither fail nor create one. The link made below also
    // relies on that, as its name has to be free.
    rig->onMain([&] { store().sweepOrphanedScratchDirs(); });
    EXPECT_FALSE(fs::exists(rig->scratchDir()));

    const fs::path elsewhere = dir.path / "elsewhere";
    touch(elsewhere / "someone-elses" / "file");
    fs::create_directory_symlink(elsewhere, rig->scratchDir());
    // Here the scratch folder itself is a link. `someone-elses` matches no chat and would be
    // removed if the sweep listed the folder behind the link.
    rig->onMain([&] { store().sweepOrphanedScratchDirs(); });
    EXPECT_TRUE(fs::exists(elsewhere / "someone-elses" / "file"));
}

// ---------------------------------------------------------------------------------------------
// Orphaned workers, sandboxes, keywords

TEST_F(StartupMaintenance, OnlyWorkersOfAGoneSupervisorThatRunHereAreDeleted) {
    Session supervisor = chat("chat-supervisor"); // stored, no controller
    Session keptWorker = chat("chat-kept-worker");
    keptWorker.spawnedBySessionID = supervisor.id;
    Session orphan = chat("chat-orphan");
    orphan.spawnedBySessionID = SessionID("chat-gone");
    Session idleOrphan = chat("chat-idle-orphan"); // no controller
    idleOrphan.spawnedBySessionID = SessionID("chat-gone");
    Session moving = chat("chat-moving"); // being moved to another computer
    moving.spawnedBySessionID = SessionID("chat-gone");
    Session plain = chat("chat-plain");
    // Passed to the sweep as the stored chats. `chat-supervisor` is in it and `chat-gone` is not,
    // which makes three workers orphans: one is running, one has no controller and one is being
    // moved. Just the running one may be deleted.
    const std::vector<Session> all{supervisor, keptWorker, orphan, idleOrphan, moving, plain};
    std::vector<SessionSummary> rows;
    for (const auto& s : all) {
        save(s);
        rows.emplace_back(s, 0, std::nullopt, std::nullopt);
    }
    // Kept so that the controller can still be asked for its state after the store has dropped it.
    auto orphanController = rig->addController(orphan);
    for (const auto* s : {&keptWorker, &moving, &plain})
        rig->addController(*s);
    TaskHandle observer;
    rig->onMain([&] {
        store().setSummaries(rows);
        // Stands for the orphan's running pipeline, so that the test can see it cancelled along
        // with the deletion.
        store().setObservers({{orphan.id, observer}});
        store().setTransferringSessions({moving.id});
    });

    rig->run(StartupAccess::sweepOrphanedOrchestraWorkers(store(), all));

    std::set<SessionID> running;
    for (const auto& [id, controller] : onMain([&] { return store().controllers(); }))
        running.insert(id);
    EXPECT_EQ(running, (std::set<SessionID>{keptWorker.id, moving.id, plain.id}));
    EXPECT_FALSE(rig->database->loadSession(orphan.id));
    for (const auto* s : {&supervisor, &keptWorker, &idleOrphan, &moving, &plain})
        EXPECT_TRUE(rig->database->loadSession(s->id)) << s->id.rawValue();
    std::vector<SessionID> listed;
    for (const auto& row : onMain([&] { return store().summaries(); }))
        listed.push_back(row.id);
    // The remaining rows keep their order; the orphan's row is taken out and the list is not
    // rebuilt or sorted.
    EXPECT_EQ(listed,
              (std::vector<SessionID>{supervisor.id, keptWorker.id, idleOrphan.id, moving.id, plain.id}));
    // The deleted chat's pipeline is stopped.
    EXPECT_TRUE(observer.isCancelled());
    EXPECT_TRUE(onMain([&] { return store().observers(); }).empty());
    // The controller was ended and not merely forgotten: its own snapshot says finished.
    const auto snapshot = rig->result(orphanController->snapshot());
    EXPECT_EQ(snapshot.session.status, SessionStatus::finished);
}

TEST_F(StartupMaintenance, SandboxesOfAllChatsWithControllersAreReconciledAtOnce) {
    // Added as b, then a, while the managers must get a, then b. Neither chat is saved, so the
    // controllers alone supply the ids.
    rig->addController(chat("chat-b"));
    rig->addController(chat("chat-a"));

    rig->run(StartupAccess::reconcileSessionEnvironments(store()));

    EXPECT_EQ(rig->containers->reconciled,
              std::vector<std::vector<SessionID>>{sessionIDs({"chat-a", "chat-b"})});
    EXPECT_EQ(rig->guests->reconciled, std::vector<std::vector<SessionID>>{sessionIDs({"chat-a", "chat-b"})});
    // Both starts come before either end, so the two managers work at the same time; one after the
    // other would give start, end, start, end.
    EXPECT_EQ(rig->calls,
              (std::vector<std::string>{"containers start", "guests start", "containers end", "guests end"}));

    // Without either manager nothing is reconciled and no guest base is examined.
    StartupRig bare(dir.path / "bare", {.containers = false, .guests = false});
    // With a chat present, the empty call list below is due to the absent managers and not to
    // having nothing to reconcile.
    bare.addController(chat("chat-a"));
    bare.run(StartupAccess::reconcileSessionEnvironments(bare.store()));
    bare.run(bare.store().guests().reprovisionStaleMacVMBasesIfNeeded());
    EXPECT_TRUE(bare.calls.empty());
}

TEST_F(StartupMaintenance, KeywordsAreAskedOnceForChatsThatLackThem) {
    // Each row differs from a plain one in a single way, so that each reason to skip a chat is
    // tried on its own.
    auto row = [](const char* id) { return SessionSummary(chat(id), 0, std::nullopt, std::nullopt); };
    SessionSummary withKeywords = row("chat-keywords");
    withKeywords.keywords = "login bug";
    SessionSummary moved = row("chat-moved");
    moved.movedTo = MovedDestination{"other-mac", "Other Mac"};
    const std::vector<SessionSummary> rows{withKeywords, moved, row("chat-asked"), row("chat-no-controller"),
                                           row("chat-plain")};
    // `chat-no-controller` is left out on purpose: it lacks keywords, but there is no controller
    // to ask.
    for (const char* id : {"chat-keywords", "chat-moved", "chat-asked", "chat-plain"})
        rig->addController(chat(id));
    rig->onMain([&] {
        store().setSummaries(rows);
        store().chats().stateForTesting().setKeywordedSessions({SessionID("chat-asked")});
        StartupAccess::backfillSessionKeywords(store());
    });
    // `chat-asked` was put there beforehand and `chat-plain` is the one added. The chat with
    // keywords, the moved one and the one without a controller must not be marked as asked.
    const std::set<SessionID> expected{SessionID("chat-asked"), SessionID("chat-plain")};
    EXPECT_EQ(onMain([&] { return store().chats().keywordedSessions(); }), expected);
    // By now both eligible chats are marked, so a second pass must leave the set as it is.
    rig->onMain([&] { StartupAccess::backfillSessionKeywords(store()); });
    EXPECT_EQ(onMain([&] { return store().chats().keywordedSessions(); }), expected);
}

} // namespace
} // namespace morvane
