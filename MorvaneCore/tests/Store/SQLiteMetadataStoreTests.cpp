/*
 * Runs SQLiteMetadataStore through its own save, load and delete calls and compares what comes
 * back. Most tests share a fixture with an in-memory store: they save built records, sometimes
 * overwrite columns with raw SQL, and load again to see how the store reads values its typed calls
 * would not write. Other checks cover what a delete takes along, what a second save keeps, and
 * which bad input throws. The last test works on a real file, where two stores open at once and a
 * later reopening must see the same data.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/StoreError.h"
#include "UnixDate.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {

using testing::unixDate;

// The path is built from p.name because the parameter has already been moved from; "alpha" gives
// "/src/alpha". Renaming a project afterwards leaves its path as it was.
Project makeStoredProject(std::string id, std::string name) {
    Project p;
    p.id = ProjectID(std::move(id));
    p.name = std::move(name);
    p.rootPath = "/src/" + p.name;
    p.defaultBranch = GitRef("main");
    p.createdAt = unixDate(1700000000.123);
    return p;
}

// Title and transcript path follow from the id, so "s1" gives "Chat s1" and "/t/s1.jsonl". The
// creation time is the same for every session; only the `updated` argument sets them apart in
// lists sorted by time. The project id is just a value here and need not belong to a stored
// project.
Session makeSession(std::string id, std::string projectID, double updated) {
    Session s;
    s.id = SessionID(std::move(id));
    s.projectID = ProjectID(std::move(projectID));
    s.title = "Chat " + s.id.rawValue();
    s.transcriptPath = "/t/" + s.id.rawValue() + ".jsonl";
    s.createdAt = unixDate(1700000000);
    s.updatedAt = unixDate(updated);
    return s;
}

// Requests differ only in id, session and creation time, and the last of these decides their place
// among the pending ones. Tests also use session ids that were never saved, since an approval is
// stored without its session.
ApprovalRequest makeApproval(std::string id, std::string session, double created) {
    ApprovalRequest r;
    r.id = ApprovalID(std::move(id));
    r.sessionID = SessionID(std::move(session));
    r.toolName = "Bash";
    r.input = JSONValue::object({{"command", "ls /tmp"}});
    r.title = "Run ls";
    r.risk = Risk::execute;
    r.createdAt = unixDate(created);
    return r;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// store and can reuse ids such as "s1" and "p1".
class StoreTest : public ::testing::Test {
protected:
    std::shared_ptr<SQLiteMetadataStore> store = SQLiteMetadataStore::openInMemory();

    // Writes straight to the store's database, past the typed save calls, to plant column values
    // that those calls would not produce.
    void exec(const std::string& sql) {
        store->database()->write([&](SQLiteConnection& c) { c.exec(sql); });
    }
};

} // namespace

// The names tell byte order from the alternatives: insertion order and case-blind order would both
// put "alpha" first, while by bytes B is 0x42, Z is 0x5A and a is 0x61, so it comes last.
TEST_F(StoreTest, ProjectsSaveLoadInByteOrderAndDelete) {
    store->saveProject(makeStoredProject("p1", "alpha"));
    store->saveProject(makeStoredProject("p2", "Beta"));
    store->saveProject(makeStoredProject("p3", "Zeta"));
    auto loaded = store->loadProjects();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].name, "Beta"); // upper case before lower case
    EXPECT_EQ(loaded[1].name, "Zeta");
    EXPECT_EQ(loaded[2].name, "alpha");

    // A save of the same id is one row with the new values, and clears what it no longer holds.
    Project p = makeStoredProject("p1", "alpha");
    p.archivedAt = unixDate(1700000500);
    store->saveProject(p);
    p.name = "Alpha";
    p.archivedAt.reset();
    store->saveProject(p);
    loaded = store->loadProjects();
    ASSERT_EQ(loaded.size(), 3u);
    // The rename also moves the row: "Alpha" starts with 0x41 and now sorts ahead of "Beta", which
    // is why the saved project is looked for at index 0.
    EXPECT_EQ(loaded[0], p);

    store->saveSession(makeSession("s1", "p1", 1700000100));
    store->deleteProject(ProjectID("p1"));
    // Deleting an id that was never stored must pass quietly and leave p2 and p3 in place.
    store->deleteProject(ProjectID("never-stored"));
    EXPECT_EQ(store->loadProjects().size(), 2u);
    EXPECT_EQ(store->loadSessions(ProjectID("p1")).size(), 1u); // sessions outlive their project
}

TEST_F(StoreTest, ProjectSettingsRoundTripAndDamagedSettingsReadAbsent) {
    Project bare = makeStoredProject("p1", "bare");
    store->saveProject(bare);
    Project full = makeStoredProject("p2", "full");
    full.autoShipBranch = GitRef("release");
    full.defaultBackend = BackendID::codex;
    full.worktreeBase = "/wt";
    full.setupScript = "make setup";
    full.setupPolicy = SetupPolicy::warn;
    full.sandbox = ProjectSandbox{};
    full.sandbox->enabled = true;
    full.sandbox->image = "my/image:1";
    full.skerrow = ProjectSkerrow{};
    full.skerrow->enabled = true;
    store->saveProject(full);

    auto loaded = store->loadProjects();
    ASSERT_EQ(loaded.size(), 2u);
    // Projects load by name, so "bare" is at index 0 and "full" at index 1. The raw updates below
    // leave the name alone, so index 1 keeps meaning p2.
    EXPECT_EQ(loaded[0], bare);
    EXPECT_FALSE(loaded[0].sandbox || loaded[0].skerrow || loaded[0].defaultBackend ||
                 loaded[0].autoShipBranch);
    EXPECT_EQ(loaded[1], full);

    // Each damaged column must fall back by itself without losing the row. Text that is not JSON
    // reads as no sandbox, an unknown backend as none, and an unknown policy as block. The '{}' is
    // valid JSON, so those settings are present with their defaults. The untouched worktree base
    // must still come through.
    exec("UPDATE project SET sandbox_config = 'not json', skerrow_config = '{}', default_backend = 'nobody', "
         "setup_policy = 'sometimes' WHERE id = 'p2'");
    Project damaged = store->loadProjects()[1];
    EXPECT_FALSE(damaged.sandbox.has_value());
    ASSERT_TRUE(damaged.skerrow.has_value());
    EXPECT_EQ(damaged.skerrow->trunkBranch, "morvane/trunk");
    EXPECT_EQ(damaged.skerrow->keepWarmIdleSeconds, 4);
    EXPECT_FALSE(damaged.defaultBackend.has_value());
    EXPECT_EQ(damaged.setupPolicy, SetupPolicy::block);
    EXPECT_EQ(damaged.worktreeBase, "/wt");

    // An empty object differs from unreadable text: the sandbox settings exist, and every key left
    // out takes its default. The earlier enabled flag and image are gone because the whole column
    // was replaced.
    exec("UPDATE project SET sandbox_config = '{}' WHERE id = 'p2'");
    ProjectSandbox defaults = *store->loadProjects()[1].sandbox;
    EXPECT_FALSE(defaults.enabled);
    EXPECT_FALSE(defaults.image.has_value());
    EXPECT_EQ(defaults.idleTimeoutSeconds, 900);
}

// The check is one comparison of whole sessions, so a stored field is only really tested if it
// gets a value here; a new one needs its own line. The project and the sessions named as parent,
// spawner and root are never saved, so the save must not depend on them.
TEST_F(StoreTest, SessionsRoundTripEveryStoredField) {
    Session s = makeSession("s1", "p1", 1700000200.5);
    s.backend = BackendID::codexExec;
    s.backendSessionID = "native-1";
    s.status = SessionStatus::awaitingInput;
    s.worktreePath = "/wt/s1";
    s.branch = "morvane/s1";
    s.baseSHA = "abc123";
    s.parentRef = "main";
    s.rootRef = "main";
    s.parentSessionID = SessionID("s0");
    s.spawnedBySessionID = SessionID("s0");
    s.rootSpawnedBySessionID = SessionID("root");
    s.model = "gpt-5";
    s.effort = "high";
    s.lastSeq = 42;
    s.revertEpoch = 2;
    s.nativeTranscriptPath = "/n/s1.jsonl";
    s.diffStat = DiffStat{3, 10, 4};
    s.ahead = 1;
    s.behind = 0;
    s.auto_ = true;
    s.autoShip = true;
    s.shipBranch = "release";
    s.favorite = true;
    s.archived = true;
    s.archivedAt = unixDate(1700000300);
    s.movedToDeviceID = "dev-2";
    s.movedAt = unixDate(1700000400);
    s.arrivedFromDeviceID = "dev-3";
    s.arrivedAt = unixDate(1700000100);
    s.spanfieldOriginDeviceID = "dev-1";
    s.unseenCompletion = true;
    s.lastEventWasAutoship = true;
    s.autoShipFailed = true;
    s.autoShipConflict = true;
    s.summary = "Did things";
    s.keywords = "a,b";
    s.lastTurnDisposition = TurnDisposition::waitingBackground;
    s.lastUserMessageAt = unixDate(1700000150.25);
    store->saveSession(s);

    auto loaded = store->loadSession(SessionID("s1"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, s);
    EXPECT_FALSE(store->loadSession(SessionID("missing")).has_value());
}

// Sessions are saved out of time order to show that the list sorts by update time, newest first.
// The archived one stays in the list at its place, and the p2 session shows up only when all
// projects are loaded.
TEST_F(StoreTest, SessionsOrderNewestFirstAndLenientReads) {
    store->saveSession(makeSession("old", "p1", 1700000100));
    store->saveSession(makeSession("new", "p1", 1700000300));
    Session archived = makeSession("mid", "p1", 1700000200);
    archived.archived = true;
    store->saveSession(archived);
    store->saveSession(makeSession("other", "p2", 1700000400));

    auto p1 = store->loadSessions(ProjectID("p1"));
    ASSERT_EQ(p1.size(), 3u);
    EXPECT_EQ(p1[0].id, SessionID("new"));
    EXPECT_EQ(p1[1].id, SessionID("mid"));
    EXPECT_EQ(p1[2].id, SessionID("old"));
    EXPECT_TRUE(store->loadSessions(ProjectID("empty")).empty());
    EXPECT_EQ(store->loadAllSessions().front().id, SessionID("other"));

    // Unknown backend and status texts fall back to claudeCode and idle, and an unknown
    // disposition reads as absent. The sequence number is unsigned, so -5 must become 0 and not
    // wrap to a huge value. A favorite of 2 still counts as true.
    exec("UPDATE session SET backend = 'someone', status = 'Running', last_seq = -5, diff_files = 3, "
         "diff_added = NULL, diff_removed = NULL, last_turn_disposition = 'maybe', favorite = 2 WHERE id = "
         "'old'");
    // The file count decides whether there is a diff stat at all. With 3 files and null line
    // counts the result is {3, 0, 0}; with a null file count the 4 and 5 are ignored and nothing
    // is returned.
    exec("UPDATE session SET diff_files = NULL, diff_added = 4, diff_removed = 5 WHERE id = 'new'");
    Session old = *store->loadSession(SessionID("old"));
    EXPECT_EQ(old.backend, BackendID::claudeCode);
    EXPECT_EQ(old.status, SessionStatus::idle);
    EXPECT_EQ(old.lastSeq, 0u);
    EXPECT_EQ(old.diffStat, (DiffStat{3, 0, 0}));
    EXPECT_FALSE(old.lastTurnDisposition.has_value());
    EXPECT_TRUE(old.favorite);
    EXPECT_FALSE(store->loadSession(SessionID("new"))->diffStat.has_value());
}

// Both queue fields are filled before the save, so finding them empty after the load shows that
// the store leaves them out.
TEST_F(StoreTest, QueuedMessagesAreNotStored) {
    Session s = makeSession("s1", "p1", 1700000100);
    s.queuedMessage = "later";
    s.queuedMessages.push_back(QueuedMessage{});
    store->saveSession(s);
    Session loaded = *store->loadSession(SessionID("s1"));
    EXPECT_FALSE(loaded.queuedMessage.has_value());
    EXPECT_TRUE(loaded.queuedMessages.empty());
}

TEST_F(StoreTest, ResavingASessionKeepsItsCachesAndDeletingRemovesThem) {
    store->saveSession(makeSession("s1", "p1", 1700000100));
    const ActivityCacheEntry entry{9, 1, 2, {{unixDate(86400), 2}}, 300, {{unixDate(86400), 300}}};
    store->saveActivityCache(SessionID("s1"), entry);
    store->saveToolSummaries({{"c1", ToolSummaryKind::block, "Edited files", "m"}}, SessionID("s1"));
    store->saveApproval(makeApproval("a1", "s1", 1700000100));

    // The upsert updates in place; INSERT OR REPLACE would have deleted the row and cascaded.
    Session renamed = makeSession("s1", "p1", 1700000200);
    renamed.title = "Renamed";
    store->saveSession(renamed);
    EXPECT_EQ(store->loadSession(SessionID("s1"))->title, "Renamed");
    auto cache = store->loadActivityCache();
    ASSERT_EQ(cache.count(SessionID("s1")), 1u);
    EXPECT_EQ(cache.at(SessionID("s1")), entry);
    EXPECT_EQ(store->loadToolSummaries(SessionID("s1")).size(), 1u);

    // The second delete finds no row and must not throw. The activity cache and tool summaries go
    // with the session they belong to.
    store->deleteSession(SessionID("s1"));
    store->deleteSession(SessionID("s1"));
    EXPECT_TRUE(store->loadActivityCache().empty());
    EXPECT_TRUE(store->loadToolSummaries(SessionID("s1")).empty());
    EXPECT_EQ(store->pendingApprovals(SessionID("s1")).size(), 1u); // approvals stay
}

TEST_F(StoreTest, ToolSummariesOneLinePerKindAndCall) {
    store->saveSession(makeSession("s1", "p1", 1700000100));
    store->saveToolSummaries(
        {{"c1", ToolSummaryKind::block, "old block", "m1"}, {"c1", ToolSummaryKind::gist, "gist", ""}},
        SessionID("s1"));
    // A line is identified by session, call and kind together. Saving the block line of c1 again
    // replaces its text and inputs, and the gist of the same call stays.
    store->saveToolSummaries({{"c1", ToolSummaryKind::block, "new block", "m2"}}, SessionID("s1"));
    auto lines = store->loadToolSummaries(SessionID("s1"));
    ASSERT_EQ(lines.size(), 2u);
    // The lines are told apart by kind because the test does not rely on the order they load in.
    for (const auto& l : lines) {
        if (l.kind == ToolSummaryKind::block) {
            EXPECT_EQ(l.line, "new block");
            EXPECT_EQ(l.inputs, "m2");
        } else {
            EXPECT_EQ(l.line, "gist");
        }
    }

    // The table now holds three rows for s1, but a row whose kind is not known is skipped on load,
    // so the count stays at 2.
    exec("INSERT INTO tool_summary (session_id, tool_call_id, kind, line, inputs) VALUES ('s1', 'c2', "
         "'other', 'x', '')");
    EXPECT_EQ(store->loadToolSummaries(SessionID("s1")).size(), 2u);

    // An empty list touches nothing, even for a session that is not stored.
    EXPECT_NO_THROW(store->saveToolSummaries({}, SessionID("missing")));
}

TEST_F(StoreTest, CachesOfUnknownSessionsFailAsAWhole) {
    EXPECT_THROW(store->saveActivityCache(SessionID("missing"), ActivityCacheEntry{}), SQLiteError);
    store->saveSession(makeSession("s1", "p1", 1700000100));
    // The session is not stored: the list fails as a whole and keeps no line.
    EXPECT_THROW(store->saveToolSummaries({{"c1", ToolSummaryKind::gist, "a", ""}}, SessionID("missing")),
                 SQLiteError);
    EXPECT_TRUE(store->loadToolSummaries(SessionID("missing")).empty());

    ActivityCacheEntry huge;
    // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer an
    // SQLite column holds. Since s1 is stored, only the size can be the cause, and the store
    // reports it as StoreError instead of SQLiteError.
    huge.lastSeq = std::uint64_t(1) << 63;
    EXPECT_THROW(store->saveActivityCache(SessionID("s1"), huge), StoreError);
    // The row must still load despite its bad values: -1 reads as 0, and '[1]' is valid JSON but
    // holds no days, so the activity comes back empty.
    exec("INSERT INTO session_activity (session_id, last_seq, revert_epoch, message_count, activity_json, "
         "token_count, tokens_json) VALUES ('s1', -1, 0, 0, '[1]', 0, '{}')");
    auto cache = store->loadActivityCache();
    EXPECT_EQ(cache.at(SessionID("s1")).lastSeq, 0u);
    EXPECT_TRUE(cache.at(SessionID("s1")).activityByDay.empty());
}

TEST_F(StoreTest, ACacheBatchKeepsEveryChatThatCanBeStored) {
    store->saveSession(makeSession("s1", "p1", 1700000100));
    store->saveSession(makeSession("s2", "p1", 1700000100));
    const ActivityCacheEntry first{4, 0, 1, {{unixDate(86400), 1}}, 20, {{unixDate(86400), 20}}};
    const ActivityCacheEntry second{7, 1, 3, {{unixDate(2 * 86400), 3}}, 90, {}};
    ActivityCacheEntry huge;
    huge.lastSeq = std::uint64_t(1) << 63;
    // Unlike the single save, a batch skips what it cannot store and carries on. The unknown
    // session and the oversized entry are dropped, and s2 appears twice to show that a refused
    // entry does not block a later good one for the same session.
    store->saveActivityCaches({{SessionID("s1"), first},
                               {SessionID("missing"), first},
                               {SessionID("s2"), huge},
                               {SessionID("s2"), second}});
    const auto cache = store->loadActivityCache();
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.at(SessionID("s1")), first);
    EXPECT_EQ(cache.at(SessionID("s2")), second);
    EXPECT_NO_THROW(store->saveActivityCaches({}));
}

TEST_F(StoreTest, ApprovalsPendingUntilResolvedAndAnswersSurviveResaves) {
    store->saveApproval(makeApproval("late", "s1", 1700000200));
    store->saveApproval(makeApproval("early", "s1", 1700000100));
    store->saveApproval(makeApproval("elsewhere", "s2", 1700000100));
    // Pending requests come oldest first, the reverse of the order they were saved in, and only
    // for the session asked about.
    auto pending = store->pendingApprovals(SessionID("s1"));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, ApprovalID("early"));
    EXPECT_EQ(pending[1].id, ApprovalID("late"));
    EXPECT_EQ(pending[0].input, JSONValue::object({{"command", "ls /tmp"}}));

    // \xC2\xB7 is the UTF-8 form of a middle dot, so the name also checks text beyond ASCII. The
    // space after it ends the escape; a hex digit there would be read as part of it.
    store->resolveApproval(ApprovalResolved{ApprovalID("early"), Decision::deny("no"),
                                            "Desk \xC2\xB7 12345678", unixDate(1700000300)});
    // An answer to a request that was never stored changes nothing, and says so.
    EXPECT_THROW(store->resolveApproval(ApprovalResolved{ApprovalID("never-saved"), Decision::allow(), "me",
                                                         unixDate(1700000300)}),
                 StoreError);
    // The table is counted directly because pendingApprovals leaves out answered requests and so
    // could not show a row created by the failed answer.
    EXPECT_EQ(store->database()->read([](SQLiteConnection& c) {
        auto st = c.prepare("SELECT count(*) FROM approval WHERE id = 'never-saved'");
        st.step();
        return st.columnInt64(0);
    }),
              0);
    pending = store->pendingApprovals(SessionID("s1"));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, ApprovalID("late"));

    // Saving the answered request again (a replayed event, a re-sent sync message) must not
    // throw its answer away and ask the user a second time.
    ApprovalRequest again = makeApproval("early", "s1", 1700000100);
    again.title = "Run ls again";
    store->saveApproval(again);
    EXPECT_EQ(store->pendingApprovals(SessionID("s1")).size(), 1u);
    // Answered requests no longer load as pending, so the row is read by SQL. The second save must
    // update the title while the decision and who made it stay.
    auto decided = store->database()->read([](SQLiteConnection& c) {
        auto st = c.prepare("SELECT title, decision, decided_by FROM approval WHERE id = 'early'");
        st.step();
        return std::vector<std::string>{st.columnText(0), st.columnText(1), st.columnText(2)};
    });
    EXPECT_EQ(decided[0], "Run ls again");
    // The decision is stored as JSON text and compared after parsing, so spacing and key order in
    // the column do not matter.
    EXPECT_EQ(JSONValue::parse(decided[1]), JSONValue::object({{"type", "deny"}, {"reason", "no"}}));
    EXPECT_EQ(decided[2], "Desk \xC2\xB7 12345678");

    // A damaged request must stay in the pending list, with null input and unknown risk, instead
    // of vanishing before the user has answered it.
    exec("UPDATE approval SET input = 'not json', risk = 'spicy' WHERE id = 'late'");
    pending = store->pendingApprovals(SessionID("s1"));
    EXPECT_TRUE(pending[0].input.isNull());
    EXPECT_EQ(pending[0].risk, Risk::unknown);
}

TEST_F(StoreTest, TodosNewestFirstAndDelete) {
    Todo a;
    a.id = TodoID("t1");
    a.text = "Write docs";
    a.createdAt = unixDate(1700000000);
    a.updatedAt = unixDate(1700000100);
    Todo b = a;
    b.id = TodoID("t2");
    b.text = "Fix bug";
    b.projectID = ProjectID("p1");
    b.status = TodoStatus::dispatched;
    b.dispatchedSessionID = SessionID("s1");
    b.triageLevel = TriageLevel::high;
    b.triageRank = 0;
    b.triageReason = "crash";
    b.updatedAt = unixDate(1700000200);
    store->saveTodo(a);
    store->saveTodo(b);
    auto todos = store->loadTodos();
    ASSERT_EQ(todos.size(), 2u);
    EXPECT_EQ(todos[0], b);
    EXPECT_EQ(todos[1], a);
    store->deleteTodo(TodoID("t2"));
    store->deleteTodo(TodoID("t2"));
    EXPECT_EQ(store->loadTodos().size(), 1u);
}

TEST(SQLiteMetadataStoreFile, TwoStoresOnOneFileAgree) {
    // mkdtemp writes the unique name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/morvane-store-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    // The "nested" directory does not exist yet; opening the store has to create it.
    const fs::path file = dir / "nested" / "morvane.sqlite";
    {
        // The block keeps both stores open together, so the second must see what the first has
        // saved. Leaving it releases both before the file is inspected and opened again.
        auto first = SQLiteMetadataStore::open(file);
        first->saveProject(makeStoredProject("p1", "alpha"));
        auto second = SQLiteMetadataStore::open(file);
        EXPECT_EQ(second->loadProjects().size(), 1u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 lets only the owner read
    // and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With the earlier stores gone, the name can only come from the file. This temporary store is
    // released at the end of the statement, before the directory is removed.
    EXPECT_EQ(SQLiteMetadataStore::open(file)->loadProjects().front().name, "alpha");
    fs::remove_all(dir);
}

} // namespace morvane
