// The live status a paired phone shows: which sessions count as running or waiting, the three
// most urgent lines and their words, the attention signature, the push rule, and the JSON the
// push relay carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/LiveActivitySnapshot.h"

namespace morvane {
namespace live_activity_tests {

using Alert = LiveActivityPush::Alert;

// `updated` is an offset in seconds from one fixed date, so a test can set recency with small
// numbers: 50 is newer than 20. Sessions built without it share the same date. The title is never
// empty here, so a test of the project name fallback has to clear it.
wire::SessionSummary session(std::string id, SessionStatus status, double updated = 0,
                             std::optional<TurnDisposition> disposition = std::nullopt) {
    wire::SessionSummary s;
    s.sessionID = SessionID(std::move(id));
    s.projectName = "App";
    // Reads the ID back from the summary because the parameter was moved from two lines earlier.
    s.title = "Chat " + s.sessionID.rawValue();
    s.status = status;
    s.disposition = disposition;
    s.updatedAt = Date::fromReferenceSeconds(760000000 + updated);
    return s;
}

// Keeps the order of the lines, so comparing the result checks the ranking as well as which
// sessions were chosen.
std::vector<std::string> lineIDs(const LiveActivitySnapshot& snapshot) {
    std::vector<std::string> ids;
    for (const auto& line : snapshot.lines)
        ids.push_back(line.id);
    return ids;
}

// With nothing active the result is an empty optional, not a snapshot full of zeros. The
// `awaitingInput` status is not enough to count as waiting: a disposition of `waitingBackground`
// or `completed` takes the session out again.
TEST(LiveActivityBuild, NothingRunsOrWaitsGivesNoSnapshot) {
    wire::SessionSummary archivedRunning = session("a", SessionStatus::running);
    // Archiving outweighs the status. The same session unarchived would count as running.
    archivedRunning.archived = true;
    const std::vector<std::vector<wire::SessionSummary>> inputs{
        {},
        {session("i", SessionStatus::idle), session("f", SessionStatus::finished), archivedRunning},
        {session("bg", SessionStatus::awaitingInput, 0, TurnDisposition::waitingBackground)},
        {session("c", SessionStatus::awaitingInput, 0, TurnDisposition::completed)},
    };
    for (const auto& input : inputs)
        EXPECT_FALSE(LiveActivitySnapshot::build(input)) << input.size();
}

// Each row builds a snapshot from one session alone, so the counts and the words can be traced to
// that session.
TEST(LiveActivityBuild, CountsAndWordsOfOneSession) {
    // `running`, `waiting` and `approvals` are the expected snapshot counts, while `kind` and
    // `detail` belong to the single line.
    struct Row {
        wire::SessionSummary s;
        std::int64_t running, waiting, approvals;
        std::string kind, detail;
    };
    // The pending count is not set here. The line still says "1 to approve", while `approvalCount`
    // stays 0, so the words and the sum can differ.
    wire::SessionSummary approvalNone = session("ap", SessionStatus::awaitingApproval);
    wire::SessionSummary runningTwo = session("rt", SessionStatus::running);
    // Pending approvals do not move a running session over to the waiting count. It stays 1
    // running and 0 waiting, but its two approvals enter the sum and replace the "Working" text.
    runningTwo.pendingApprovalCount = 2;
    wire::SessionSummary oneFile = session("d1", SessionStatus::running);
    // The values are files, lines added and lines removed, so {1, 2, 0} reads "1 file  +2 −0". One
    // file takes the singular, zero removed lines are still written, two spaces separate the
    // parts, and the minus is U+2212, not a hyphen.
    oneFile.diffStat = DiffStat{1, 2, 0};
    wire::SessionSummary threeFiles = session("d3", SessionStatus::running);
    threeFiles.diffStat = DiffStat{3, 120, 45};
    wire::SessionSummary noFiles = session("d0", SessionStatus::provisioning);
    // The number of files decides whether the diff is shown. With 0 files the line keeps its
    // status text, although 5 added and 5 removed lines are recorded.
    noFiles.diffStat = DiffStat{0, 5, 5};
    const std::vector<Row> rows{
        {session("r", SessionStatus::running), 1, 0, 0, "running", "Working\u2026"},
        {session("p", SessionStatus::provisioning), 1, 0, 0, "provisioning", "Starting\u2026"},
        {session("w", SessionStatus::awaitingInput), 0, 1, 0, "needsInput", "Waiting on you"},
        {session("w2", SessionStatus::awaitingInput, 0, TurnDisposition::awaitingInput), 0, 1, 0,
         "needsInput", "Waiting on you"},
        {approvalNone, 0, 1, 0, "approval", "1 to approve"},
        {runningTwo, 1, 0, 2, "running", "2 to approve"},
        {oneFile, 1, 0, 0, "running", "1 file  +2 \u22120"},
        {threeFiles, 1, 0, 0, "running", "3 files  +120 \u221245"},
        {noFiles, 1, 0, 0, "provisioning", "Starting\u2026"},
    };
    for (const Row& row : rows) {
        const auto snapshot = LiveActivitySnapshot::build({row.s});
        // An assertion, not an expectation, because the checks below dereference the optional. A
        // failure ends the whole test, so later rows do not run.
        ASSERT_TRUE(snapshot) << row.s.sessionID.rawValue();
        EXPECT_EQ(snapshot->runningCount, row.running) << row.s.sessionID.rawValue();
        EXPECT_EQ(snapshot->needsYouCount, row.waiting) << row.s.sessionID.rawValue();
        EXPECT_EQ(snapshot->approvalCount, row.approvals) << row.s.sessionID.rawValue();
        ASSERT_EQ(snapshot->lines.size(), 1u);
        EXPECT_EQ(snapshot->lines[0].kind, row.kind) << row.s.sessionID.rawValue();
        EXPECT_EQ(snapshot->lines[0].detail, row.detail) << row.s.sessionID.rawValue();
    }
}

// Rank comes before recency: the approval updated at 5 stands ahead of the waiting sessions at 20,
// and those stand ahead of the running session at 50. The tied pair comes out in the order it went
// in, and the limit of three leaves both running sessions without a line.
TEST(LiveActivityBuild, ThreeMostUrgentLinesInRankThenRecencyOrder) {
    wire::SessionSummary withDiff = session("r-old", SessionStatus::running, 10);
    withDiff.diffStat = DiffStat{2, 10, 4};
    wire::SessionSummary approval = session("a", SessionStatus::awaitingApproval, 5);
    // Three approvals on one session. They add 3 to `approvalCount` but just 1 to `needsYouCount`.
    approval.pendingApprovalCount = 3;
    const std::vector<wire::SessionSummary> input{
        withDiff,
        session("r-new", SessionStatus::running, 50),
        session("w-tie-1", SessionStatus::awaitingInput, 20),
        approval,
        session("w-tie-2", SessionStatus::awaitingInput, 20),
        session("idle", SessionStatus::idle, 99),
    };
    const auto snapshot = LiveActivitySnapshot::build(input);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(lineIDs(*snapshot), (std::vector<std::string>{"a", "w-tie-1", "w-tie-2"}));
    EXPECT_EQ(snapshot->runningCount, 2);
    // One session awaiting approval plus two awaiting input. It equals the approval count below by
    // coincidence, since that one adds up pending approvals, not sessions.
    EXPECT_EQ(snapshot->needsYouCount, 3);
    EXPECT_EQ(snapshot->approvalCount, 3);
    // Sums run over every active session, also those without a line.
    EXPECT_EQ(snapshot->filesChanged, 2);
    EXPECT_EQ(snapshot->linesAdded, 10);
    EXPECT_EQ(snapshot->linesRemoved, 4);
}

// The approval ID and its risk flag travel together, and the variants below each change one
// condition to show when both are withheld.
TEST(LiveActivityLine, TitleBackendAndTheApprovalOfferedOnThePhone) {
    wire::SessionSummary s = session("a", SessionStatus::awaitingApproval);
    // An empty title falls back to the project name, which the helper sets to "App".
    s.title = "";
    s.backend = BackendID::cursorAgent;
    s.firstApprovalID = ApprovalID("AP-1");
    s.firstApprovalIsHighRisk = true;
    // Returns the line by value, since the snapshot it comes from is a temporary. Callers must
    // pass an active session, because an empty result is dereferenced without a check.
    const auto line = [](const wire::SessionSummary& x) {
        return LiveActivitySnapshot::build({x})->lines.at(0);
    };
    EXPECT_EQ(line(s).title, "App");
    EXPECT_EQ(line(s).backend, "cursor");
    EXPECT_EQ(line(s).approvalID, "AP-1");
    EXPECT_EQ(line(s).approvalIsHighRisk, true);

    wire::SessionSummary question = s;
    // A question count that is present withdraws the offer even when it is 0. What matters is that
    // the field is set, not how large it is.
    question.pendingQuestionCount = 0;
    EXPECT_FALSE(line(question).approvalID);
    EXPECT_FALSE(line(question).approvalIsHighRisk);
    wire::SessionSummary running = s;
    // The ID is still there and one approval is pending, but a running session offers none. The
    // status has to be `awaitingApproval`.
    running.status = SessionStatus::running;
    running.pendingApprovalCount = 1;
    EXPECT_FALSE(line(running).approvalID);
    wire::SessionSummary unknown = s;
    // Without an ID the risk flag is dropped too, though the session still has it set to true, so
    // a line does not carry a risk for an approval it cannot name.
    unknown.firstApprovalID.reset();
    EXPECT_FALSE(line(unknown).approvalID);
    EXPECT_FALSE(line(unknown).approvalIsHighRisk);

    // The words are not one to one with the backends: `codex` and `codexExec` share "codex". They
    // are part of what the phone receives, so changing one changes the wire format.
    const std::vector<std::pair<BackendID, std::string>> words{
        {BackendID::claudeCode, "claude"}, {BackendID::codex, "codex"},       {BackendID::codexExec, "codex"},
        {BackendID::grok, "grok"},         {BackendID::opencode, "opencode"}, {BackendID::hermes, "hermes"},
        {BackendID::openclaw, "openclaw"}, {BackendID::acp, "acp"},
    };
    for (const auto& [backend, word] : words) {
        wire::SessionSummary b = session("b", SessionStatus::running);
        b.backend = backend;
        EXPECT_EQ(line(b).backend, word);
    }
}

// The completed turn leads although it is the oldest, at 10 against 90 and 50. The finished
// sessions follow, newest first, and the running session is left out.
TEST(LiveActivityDone, CompletedTurnsBeforeFinishedWithZeroCounts) {
    wire::SessionSummary finished = session("f", SessionStatus::finished, 90);
    wire::SessionSummary completed =
        session("c", SessionStatus::awaitingInput, 10, TurnDisposition::completed);
    wire::SessionSummary finishedDiff = session("fd", SessionStatus::finished, 50);
    // A diff replaces the word "Finished" in the line, but its 2 files, 3 added and 1 removed do
    // not reach the snapshot's totals, which stay 0 below.
    finishedDiff.diffStat = DiffStat{2, 3, 1};
    const auto snapshot =
        LiveActivitySnapshot::done({finished, session("r", SessionStatus::running), completed, finishedDiff});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(lineIDs(*snapshot), (std::vector<std::string>{"c", "f", "fd"}));
    EXPECT_EQ(snapshot->lines[0].kind, "done");
    EXPECT_EQ(snapshot->lines[0].detail, "Done");
    EXPECT_EQ(snapshot->lines[1].detail, "Finished");
    EXPECT_EQ(snapshot->lines[2].detail, "2 files  +3 \u22121");
    EXPECT_EQ(snapshot->runningCount + snapshot->needsYouCount + snapshot->approvalCount +
                  snapshot->filesChanged + snapshot->linesAdded + snapshot->linesRemoved,
              0);
    // Running sessions alone give no result, just as an empty list does.
    EXPECT_FALSE(LiveActivitySnapshot::done({session("r", SessionStatus::running)}));
    EXPECT_FALSE(LiveActivitySnapshot::done({}));
}

// Fills a snapshot by hand without going through `build`, so counts and lines can be combined
// freely and need not agree. The other line texts are fixed, and both approval fields stay empty.
// The trailing underscore avoids the C++ keyword.
LiveActivitySnapshot signed_(std::int64_t run, std::int64_t need, std::int64_t appr,
                             std::vector<std::pair<std::string, std::string>> lines) {
    LiveActivitySnapshot s;
    s.runningCount = run;
    s.needsYouCount = need;
    s.approvalCount = appr;
    for (auto& [id, kind] : lines)
        s.lines.push_back(LiveActivitySnapshot::Line{id, "t", "p", "claude", kind, "d", {}, {}});
    return s;
}

TEST(LiveActivitySignature, CountsThenShownLinesInOrder) {
    const LiveActivitySnapshot s = signed_(2, 1, 3, {{"a", "approval"}, {"b", "running"}});
    // The three counts come first under fixed prefixes, then one "id:kind" entry per line in
    // display order.
    EXPECT_EQ(s.attentionSignature(),
              (std::vector<std::string>{"run:2", "need:1", "appr:3", "a:approval", "b:running"}));
    // Changes the detail text, the added lines and an approval ID together. None of them is part
    // of the signature, so the push rule can treat such changes as less urgent.
    LiveActivitySnapshot quiet = s;
    quiet.lines[1].detail = "other";
    quiet.linesAdded = 99;
    quiet.lines[0].approvalID = "AP-1";
    EXPECT_EQ(quiet.attentionSignature(), s.attentionSignature());
    // A new kind on a shown line changes the signature even though all counts stay the same.
    // Swapping two lines does so as well, as the last check shows.
    LiveActivitySnapshot moved = s;
    moved.lines[1].kind = "needsInput";
    EXPECT_NE(moved.attentionSignature(), s.attentionSignature());
    EXPECT_NE(signed_(2, 1, 3, {{"b", "running"}, {"a", "approval"}}).attentionSignature(),
              s.attentionSignature());
}

TEST(LiveActivityPushRule, WhenToPushAndHowToAlert) {
    // Time of the last push. `at(44.9)` is 44.9 seconds later, on the same scale.
    const Date t0 = Date::fromReferenceSeconds(1000);
    const auto at = [&](double seconds) { return Date::fromReferenceSeconds(1000 + seconds); };
    const LiveActivitySnapshot base = signed_(1, 0, 0, {{"a", "running"}});
    // Not equal to `base`, but with the same attention signature. This is the case that has to
    // wait out the interval.
    LiveActivitySnapshot detailOnly = base;
    detailOnly.lines[0].detail = "3 files  +1 \u22120";
    const LiveActivitySnapshot approvalUp = signed_(1, 1, 1, {{"a", "approval"}});
    const LiveActivitySnapshot waitingUp = signed_(1, 1, 0, {{"a", "needsInput"}});
    const LiveActivitySnapshot fewerRunning = signed_(0, 0, 0, {});
    // An empty `expected` means no push at all, while `Alert::silent` means a push that does not
    // alert. `elapsed` is the number of seconds since the last push.
    struct Row {
        const char* what;
        std::optional<LiveActivitySnapshot> last;
        LiveActivitySnapshot next;
        double elapsed;
        bool connected;
        std::optional<Alert> expected;
    };
    // Equal snapshots are never pushed here, not even after an hour. With an unchanged signature
    // the push waits for 45 seconds, inclusive: 44.9 gives none, 45 gives one. A changed signature
    // goes out at once. A connected phone gets it silently; otherwise a rise in approvals is
    // chosen before a rise in waiting, and a fall is silent. The first push alerts as if the
    // earlier counts had been zero.
    const std::vector<Row> rows{
        {"first push, phone away, nothing pending", std::nullopt, base, 0, false, Alert::silent},
        {"first push, phone away, an approval", std::nullopt, approvalUp, 0, false, Alert::approval},
        {"first push, phone away, waiting only", std::nullopt, waitingUp, 0, false, Alert::input},
        {"first push, phone connected", std::nullopt, approvalUp, 0, true, Alert::silent},
        {"equal snapshot", base, base, 3600, false, std::nullopt},
        {"detail only, soon", base, detailOnly, 44.9, false, std::nullopt},
        {"detail only, after 45 s", base, detailOnly, 45, false, Alert::silent},
        {"attention changed, at once", base, approvalUp, 1, false, Alert::approval},
        {"attention changed, phone connected", base, approvalUp, 1, true, Alert::silent},
        {"waiting rose", base, waitingUp, 1, false, Alert::input},
        {"approvals rose over waiting", waitingUp, approvalUp, 1, false, Alert::approval},
        {"counts fell", approvalUp, fewerRunning, 1, false, Alert::silent},
    };
    for (const Row& row : rows)
        EXPECT_EQ(LiveActivityPush::decide(row.last, row.last ? std::optional<Date>(t0) : std::nullopt,
                                           row.next, at(row.elapsed), row.connected),
                  row.expected)
            << row.what;
}

TEST(LiveActivityJSON, KeysPresenceAndRequiredFields) {
    const LiveActivitySnapshot::Line plain{"S-1",     "Title",         "App", "claude",
                                           "running", "Working\u2026", {},    {}};
    const JSONValue json = toJSON(plain);
    // A line has eight fields. The two empty approval fields are left out instead of being written
    // as null, which leaves six keys.
    EXPECT_EQ(json.objectValue()->size(), 6u);
    EXPECT_EQ(fromJSON<LiveActivitySnapshot::Line>(json), plain);
    // `detail` is missing here, and a missing required field throws instead of becoming an empty
    // string.
    EXPECT_THROW(fromJSONText<LiveActivitySnapshot::Line>(
                     R"({"id":"S-1","title":"t","project":"p","backend":"claude","kind":"running"})"),
                 CodingError);
    // An explicit null reads the same as an absent key, and the unknown key "future" is ignored,
    // so a writer may add keys without breaking this reader.
    const auto nullApproval = fromJSONText<LiveActivitySnapshot::Line>(
        R"({"id":"S-1","title":"t","project":"p","backend":"claude","kind":"approval","detail":"1 to approve",)"
        R"("approvalID":null,"approvalIsHighRisk":null,"future":1})");
    EXPECT_FALSE(nullApproval.approvalID);
    EXPECT_FALSE(nullApproval.approvalIsHighRisk);

    const LiveActivitySnapshot snapshot =
        *LiveActivitySnapshot::build({session("r", SessionStatus::running)});
    // Goes through text rather than a JSON value, so the non-ASCII ellipsis in the "Working…"
    // detail has to survive the trip as well.
    EXPECT_EQ(fromJSONText<LiveActivitySnapshot>(toJSONText(snapshot)), snapshot);
    EXPECT_THROW(
        fromJSONText<LiveActivitySnapshot>(
            R"({"runningCount":1,"needsYouCount":0,"approvalCount":0,"filesChanged":0,"linesAdded":0,"lines":[]})"),
        CodingError)
        << "linesRemoved is required";
}

} // namespace live_activity_tests
} // namespace morvane
