/*
 * Checks the conversions between the store's domain values (projects, sessions, approvals, to-dos)
 * and the flat row structs that mirror the table columns. Builders supply filled and sparse
 * values, toRow flattens them, and the matching read function turns the row back for comparison.
 * Writing is strict, so a counter too large for its column or a number JSON cannot express throws.
 * Reading is lenient: the tests damage one or two columns of a good row and expect a fallback
 * value or an absent optional, not an error.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "MorvaneCore/Store/MetadataRows.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

// The names a row's generic mapping binds: the field names, through the row's coding keys.
template <class Row> std::vector<std::string> columnNames() {
    std::vector<std::string> names;
    // mp_for_each passes one descriptor per row member, in list order, so the names come out in
    // the order the row declares its fields. The order checks below rest on this.
    boost::mp11::mp_for_each<coding_detail::Members<Row>>(
        [&](auto D) { names.emplace_back(coding_detail::keyFor<Row>(D.name)); });
    return names;
}

// A quarter second is exact in binary, so equality after a round trip is reliable, and a
// conversion that cut times to whole seconds would be noticed.
const Date t0 = Date::fromUnixSeconds(1714564800.25);

// Every column that the sparse project leaves NULL has a value here, so a field forgotten in
// either direction of the conversion breaks the round trip.
Project fullProject() {
    Project p;
    p.id = ProjectID("P-1");
    p.name = "App";
    p.rootPath = "/Users/u/src/App";
    // The surrounding spaces have to reach the column unchanged; the column test expects " main "
    // with both of them.
    p.defaultBranch = GitRef(" main ");
    p.autoShipBranch = GitRef("release");
    p.defaultBackend = BackendID::codex;
    p.worktreeBase = "/w";
    p.setupScript = "npm ci";
    p.setupPolicy = SetupPolicy::warn;
    // Two settings are left at their defaults, yet they still appear in the stored JSON:
    // allowHostExec as false and idleTimeoutSeconds as 900.
    ProjectSandbox sandbox;
    sandbox.enabled = true;
    sandbox.image = "img:1";
    sandbox.perSessionContainers = true;
    p.sandbox = sandbox;
    ProjectSkerrow trunk;
    trunk.enabled = true;
    trunk.trunkBranch = " trunk ";
    trunk.prelandHook = "make check";
    p.skerrow = trunk;
    p.buildRunGitHubCredentials = true;
    p.createdAt = t0;
    p.archivedAt = t0.addingSeconds(60);
    return p;
}

// Sets no policy and no optional field, so its row shows what the defaults look like once written.
Project minimalProject() {
    Project p;
    p.id = ProjectID("P-2");
    p.name = "Bare";
    p.rootPath = "/r";
    p.defaultBranch = GitRef("main");
    p.createdAt = t0;
    return p;
}

// Ids of the same kind differ (S-0, S-2 and S-3 for the related sessions, D-2 to D-4 for the
// devices), and so do the times, at offsets of 0 to 5 seconds. Two such columns swapped by mistake
// would therefore make the round trip unequal.
Session fullSessionRow() {
    Session s;
    s.id = SessionID("S-1");
    s.projectID = ProjectID("P-1");
    s.backend = BackendID::cursorAgent;
    s.backendSessionID = "native-1";
    s.title = "Fix the build";
    s.status = SessionStatus::awaitingApproval;
    s.worktreePath = "/w/app/fix";
    s.branch = "morvane/fix";
    s.baseSHA = "abc123";
    s.parentRef = "main";
    s.rootRef = "main";
    s.parentSessionID = SessionID("S-0");
    s.spawnedBySessionID = SessionID("S-2");
    s.rootSpawnedBySessionID = SessionID("S-3");
    s.model = "model-x";
    s.effort = "high";
    s.lastSeq = 42;
    s.revertEpoch = 2;
    s.transcriptPath = "/t/S-1.jsonl";
    s.nativeTranscriptPath = "/n/S-1.jsonl";
    // In order: files, lines added, lines removed. This one optional is spread over three columns
    // of the row.
    s.diffStat = DiffStat{3, 10, 4};
    s.ahead = 2;
    // A negative value here passes through both conversions as it is, unlike a negative last_seq
    // or revert_epoch, which reads as 0.
    s.behind = -1;
    s.auto_ = true;
    s.autoShip = true;
    s.shipBranch = "release";
    s.favorite = true;
    s.archived = true;
    s.archivedAt = t0.addingSeconds(1);
    s.movedToDeviceID = "D-2";
    s.movedAt = t0.addingSeconds(2);
    s.arrivedFromDeviceID = "D-3";
    s.arrivedAt = t0.addingSeconds(3);
    s.spanfieldOriginDeviceID = "D-4";
    s.unseenCompletion = true;
    s.lastEventWasAutoship = true;
    s.autoShipFailed = true;
    s.autoShipConflict = true;
    s.summary = "digest";
    s.keywords = "build, ci";
    s.lastTurnDisposition = TurnDisposition::waitingBackground;
    s.lastUserMessageAt = t0.addingSeconds(4);
    s.createdAt = t0;
    s.updatedAt = t0.addingSeconds(5);
    return s;
}

Session minimalSessionRow() {
    Session s;
    s.id = SessionID("S-9");
    s.projectID = ProjectID("P-1");
    // An empty title is a value and must come back as an empty string.
    s.title = "";
    s.transcriptPath = "/t/S-9.jsonl";
    s.createdAt = t0;
    s.updatedAt = t0;
    return s;
}

Todo fullTodo() {
    Todo t;
    t.id = TodoID("T-1");
    t.text = "Ship it";
    t.projectID = ProjectID("P-1");
    t.status = TodoStatus::done;
    t.dispatchedSessionID = SessionID("S-1");
    t.summary = "ship";
    t.triageLevel = TriageLevel::critical;
    t.triageRank = 3;
    t.triageReason = "users wait";
    t.createdAt = t0;
    t.updatedAt = t0.addingSeconds(9);
    return t;
}

// Leaves the suggestion unset, because the row has no column for it and a request that carried one
// would not come back equal.
ApprovalRequest sampleRequest() {
    ApprovalRequest r;
    r.id = ApprovalID("A-1");
    r.sessionID = SessionID("S-1");
    r.toolCallID = "call-1";
    r.toolName = "Bash";
    // The keys are given out of alphabetical order, which lets the write test show that the stored
    // text sorts them.
    r.input = JSONValue::object(
        {{"command", "rm -rf build/"}, {"cwd", "/w"}, {"args", JSONValue::array({1, 2.5})}});
    r.title = "Run rm";
    r.risk = Risk::destructive;
    r.createdAt = t0;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Column names

TEST(MetadataRows, FieldsAreTheTableColumnsInOrder) {
    EXPECT_EQ(ProjectRow::tableName, "project");
    EXPECT_EQ(SessionRecordRow::tableName, "session");
    EXPECT_EQ(ApprovalRow::tableName, "approval");
    EXPECT_EQ(TodoRow::tableName, "todo");

    // Comparing vectors checks order as well as spelling, so renaming, moving, adding or dropping
    // a row field fails here until the list is changed to match.
    EXPECT_EQ(columnNames<ProjectRow>(),
              (std::vector<std::string>{"id", "name", "root_path", "default_branch", "auto_ship_branch",
                                        "default_backend", "worktree_base", "setup_script", "setup_policy",
                                        "sandbox_config", "skerrow_config", "build_run_github_credentials",
                                        "created_at", "archived_at"}));
    // The three diff columns together stand for the session's one diffStat, and queued messages
    // have no column at all, which is why a round trip loses them.
    EXPECT_EQ(columnNames<SessionRecordRow>(), (std::vector<std::string>{"id",
                                                                         "project_id",
                                                                         "backend",
                                                                         "backend_session_id",
                                                                         "title",
                                                                         "status",
                                                                         "worktree_path",
                                                                         "branch",
                                                                         "base_sha",
                                                                         "parent_ref",
                                                                         "root_ref",
                                                                         "parent_session_id",
                                                                         "spawned_by_session_id",
                                                                         "root_spawned_by_session_id",
                                                                         "model",
                                                                         "effort",
                                                                         "last_seq",
                                                                         "revert_epoch",
                                                                         "transcript_path",
                                                                         "native_transcript_path",
                                                                         "diff_files",
                                                                         "diff_added",
                                                                         "diff_removed",
                                                                         "ahead",
                                                                         "behind",
                                                                         "auto",
                                                                         "auto_ship",
                                                                         "ship_branch",
                                                                         "favorite",
                                                                         "archived",
                                                                         "archived_at",
                                                                         "moved_to_device_id",
                                                                         "moved_at",
                                                                         "arrived_from_device_id",
                                                                         "arrived_at",
                                                                         "spanfield_origin_device_id",
                                                                         "unseen_completion",
                                                                         "last_event_was_autoship",
                                                                         "auto_ship_failed",
                                                                         "auto_ship_conflict",
                                                                         "summary",
                                                                         "keywords",
                                                                         "last_turn_disposition",
                                                                         "last_user_message_at",
                                                                         "created_at",
                                                                         "updated_at"}));
    // A new session column needs both the list above and this count changed.
    EXPECT_EQ(columnNames<SessionRecordRow>().size(), 46u);
    // The last three columns describe the resolution. They have no source in an ApprovalRequest,
    // so toRow leaves them NULL.
    EXPECT_EQ(columnNames<ApprovalRow>(),
              (std::vector<std::string>{"id", "session_id", "tool_call_id", "tool_name", "title", "risk",
                                        "input", "created_at", "resolved_at", "decision", "decided_by"}));
    EXPECT_EQ(columnNames<TodoRow>(),
              (std::vector<std::string>{"id", "text", "project_id", "status", "dispatched_session_id",
                                        "summary", "triage_level", "triage_rank", "triage_reason",
                                        "created_at", "updated_at"}));
}

// ---------------------------------------------------------------------------------------------
// Projects

TEST(ProjectRow, RoundTrips) {
    for (const Project& p : {fullProject(), minimalProject()})
        EXPECT_EQ(toProject(toRow(p)), p) << p.name;
}

// Pins the exact text of the columns. A round trip alone would still pass if both directions
// changed together, although rows already stored in the old form would then be read differently.
TEST(ProjectRow, WritesColumnsAsTheStoreKeepsThem) {
    const ProjectRow row = toRow(fullProject());
    EXPECT_EQ(row.id, "P-1");
    EXPECT_EQ(row.default_branch, " main ");
    EXPECT_EQ(row.auto_ship_branch, "release");
    EXPECT_EQ(row.default_backend, "codex");
    EXPECT_EQ(row.setup_policy, "warn");
    // Keys are in alphabetical order with no spaces, and settings at their default are written out
    // too, so a changed default or a new setting alters this text.
    EXPECT_EQ(row.sandbox_config, R"({"allowHostExec":false,"enabled":true,"idleTimeoutSeconds":900,)"
                                  R"("image":"img:1","perSessionContainers":true})");
    EXPECT_EQ(
        row.skerrow_config,
        R"({"enabled":true,"keepWarmIdleSeconds":4,"prelandHook":"make check","trunkBranch":" trunk "})");
    EXPECT_EQ(row.build_run_github_credentials, true);

    const ProjectRow bare = toRow(minimalProject());
    // The policy is never NULL: a project that did not choose one stores "block".
    EXPECT_EQ(bare.setup_policy, "block");
    // For the optional columns this tests presence and not content, so an empty string written in
    // place of NULL would fail.
    EXPECT_FALSE(bare.auto_ship_branch || bare.default_backend || bare.worktree_base || bare.setup_script ||
                 bare.sandbox_config || bare.skerrow_config || bare.build_run_github_credentials ||
                 bare.archived_at);
}

TEST(ProjectRow, LenientReads) {
    // Both members are plain function pointers, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* name;
        void (*change)(ProjectRow&);
        void (*check)(const Project&);
    };
    // Names are matched with their case, so "WARN" falls back to block just as an unknown word
    // does. The full project starts with warn, which means that block can only come from the
    // fallback. Bad configuration text, or a single mistyped key inside it, makes the whole
    // setting absent, while the read itself still succeeds.
    const Case cases[] = {
        {"policy in other case", [](ProjectRow& r) { r.setup_policy = "WARN"; },
         [](const Project& p) { EXPECT_EQ(p.setupPolicy, SetupPolicy::block); }},
        {"policy unknown", [](ProjectRow& r) { r.setup_policy = "ask"; },
         [](const Project& p) { EXPECT_EQ(p.setupPolicy, SetupPolicy::block); }},
        {"policy warn", [](ProjectRow& r) { r.setup_policy = "warn"; },
         [](const Project& p) { EXPECT_EQ(p.setupPolicy, SetupPolicy::warn); }},
        {"backend unknown", [](ProjectRow& r) { r.default_backend = "gpt"; },
         [](const Project& p) { EXPECT_FALSE(p.defaultBackend); }},
        {"backend NULL", [](ProjectRow& r) { r.default_backend.reset(); },
         [](const Project& p) { EXPECT_FALSE(p.defaultBackend); }},
        {"sandbox not JSON", [](ProjectRow& r) { r.sandbox_config = "{enabled:true"; },
         [](const Project& p) { EXPECT_FALSE(p.sandbox); }},
        {"sandbox not an object", [](ProjectRow& r) { r.sandbox_config = "[true]"; },
         [](const Project& p) { EXPECT_FALSE(p.sandbox); }},
        {"sandbox mistyped key", [](ProjectRow& r) { r.sandbox_config = R"({"enabled":"yes"})"; },
         [](const Project& p) { EXPECT_FALSE(p.sandbox); }},
        {"sandbox empty object", [](ProjectRow& r) { r.sandbox_config = "{}"; },
         [](const Project& p) {
             // An empty object counts as a configuration with every default, which is different
             // from no configuration. The assertion leaves the lambda before the dereference if
             // the value is absent.
             ASSERT_TRUE(p.sandbox);
             EXPECT_EQ(*p.sandbox, ProjectSandbox{});
         }},
        {"trunk blank branch", [](ProjectRow& r) { r.skerrow_config = R"({"trunkBranch":" \t"})"; },
         [](const Project& p) {
             // A branch of only white space is replaced by the default name, whereas " trunk " in
             // the full project keeps its spaces: blankness is tested, but the name is not
             // trimmed.
             ASSERT_TRUE(p.skerrow);
             EXPECT_EQ(p.skerrow->trunkBranch, "morvane/trunk");
         }},
        {"trunk not JSON", [](ProjectRow& r) { r.skerrow_config = ""; },
         [](const Project& p) { EXPECT_FALSE(p.skerrow); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with a fresh full row, so no change carries over into the next one.
        ProjectRow row = toRow(fullProject());
        c.change(row);
        c.check(toProject(row));
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions

TEST(SessionRow, RoundTripsAndDropsTheQueue) {
    for (const Session& s : {fullSessionRow(), minimalSessionRow()})
        EXPECT_EQ(toSession(toRow(s)), s) << s.title;

    // Both forms of the queue are filled, the single message and the list. Neither may come back,
    // and everything else must equal the same session without a queue.
    Session queued = fullSessionRow();
    queued.queuedMessage = "later";
    queued.queuedMessages = {QueuedMessage{"6F9619FF-8B86-D011-B42D-00CF4FC964FF", "later", {}}};
    const Session back = toSession(toRow(queued));
    EXPECT_FALSE(back.queuedMessage);
    EXPECT_TRUE(back.queuedMessages.empty());
    EXPECT_EQ(back, fullSessionRow());
}

// The file count alone decides whether a difference exists. With it present, a NULL in the other
// two columns reads as 0; with it NULL, they are ignored.
TEST(SessionRow, DifferenceColumns) {
    Session zero = minimalSessionRow();
    // A difference of zero files is still a difference: it is stored as three zeros and read back
    // as present, while an unset one is stored as three NULLs.
    zero.diffStat = DiffStat{};
    const SessionRecordRow zeroRow = toRow(zero);
    EXPECT_EQ(zeroRow.diff_files, 0);
    EXPECT_EQ(zeroRow.diff_added, 0);
    EXPECT_EQ(zeroRow.diff_removed, 0);
    EXPECT_EQ(toSession(zeroRow).diffStat, DiffStat{});

    const SessionRecordRow none = toRow(minimalSessionRow());
    EXPECT_FALSE(none.diff_files || none.diff_added || none.diff_removed);
    EXPECT_FALSE(toSession(none).diffStat);

    SessionRecordRow partial = none;
    // With only the file count set, 3, NULL, NULL reads as 3 files, 0 added and 0 removed.
    partial.diff_files = 3;
    EXPECT_EQ(toSession(partial).diffStat, (DiffStat{3, 0, 0}));

    SessionRecordRow orphan = none; // counts without a file count do not make a difference
    orphan.diff_added = 5;
    orphan.diff_removed = 1;
    EXPECT_FALSE(toSession(orphan).diffStat);
}

TEST(SessionRow, LenientReads) {
    struct Case {
        const char* name;
        void (*change)(SessionRecordRow&);
        void (*check)(const Session&);
    };
    // A session must have a backend, so an unknown one becomes claudeCode, where a project's
    // default backend becomes absent. Likewise an unknown status becomes idle, but an unknown
    // disposition becomes absent. Negative counters are raised to 0; a bare cast to unsigned would
    // turn -5 into 2^64 - 5. The full row starts with cursorAgent, awaitingApproval, 42 and 2, so
    // none of these fallbacks can be a value that was merely left in place.
    const Case cases[] = {
        {"backend unknown", [](SessionRecordRow& r) { r.backend = "gemini"; },
         [](const Session& s) { EXPECT_EQ(s.backend, BackendID::claudeCode); }},
        {"backend other case", [](SessionRecordRow& r) { r.backend = "Codex"; },
         [](const Session& s) { EXPECT_EQ(s.backend, BackendID::claudeCode); }},
        {"backend codexExec", [](SessionRecordRow& r) { r.backend = "codexExec"; },
         [](const Session& s) { EXPECT_EQ(s.backend, BackendID::codexExec); }},
        {"status unknown", [](SessionRecordRow& r) { r.status = "paused"; },
         [](const Session& s) { EXPECT_EQ(s.status, SessionStatus::idle); }},
        {"status error", [](SessionRecordRow& r) { r.status = "error"; },
         [](const Session& s) { EXPECT_EQ(s.status, SessionStatus::error); }},
        {"disposition unknown", [](SessionRecordRow& r) { r.last_turn_disposition = "done"; },
         [](const Session& s) { EXPECT_FALSE(s.lastTurnDisposition); }},
        {"disposition NULL", [](SessionRecordRow& r) { r.last_turn_disposition.reset(); },
         [](const Session& s) { EXPECT_FALSE(s.lastTurnDisposition); }},
        {"negative last_seq", [](SessionRecordRow& r) { r.last_seq = -5; },
         [](const Session& s) { EXPECT_EQ(s.lastSeq, 0u); }},
        {"negative revert_epoch",
         [](SessionRecordRow& r) { r.revert_epoch = std::numeric_limits<std::int64_t>::min(); },
         [](const Session& s) { EXPECT_EQ(s.revertEpoch, 0u); }},
        {"largest last_seq",
         [](SessionRecordRow& r) { r.last_seq = std::numeric_limits<std::int64_t>::max(); },
         [](const Session& s) { EXPECT_EQ(s.lastSeq, 9223372036854775807u); }},
        {"NULL optionals",
         [](SessionRecordRow& r) {
             r.parent_session_id.reset();
             r.archived_at.reset();
             r.ahead.reset();
         },
         [](const Session& s) {
             EXPECT_FALSE(s.parentSessionID);
             EXPECT_FALSE(s.archivedAt);
             EXPECT_FALSE(s.ahead);
             // Unlike the diff columns, ahead and behind are read separately: a NULL in one leaves
             // the other as it was.
             EXPECT_EQ(s.behind, -1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRecordRow row = toRow(fullSessionRow());
        c.change(row);
        c.check(toSession(row));
    }
}

TEST(SessionRow, CountersBeyondTheSignedColumnAreRefused) {
    // The counters are unsigned 64-bit in memory but signed in the row, so the largest value that
    // fits is 2^63 - 1. It is held as unsigned here so that adding 1 below does not overflow.
    const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    Session s = minimalSessionRow();
    s.lastSeq = largest;
    s.revertEpoch = largest;
    EXPECT_EQ(toSession(toRow(s)), s);

    // The pointer to member raises one counter at a time and leaves the other at its default, so a
    // check on one cannot hide the lack of a check on the other.
    for (std::uint64_t Session::*counter : {&Session::lastSeq, &Session::revertEpoch}) {
        Session big = minimalSessionRow();
        // This is 2^63. Cast to the signed column it would become -2^63, which the lenient read
        // would then turn into 0, silently losing the count.
        big.*counter = largest + 1;
        try {
            toRow(big);
            // Reached only if toRow returns. The try block stands in for EXPECT_THROW because the
            // kind of the error is checked as well.
            ADD_FAILURE() << "a counter of 2^63 was stored";
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), CodingError::Kind::invalidValue);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Approvals

TEST(ApprovalRow, WritesCanonicalInputAndNoResolution) {
    ApprovalRequest r = sampleRequest();
    // A suggestion does not stop the request from being written, but no column receives it.
    r.suggested = Decision::allow();
    const ApprovalRow row = toRow(r);
    EXPECT_EQ(row.id, "A-1");
    EXPECT_EQ(row.session_id, "S-1");
    EXPECT_EQ(row.risk, "destructive");
    // Canonical form means sorted keys and no spaces, with the whole number 1 kept free of a
    // decimal point.
    EXPECT_EQ(row.input, R"({"args":[1,2.5],"command":"rm -rf build/","cwd":"/w"})");
    EXPECT_FALSE(row.resolved_at || row.decision || row.decided_by);
}

TEST(ApprovalRow, ReadsBackWithoutSuggestion) {
    ApprovalRequest r = sampleRequest();
    EXPECT_EQ(toApprovalRequest(toRow(r)), r);
    // An absent tool call id has to stay absent through the row.
    r.toolCallID.reset();
    r.input = JSONValue(); // a null input is a value of its own
    EXPECT_EQ(toApprovalRequest(toRow(r)), r);

    ApprovalRequest suggested = sampleRequest();
    suggested.suggested = Decision::deny("no");
    EXPECT_FALSE(toApprovalRequest(toRow(suggested)).suggested);
}

TEST(ApprovalRow, LenientReads) {
    struct Case {
        std::string risk;
        std::string input;
        Risk expectedRisk;
        JSONValue expectedInput;
    };
    // An unknown or differently cased risk reads as unknown, not as one of the real levels. Text
    // that is not JSON, the empty string included, reads as a null input, so it looks the same as
    // a stored null. Valid JSON of any shape is kept, here even an array or a bare string, while a
    // project's sandbox setting has to be an object.
    const Case cases[] = {
        {"hostExec", R"({"a":1})", Risk::hostExec, JSONValue::object({{"a", 1}})},
        {"root", R"({"a":1})", Risk::unknown, JSONValue::object({{"a", 1}})},
        {"ReadOnly", "[]", Risk::unknown, JSONValue(JSONArray{})},
        {"write", "{not json", Risk::write, JSONValue()},
        {"write", "", Risk::write, JSONValue()},
        {"write", "\"text\"", Risk::write, JSONValue("text")},
    };
    for (const auto& c : cases) {
        ApprovalRow row = toRow(sampleRequest());
        row.risk = c.risk;
        row.input = c.input;
        const ApprovalRequest r = toApprovalRequest(row);
        EXPECT_EQ(r.risk, c.expectedRisk) << c.risk;
        EXPECT_EQ(r.input, c.expectedInput) << c.input;
    }
}

TEST(ApprovalRow, EncodeDecision) {
    struct Case {
        Decision decision;
        std::string expected;
    };
    // Keys are sorted, so "reason" and "scope" come before "type" but "updatedInput" after it. A
    // reason or an updated input that was not given leaves its key out and does not write null.
    // The updated input is nested as JSON and not as quoted text, and slashes are not escaped.
    const Case cases[] = {
        {Decision::deny(), R"({"type":"deny"})"},
        {Decision::deny("too risky"), R"({"reason":"too risky","type":"deny"})"},
        {Decision::cancelRun(), R"({"type":"cancelRun"})"},
        {Decision::allow(), R"({"type":"allow"})"},
        {Decision::allow(JSONValue::object({{"path", "/a/b"}})),
         R"({"type":"allow","updatedInput":{"path":"/a/b"}})"},
        {Decision::allowAlways(AlwaysScope::toolNameWithPattern),
         R"({"scope":"toolNameWithPattern","type":"allowAlways"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeDecision(c.decision), c.expected);
    // JSON has no form for infinity, so encoding throws and gives back no text.
    EXPECT_THROW(encodeDecision(Decision::allow(JSONValue(std::numeric_limits<double>::infinity()))),
                 JSONError);
}

// ---------------------------------------------------------------------------------------------
// To-dos

TEST(TodoRow, RoundTrips) {
    // The status is left alone and must be written as "open"; the empty text must come back as
    // empty.
    Todo bare;
    bare.id = TodoID("T-2");
    bare.text = "";
    bare.createdAt = t0;
    bare.updatedAt = t0;
    for (const Todo& t : {fullTodo(), bare})
        EXPECT_EQ(toTodo(toRow(t)), t) << t.id.rawValue();

    const TodoRow row = toRow(fullTodo());
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(row.triage_level, "critical");
    EXPECT_EQ(row.project_id, "P-1");
    const TodoRow bareRow = toRow(bare);
    EXPECT_EQ(bareRow.status, "open");
    // Tests presence only, so a triage rank of 0 written in place of NULL would fail too.
    EXPECT_FALSE(bareRow.project_id || bareRow.dispatched_session_id || bareRow.summary ||
                 bareRow.triage_level || bareRow.triage_rank || bareRow.triage_reason);
}

TEST(TodoRow, LenientReads) {
    struct Case {
        std::string status;
        std::optional<std::string> level;
        TodoStatus expectedStatus;
        std::optional<TriageLevel> expectedLevel;
    };
    // An unknown status reads as open and an unknown level as absent, with case and the empty
    // string treated like any other unknown word. The full to-do starts as done and critical, so a
    // fallback cannot be confused with an unchanged value.
    const Case cases[] = {
        {"dispatched", "medium", TodoStatus::dispatched, TriageLevel::medium},
        {"done", "low", TodoStatus::done, TriageLevel::low},
        {"open", std::nullopt, TodoStatus::open, std::nullopt},
        {"archived", "urgent", TodoStatus::open, std::nullopt},
        {"Done", "High", TodoStatus::open, std::nullopt},
        {"", "", TodoStatus::open, std::nullopt},
    };
    for (const auto& c : cases) {
        TodoRow row = toRow(fullTodo());
        row.status = c.status;
        row.triage_level = c.level;
        const Todo t = toTodo(row);
        EXPECT_EQ(t.status, c.expectedStatus) << c.status;
        EXPECT_EQ(t.triageLevel, c.expectedLevel) << c.level.value_or("<NULL>");
    }
}

} // namespace
} // namespace morvane
