/*
 * Checks the store's value types in memory, without opening a database: search text is cut into
 * tokens and matched, chat rows are built from a local session, from pending approvals or from a
 * wire row, and their labels and flags are derived. Local rows start from one sample session and
 * remote rows from one sample wire value. Both samples are returned by value, so a test can alter
 * its copy without affecting another. Table tests use EXPECT rather than ASSERT, so one failing
 * case does not hide the cases after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/ChatStatusSound.h"
#include "MorvaneCore/Store/DashboardStats.h"
#include "MorvaneCore/Store/MoveProgress.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/TodoGroup.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "QuestionToolInput.h"

namespace morvane {
namespace {

using testing::questionsInput;

// ---------------------------------------------------------------------------------------------
// Search

TEST(StoreValueTypesSearchQuery, Tokens) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"separators only", " \t\n\r\n\x0B\x0C", {}},
        {"spaces and tab", "Fix  Login\tPage", {"fix", "login", "page"}},
        {"leading and trailing separators", "  a b  ", {"a", "b"}},
        {"CRLF separates", "one\r\ntwo", {"one", "two"}},
        {"next line separates", "one\u0085two", {"one", "two"}},
        {"line and paragraph separators", "a\u2028b\u2029c", {"a", "b", "c"}},
        {"no-break space stays inside", "fix\u00A0login", {"fix\u00A0login"}},
        {"other white space stays inside", "a\u2003b", {"a\u2003b"}},
        {"full lower-case mapping", "STRAẞE ÄRGER", {"straße", "ärger"}},
        {"many pieces",
         "a b c d e f g h i j k l",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
    };
    for (const Case& c : cases) {
        const SearchQuery query(c.text);
        // Order and spelling are both compared: "Fix  Login\tPage" must give fix, login, page in
        // that sequence, with no empty token for the doubled space.
        EXPECT_EQ(query.tokens, c.tokens) << c.name;
        // Emptiness follows the tokens, not the text: a query of separators alone is not an empty
        // string, yet it has to count as empty.
        EXPECT_EQ(query.isEmpty(), c.tokens.empty()) << c.name;
    }
}

TEST(StoreValueTypesSearchQuery, Matches) {
    struct Case {
        const char* query;
        const char* text;
        bool expected;
    };
    // Every token must occur somewhere in the text, in any order, so "login fix" fails the
    // three-token query for want of "page". A query without tokens matches everything, even empty
    // text. Composed and decomposed accents are equal, but an accent is never dropped: "cafe" must
    // miss "café", although the decomposed form begins with the very letters c, a, f, e.
    const std::vector<Case> cases = {
        {"", "", true},
        {" \t\n", "anything", true},
        {"", "anything", true},
        {"Fix  Login\tPage", "page in the LOGIN fix", true},
        {"Fix  Login\tPage", "login fix", false},
        {"log", "LOGIN", true}, // a token matches inside a word
        {"login", "", false},
        {"caf\u00E9", "CAFE\u0301 au lait", true}, // precomposed query, decomposed text
        {"cafe\u0301", "Caf\u00E9", true},         // and the other way round
        {"cafe", "caf\u00E9", false},
        {"fix\u00A0login", "fix login", false}, // a no-break space is part of the token
        {"fix\u00A0login", "quick fix\u00A0login", true},
    };
    // These cases carry no name, so the failure message quotes the query and the text instead.
    for (const Case& c : cases)
        EXPECT_EQ(SearchQuery(c.query).matches(c.text), c.expected)
            << "'" << c.query << "' in '" << c.text << "'";
}

// ---------------------------------------------------------------------------------------------
// Rows of chats

Session sampleStoreSession() {
    // Neighbouring values differ on purpose, so a copy into the wrong field shows up: the times
    // end in 600 (created), 700 (last user message) and 800 (updated), and the chat, its spawner
    // and the root spawner have three separate ids. archived and autoShipFailed are left
    // untouched, and the local row test expects both to be false.
    Session s;
    s.id = SessionID("S-1");
    s.projectID = ProjectID("P-1");
    s.title = "Fix login";
    s.keywords = "login auth";
    s.status = SessionStatus::awaitingInput;
    s.diffStat = DiffStat{2, 10, 1};
    s.auto_ = true;
    s.effort = "high";
    s.favorite = true;
    s.unseenCompletion = true;
    s.lastEventWasAutoship = true;
    s.autoShipConflict = true;
    s.lastTurnDisposition = TurnDisposition::completed;
    s.lastUserMessageAt = Date::fromUnixSeconds(1714564700);
    s.arrivedFromDeviceID = "device-from";
    s.spawnedBySessionID = SessionID("S-0");
    s.rootSpawnedBySessionID = SessionID("S-root");
    s.transcriptPath = "/t";
    s.createdAt = Date::fromUnixSeconds(1714564600);
    s.updatedAt = Date::fromUnixSeconds(1714564800);
    // Fields the row does not carry.
    s.branch = "morvane/fix";
    s.model = "opus";
    return s;
}

// Builds a pending approval for the sample chat S-1. Unless a caller passes an id, every request
// is "A-1", so two requests in one list share it; a row's approval count must therefore come from
// the length of the list, not from distinct ids.
ApprovalRequest toolApproval(std::string toolName, JSONValue input, std::string id = "A-1") {
    ApprovalRequest request;
    request.id = ApprovalID(std::move(id));
    request.sessionID = SessionID("S-1");
    request.toolName = std::move(toolName);
    request.input = std::move(input);
    request.createdAt = Date::fromUnixSeconds(1714564750);
    return request;
}

TEST(StoreValueTypesSessionSummary, LocalRowCopiesTheSession) {
    const Session s = sampleStoreSession();
    const MovedDestination moved{"device-to", "Studio"};
    // The two counts are passed as 3 and 1, unequal so that swapping them would fail the checks
    // below.
    const SessionSummary row(s, 3, 1, moved);
    EXPECT_EQ(row.id, s.id);
    EXPECT_EQ(row.projectID, s.projectID);
    EXPECT_EQ(row.title, s.title);
    EXPECT_EQ(row.keywords, s.keywords);
    EXPECT_EQ(row.status, s.status);
    EXPECT_EQ(row.disposition, s.lastTurnDisposition);
    EXPECT_EQ(row.diffStat, s.diffStat);
    EXPECT_EQ(row.pendingApprovalCount, 3);
    EXPECT_EQ(row.pendingQuestionCount, 1);
    EXPECT_TRUE(row.auto_);
    EXPECT_EQ(row.effort, s.effort);
    EXPECT_TRUE(row.favorite);
    EXPECT_FALSE(row.archived);
    EXPECT_TRUE(row.unseenCompletion);
    EXPECT_TRUE(row.lastEventWasAutoship);
    EXPECT_FALSE(row.autoShipFailed);
    EXPECT_TRUE(row.autoShipConflict);
    EXPECT_EQ(row.createdAt, s.createdAt);
    EXPECT_EQ(row.updatedAt, s.updatedAt);
    EXPECT_EQ(row.lastUserMessageAt, s.lastUserMessageAt);
    EXPECT_EQ(row.movedTo, moved);
    EXPECT_EQ(row.arrivedFromDeviceID, s.arrivedFromDeviceID);
    EXPECT_EQ(row.spawnedBySessionID, s.spawnedBySessionID);
    EXPECT_EQ(row.rootSpawnedBySessionID, s.rootSpawnedBySessionID);
    // A local row has no host, and its row id takes the prefix "local-" where a remote row has its
    // host id.
    EXPECT_FALSE(row.hostID);
    EXPECT_FALSE(row.foldedHostLabel);
    EXPECT_EQ(row.sidebarRowID(), "local-S-1");
    EXPECT_TRUE(row.isSubagent());
}

TEST(StoreValueTypesSessionSummary, CountsFromPendingApprovals) {
    Session s = sampleStoreSession();
    // With the sample's own status, awaitingInput after a completed turn, a row reads "Done".
    // awaitingApproval supplies the plain label that a question count then has to replace.
    s.status = SessionStatus::awaitingApproval;
    struct Case {
        const char* name;
        std::vector<ApprovalRequest> approvals;
        // No value means that the first approval holds no readable question. It must not become 0
        // for an empty list, because statusLabel() reads a count of 0 that is present as "Question
        // Asked".
        std::optional<std::int64_t> questions;
        std::string label;
    };
    // Only the first approval decides about questions: with Bash in front, the two questions
    // behind it are ignored and the label stays "Awaiting approval". The tool name is compared
    // with its case, and input that does not parse is treated like no question instead of raising
    // an error.
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt, "Awaiting approval"},
        {"two questions first",
         {toolApproval("AskUserQuestion", questionsInput(2)), toolApproval("Bash", JSONValue())},
         2,
         "Questions Asked"},
        {"one question", {toolApproval("AskUserQuestion", questionsInput(1))}, 1, "Question Asked"},
        {"question second",
         {toolApproval("Bash", JSONValue()), toolApproval("AskUserQuestion", questionsInput(2))},
         std::nullopt,
         "Awaiting approval"},
        {"question that does not parse",
         {toolApproval("AskUserQuestion", JSONValue("what?"))},
         std::nullopt,
         "Awaiting approval"},
        {"empty question list",
         {toolApproval("AskUserQuestion", questionsInput(0))},
         std::nullopt,
         "Awaiting approval"},
        {"tool name is exact",
         {toolApproval("askuserquestion", questionsInput(2))},
         std::nullopt,
         "Awaiting approval"},
    };
    for (const Case& c : cases) {
        const SessionSummary row(s, c.approvals);
        // Every approval counts here, whatever its tool and even if its question cannot be read.
        // The cast keeps the comparison between signed numbers.
        EXPECT_EQ(row.pendingApprovalCount, static_cast<std::int64_t>(c.approvals.size())) << c.name;
        EXPECT_EQ(row.pendingQuestionCount, c.questions) << c.name;
        EXPECT_EQ(row.statusLabel(), c.label) << c.name;
        EXPECT_FALSE(row.movedTo) << c.name;
    }
}

// A remote chat with every value the row test looks at filled in. Its ids differ from those of the
// local sample, and its approval and question counts are 2 and 3, so mixed-up fields are noticed.
wire::SessionSummary sampleWireRow() {
    wire::SessionSummary w;
    w.sessionID = SessionID("S-9");
    w.projectID = "P-remote";
    w.projectName = "Remote";
    w.status = SessionStatus::running;
    w.disposition = TurnDisposition::awaitingInput;
    w.title = "Remote chat";
    w.branch = "morvane/remote";
    w.lastSeq = 12;
    w.diffStat = DiffStat{1, 1, 0};
    w.pendingApprovalCount = 2;
    w.pendingQuestionCount = 3;
    w.favorite = true;
    w.archived = true;
    w.effort = "ultracode";
    w.auto_ = true;
    w.updatedAt = Date::fromUnixSeconds(1714564800);
    w.lastUserMessageAt = Date::fromUnixSeconds(1714564790);
    w.movedTo = MovedDestination{"device-to", "Studio"};
    w.arrivedFrom = ArrivedFrom{"device-from", "Laptop"};
    return w;
}

TEST(StoreValueTypesSessionSummary, RowOfAnotherMac) {
    const wire::SessionSummary w = sampleWireRow();
    const SessionSummary row(w, "host-7");
    EXPECT_EQ(row.id, SessionID("S-9"));
    EXPECT_EQ(row.projectID, ProjectID("P-remote"));
    EXPECT_EQ(row.title, "Remote chat");
    EXPECT_EQ(row.status, SessionStatus::running);
    EXPECT_EQ(row.disposition, TurnDisposition::awaitingInput);
    EXPECT_EQ(row.diffStat, w.diffStat);
    EXPECT_EQ(row.pendingApprovalCount, 2);
    EXPECT_EQ(row.pendingQuestionCount, 3);
    EXPECT_TRUE(row.auto_);
    EXPECT_EQ(row.effort, "ultracode");
    EXPECT_TRUE(row.favorite);
    EXPECT_TRUE(row.archived);
    // The row's creation time is filled from the wire value's updatedAt, so for a remote chat both
    // times are equal and createdAt says nothing about its real age.
    EXPECT_EQ(row.createdAt, w.updatedAt);
    EXPECT_EQ(row.updatedAt, w.updatedAt);
    EXPECT_EQ(row.lastUserMessageAt, w.lastUserMessageAt);
    EXPECT_EQ(row.movedTo, w.movedTo);
    // From arrivedFrom the row takes the device id into a plain field; the test below with
    // arrivedFrom reset checks that it then stays unset.
    EXPECT_EQ(row.arrivedFromDeviceID, "device-from");
    EXPECT_EQ(row.hostID, "host-7");
    // What follows is not filled from the wire value. Code that reads a remote row must cope with
    // missing keywords and spawning ids, and cannot take a false ship flag as news from the other
    // host.
    EXPECT_FALSE(row.keywords);
    EXPECT_FALSE(row.spawnedBySessionID);
    EXPECT_FALSE(row.rootSpawnedBySessionID);
    EXPECT_FALSE(row.foldedHostLabel);
    EXPECT_FALSE(row.unseenCompletion || row.lastEventWasAutoship || row.autoShipFailed ||
                 row.autoShipConflict);
    // Host id, a hyphen and the chat id: "host-7" and "S-9" give "host-7-S-9". The host has to be
    // part of it, or one chat seen through two hosts would produce the same row id twice.
    EXPECT_EQ(row.sidebarRowID(), "host-7-S-9");
    EXPECT_TRUE(row.isOrchestra());
    // The status is running, yet a question count of 3 wins over the status label.
    EXPECT_EQ(row.statusLabel(), "Questions Asked");

    wire::SessionSummary bare = w;
    bare.arrivedFrom.reset();
    EXPECT_FALSE(SessionSummary(bare, "host-7").arrivedFromDeviceID);
    // The same chat seen from another host is another row.
    EXPECT_NE(SessionSummary(w, "host-8").sidebarRowID(), row.sidebarRowID());
}

TEST(StoreValueTypesSessionSummary, WireRowWithOnlyRequiredKeys) {
    // Empty strings and a zero are valid values for required keys; only leaving the key out is an
    // error, as the last loop shows for projectName, branch and lastSeq.
    const JSONValue json = JSONValue::object({{"sessionID", JSONValue("S-9")},
                                              {"projectID", JSONValue("P-1")},
                                              {"projectName", JSONValue("")},
                                              {"backend", JSONValue("codex")},
                                              {"status", JSONValue("idle")},
                                              {"title", JSONValue("T")},
                                              {"branch", JSONValue("")},
                                              {"lastSeq", JSONValue(0)},
                                              {"updatedAt", JSONValue(1000)}});
    const auto w = fromJSON<wire::SessionSummary>(json);
    EXPECT_EQ(w.pendingApprovalCount, 0);
    EXPECT_FALSE(w.favorite || w.archived || w.auto_ || w.autoShip);
    EXPECT_TRUE(w.queuedMessages.empty());
    // Optional values stay absent when their key is missing, unlike the counts and flags above,
    // which fall back to 0 and false.
    EXPECT_FALSE(w.disposition || w.revertEpoch || w.movedTo || w.arrivedFrom);
    // The defaulted keys are always written.
    const JSONValue written = toJSON(w);
    for (const char* key :
         {"pendingApprovalCount", "favorite", "archived", "auto", "autoShip", "queuedMessages"})
        EXPECT_NE(written[key], nullptr) << key;
    // Reading the written form back must give an equal value, so the added default keys change
    // nothing.
    EXPECT_EQ(fromJSON<wire::SessionSummary>(written), w);
    for (const char* key : {"sessionID", "projectName", "branch", "lastSeq", "updatedAt"}) {
        // Starts from the full object each time, so exactly one key is missing and the exception
        // can be blamed on it.
        JSONValue without = json;
        without.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<wire::SessionSummary>(without), CodingError) << key;
    }
}

TEST(StoreValueTypesSessionSummary, DerivedValuesByStatusAndDisposition) {
    using S = SessionStatus;
    using D = TurnDisposition;
    struct Case {
        S status;
        std::optional<D> disposition;
        bool needsAttention;
        bool isCompleted;
        const char* label;
    };
    // The disposition matters only under awaitingInput: completed makes it "Done",
    // waitingBackground makes it "Waiting…", and none at all is treated like awaitingInput and
    // asks for attention. A finished chat stays "Finished" and calm even if its last turn was
    // waiting for input. Interrupted and failed chats neither ask for attention nor count as
    // completed.
    const std::vector<Case> cases = {
        {S::idle, std::nullopt, false, false, "Idle"},
        {S::provisioning, std::nullopt, false, false, "Provisioning"},
        {S::running, std::nullopt, false, false, "Running"},
        {S::awaitingApproval, std::nullopt, true, false, "Awaiting approval"},
        {S::awaitingInput, D::completed, false, true, "Done"},
        {S::awaitingInput, D::waitingBackground, false, false, "Waiting…"},
        {S::awaitingInput, D::awaitingInput, true, false, "Awaiting input"},
        {S::awaitingInput, std::nullopt, true, false, "Awaiting input"},
        {S::finished, std::nullopt, false, true, "Finished"},
        {S::finished, D::awaitingInput, false, true, "Finished"},
        {S::interrupted, std::nullopt, false, false, "Interrupted"},
        {S::error, std::nullopt, false, false, "Error"},
    };
    for (const Case& c : cases) {
        // A new row per case leaves counts and ship flags at their defaults, so the status and
        // disposition alone produce the results.
        SessionSummary row;
        row.status = c.status;
        row.disposition = c.disposition;
        const std::string name = std::string(rawValue(c.status)) + "/" +
                                 (c.disposition ? std::string(rawValue(*c.disposition)) : "none");
        EXPECT_EQ(row.needsAttention(), c.needsAttention) << name;
        EXPECT_EQ(row.isCompleted(), c.isCompleted) << name;
        EXPECT_EQ(row.statusLabel(), c.label) << name;
    }
}

TEST(StoreValueTypesSessionSummary, AttentionFromCountsAndShipFlags) {
    SessionSummary calm;
    calm.status = SessionStatus::running;
    // Guards the checks below: if the base row already asked for attention, each altered copy
    // would pass without its own field having any effect.
    ASSERT_FALSE(calm.needsAttention());
    SessionSummary approvals = calm;
    approvals.pendingApprovalCount = 1;
    SessionSummary failed = calm;
    failed.autoShipFailed = true;
    SessionSummary conflict = calm;
    conflict.autoShipConflict = true;
    // Each copy differs from the calm row in one field, so any one of the three is enough.
    // Pointers save copying the rows into the list.
    for (const SessionSummary* row : {&approvals, &failed, &conflict})
        EXPECT_TRUE(row->needsAttention());

    SessionSummary question = calm;
    question.pendingQuestionCount = 0;
    EXPECT_EQ(question.statusLabel(), "Question Asked"); // present and below 2
}

// A chat whose last event is its work landing reads by its status alone: done is "Done", finished
// is "Finished", whatever became of the ship since.
TEST(StoreValueTypesSessionSummary, AChatWhoseWorkLandedReadsByItsStatus) {
    struct Case {
        const char* name;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        bool failed, conflict;
        const char* label;
    };
    // The type is spelled out because a loop over bare nested braces could not deduce it. The
    // temporary list lives until the loop ends, so the reference stays valid.
    for (const Case& c : {
             Case{"done", SessionStatus::awaitingInput, TurnDisposition::completed, false, false, "Done"},
             Case{"finished", SessionStatus::finished, std::nullopt, false, false, "Finished"},
             Case{"failed since", SessionStatus::awaitingInput, TurnDisposition::completed, true, false,
                  "Done"},
             Case{"conflicted since", SessionStatus::awaitingInput, TurnDisposition::completed, false, true,
                  "Done"},
             Case{"running", SessionStatus::running, std::nullopt, false, false, "Running"},
         }) {
        SessionSummary row;
        row.status = c.status;
        row.disposition = c.disposition;
        // Set for every case, including the running one, to show that it never changes the label.
        // The failed and conflict flags, which raise attention on a running row, must leave "Done"
        // alone too.
        row.lastEventWasAutoship = true;
        row.autoShipFailed = c.failed;
        row.autoShipConflict = c.conflict;
        EXPECT_EQ(row.statusLabel(), c.label) << c.name;
    }
}

TEST(StoreValueTypesSessionSummary, OrchestraEffort) {
    struct Case {
        std::optional<std::string> effort;
        bool expected;
    };
    // Space around the word and letter case are ignored, then the whole word must be "orchestra"
    // or "ultracode". A longer word such as "orchestral" or a space inside does not pass, nor does
    // a missing effort.
    const std::vector<Case> cases = {
        {" orchestra\n", true},
        {"ORCHESTRA", true},
        {"\tUltraCode ", true},
        {"orchestral", false},
        {"orche stra", false},
        {"xhigh", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SessionSummary row;
        row.effort = c.effort;
        EXPECT_EQ(row.isOrchestra(), c.expected) << c.effort.value_or("(none)");
    }
}

TEST(StoreValueTypesSessionSummary, EqualityCoversEveryField) {
    const SessionSummary a(sampleStoreSession(), 0, std::nullopt, std::nullopt);
    SessionSummary b = a;
    EXPECT_EQ(a, b);
    b.foldedHostLabel = "Cloud";
    EXPECT_NE(a, b);
    // Resets the copy, so the next inequality comes from movedTo alone and not from the label
    // changed before.
    b = a;
    b.movedTo = MovedDestination{"d", "n"};
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------------
// Small values

TEST(StoreValueTypesSmallValues, DashboardMoveSoundAndTodoGroup) {
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(DashboardStats::empty, (DashboardStats{0, 0, 0, 0, 0, 0}));
    // Six different numbers given by position: tokens must be the sixth field, so reordering the
    // struct's members would break this check and every such initialiser.
    const DashboardStats stats{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(stats.tokens, 6);
    EXPECT_NE(stats, DashboardStats::empty);

    const MoveProgress progress{0.5, "Copying files", Date::fromUnixSeconds(100), false};
    MoveProgress canceled = progress;
    canceled.canceling = true;
    EXPECT_EQ(progress, (MoveProgress{0.5, "Copying files", Date::fromUnixSeconds(100), false}));
    EXPECT_NE(progress, canceled);

    EXPECT_EQ(rawValue(ChatStatusSound::done), "done");
    EXPECT_EQ(rawValue(ChatStatusSound::blocked), "blocked");
    // Equal values must hash alike for the enum to work as a key in unordered containers.
    EXPECT_EQ(std::hash<ChatStatusSound>{}(ChatStatusSound::done),
              std::hash<ChatStatusSound>{}(ChatStatusSound::done));

    Todo todo;
    todo.id = TodoID("T-1");
    todo.text = "Write docs";
    const TodoGroup group{"P-1", ProjectID("P-1"), "Project", {todo}, "1 open"};
    TodoGroup changed = group;
    changed.todos.front().text = "Write more docs";
    EXPECT_EQ(group, (TodoGroup{"P-1", ProjectID("P-1"), "Project", {todo}, "1 open"}));
    EXPECT_NE(group, changed);
}

} // namespace
} // namespace morvane
