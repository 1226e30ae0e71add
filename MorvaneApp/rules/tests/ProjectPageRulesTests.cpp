/*
 * Checks how a project's page sorts chats into lists and counts, and how it words chat rows, the
 * header badge and the host. pageChat builds a Session and summaryOf turns it into a row of
 * another computer, so one chat can go through both localChats and remoteChats and must give the
 * same counts. The ID lists are compared in order, so they check sequence as well as membership.
 * The present time is passed in, which keeps a row's age independent of the clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/ProjectPageRules.h"
#include "MorvaneAppRules/RelativeTimeText.h"

namespace morvane {
namespace {

namespace rules = ProjectPageRules;

// Disposition, diff and archiving stay unset unless given, so a test names just what its rule
// depends on.
Session pageChat(const std::string& id, SessionStatus status,
                 std::optional<TurnDisposition> disposition = std::nullopt,
                 std::optional<DiffStat> diff = std::nullopt, bool archived = false) {
    Session s;
    s.id = SessionID(id);
    s.projectID = ProjectID("web");
    s.title = "Chat " + id;
    s.status = status;
    s.lastTurnDisposition = disposition;
    s.diffStat = diff;
    s.archived = archived;
    return s;
}

// Builds the row with an empty approval list and gives it a hostID, which marks it as belonging to
// another computer.
SessionSummary summaryOf(const Session& s) {
    SessionSummary row(s, std::vector<ApprovalRequest>{});
    row.hostID = "studio";
    return row;
}

std::vector<std::string> ids(const std::vector<Session>& list) {
    std::vector<std::string> out;
    for (const Session& s : list)
        out.push_back(s.id.rawValue());
    return out;
}
std::vector<std::string> ids(const std::vector<SessionSummary>& list) {
    std::vector<std::string> out;
    for (const SessionSummary& s : list)
        out.push_back(s.id.rawValue());
    return out;
}

TEST(ProjectPageRules, WhichChatsNeedTheUser) {
    using S = SessionStatus;
    using D = TurnDisposition;
    struct Case {
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        bool attention;
        bool active;
    };
    // An approval calls for the user whatever the disposition. Waiting for input does so too,
    // unless the turn ended as completed or waitingBackground; having no disposition counts as
    // needing the user. isActive takes the status alone and is false for finished, interrupted and
    // error.
    for (const Case& c : std::vector<Case>{
             {S::awaitingApproval, std::nullopt, true, true},
             {S::awaitingApproval, D::completed, true, true},
             {S::awaitingInput, std::nullopt, true, true},
             {S::awaitingInput, D::awaitingInput, true, true},
             // Done with its turn: the user need not look, and the chat still counts as active.
             {S::awaitingInput, D::completed, false, true},
             {S::awaitingInput, D::waitingBackground, false, true},
             {S::running, std::nullopt, false, true},
             {S::provisioning, std::nullopt, false, true},
             {S::idle, std::nullopt, false, true},
             {S::finished, std::nullopt, false, false},
             {S::interrupted, std::nullopt, false, false},
             {S::error, std::nullopt, false, false},
         }) {
        EXPECT_EQ(rules::needsAttention(c.status, c.disposition), c.attention)
            << rawValue(c.status) << " " << (c.disposition ? rawValue(*c.disposition) : "none");
        EXPECT_EQ(rules::isActive(c.status), c.active) << rawValue(c.status);
    }
}

TEST(ProjectPageRules, ArchivedChatsCountNowhereAndRecentWorkStopsAtEight) {
    std::vector<Session> sessions;
    for (int i = 0; i < 10; ++i)
        sessions.push_back(pageChat("c" + std::to_string(i), SessionStatus::idle));
    // These changes come before the archived chat goes in at index 2, while index and name still
    // agree. Afterwards c2 and the chats behind it sit one place later.
    sessions[0].status = SessionStatus::awaitingApproval;
    sessions[0].diffStat = DiffStat{3, 10, 2};
    sessions[9].status = SessionStatus::awaitingInput; // past the recent list, still needs the user
    sessions[4].status = SessionStatus::finished;
    sessions[5].diffStat = DiffStat{0, 0, 0};
    // Archived: would need the user and add files, but counts nowhere.
    sessions.insert(sessions.begin() + 2, pageChat("gone", SessionStatus::awaitingApproval, std::nullopt,
                                                   DiffStat{50, 1, 1}, true));

    const rules::LocalChats page = rules::localChats(sessions);
    // page.active holds all ten chats that are not archived, the finished c4 among them, while
    // counts.active below is 9 because it leaves c4 out. The list's size cannot stand in for the
    // count.
    EXPECT_EQ(page.active.size(), 10u);
    EXPECT_EQ(ids(page.needsAttention), (std::vector<std::string>{"c0", "c9"}));
    // The archived chat is third in the input but takes none of the eight places, so c7 still
    // makes the list. c9 falls outside it and is found by needsAttention all the same.
    EXPECT_EQ(ids(page.recent), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}));
    // The 3 changed files come from c0: c5 adds 0, and the archived chat's 50 are left out.
    EXPECT_EQ(page.counts, (rules::Counts{.chats = 10, .active = 9, .needsYou = 2, .changedFiles = 3}));
    // The order of the entries is part of the result. The tint belongs to "Needs you" and depends
    // on its count: on at 2 here, off at 0 below.
    EXPECT_EQ(rules::stats(page.counts),
              (std::vector<rules::ProjectStat>{{10, "Chats", "bubble.left.and.bubble.right", false},
                                               {9, "Active", "bolt", false},
                                               {2, "Needs you", "hand.raised", true},
                                               {3, "Changed files", "doc.on.doc", false}}));

    const rules::LocalChats none = rules::localChats({pageChat("a", SessionStatus::idle, {}, {}, true)});
    EXPECT_TRUE(none.recent.empty());
    EXPECT_TRUE(none.needsAttention.empty());
    EXPECT_EQ(none.counts, rules::Counts{});
    for (const rules::ProjectStat& stat : rules::stats(none.counts))
        EXPECT_FALSE(stat.attentionTint) << stat.label;
}

TEST(ProjectPageRules, AnotherMacsRowsKeepTheStoresOrder) {
    std::vector<SessionSummary> rows;
    for (int i = 0; i < 9; ++i)
        rows.push_back(summaryOf(pageChat("r" + std::to_string(i), SessionStatus::running)));
    // Waiting for input with a completed turn keeps r3 out of needsAttention, yet it still counts
    // as active. Only the error on r1 brings the active count from 9 to 8.
    rows[3].status = SessionStatus::awaitingInput;
    rows[3].disposition = TurnDisposition::completed;
    rows[8].status = SessionStatus::awaitingApproval;
    rows[1].status = SessionStatus::error;
    rows[2].diffStat = DiffStat{4, 1, 1};

    const rules::RemoteChats page = rules::remoteChats(rows);
    // r8 is the ninth row and needs the user, but it is not moved up into the recent eight:
    // needing attention puts a row in its own list and leaves the other as it was.
    EXPECT_EQ(ids(page.needsAttention), (std::vector<std::string>{"r8"}));
    EXPECT_EQ(ids(page.recent), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}));
    EXPECT_EQ(page.counts, (rules::Counts{.chats = 9, .active = 8, .needsYou = 1, .changedFiles = 4}));
}

// A chat whose work landed still counts its changed files and, done with its turn, as active, on
// this computer's page and on another's, whatever became of its ship since.
TEST(ProjectPageRules, AShippedChatsChangedFilesStillCount) {
    struct Case {
        const char* name;
        bool landed, failed, conflict;
    };
    // The cases pair a landing with a later failure or conflict. None of these flags may change
    // the sums of 2 + 1 files and two active chats.
    for (const Case& c : {Case{"not shipped", false, false, false}, Case{"shipped", true, false, false},
                          Case{"shipped, then failed", true, true, false},
                          Case{"shipped, then conflicted", true, false, true}}) {
        SCOPED_TRACE(c.name);
        Session chat =
            pageChat("a", SessionStatus::awaitingInput, TurnDisposition::completed, DiffStat{2, 12, 3});
        chat.lastEventWasAutoship = c.landed;
        chat.autoShipFailed = c.failed;
        chat.autoShipConflict = c.conflict;
        const Session other = pageChat("b", SessionStatus::running, std::nullopt, DiffStat{1, 1, 0});
        EXPECT_EQ(rules::localChats({chat, other}).counts.changedFiles, 3);
        EXPECT_EQ(rules::remoteChats({summaryOf(chat), summaryOf(other)}).counts.changedFiles, 3);
        EXPECT_EQ(rules::localChats({chat, other}).counts.active, 2) << "a done chat is active";
        EXPECT_EQ(rules::remoteChats({summaryOf(chat), summaryOf(other)}).counts.active, 2);
    }
}

TEST(ProjectPageRules, ChatRowWords) {
    const RelativeTimeFormatter formatter("en", "UTC");
    const Date now = Date::fromReferenceSeconds(800000000);
    Session s = pageChat("a", SessionStatus::awaitingInput, TurnDisposition::completed, DiffStat{2, 12, 3});
    s.title = "Fix the\nparser\u2028now";
    s.branch = "morvane/fix-parser";
    s.updatedAt = Date::fromReferenceSeconds(800000000 - 300);

    const rules::ChatRow local = rules::chatRow(s, formatter, now);
    EXPECT_EQ(local.id, "a");
    EXPECT_EQ(local.title, "Fix the parser now");
    EXPECT_EQ(local.statusWord, "Done");
    EXPECT_EQ(local.age, formatter.text(s.updatedAt, now));
    EXPECT_EQ(local.branch, "morvane/fix-parser");
    // The sign before the deletions is U+2212, the minus character; an ASCII hyphen would fail
    // here.
    EXPECT_EQ(local.diff, "+12 \u22123");

    // A remote row carries no branch and uses the row's own status label.
    SessionSummary row = summaryOf(s);
    // The pending question set next turns the label for awaitingApproval into "Question Asked".
    // The row is made from a chat that has a branch, so the absent branch below is not due to the
    // input.
    row.status = SessionStatus::awaitingApproval;
    row.pendingQuestionCount = 1;
    const rules::ChatRow remote = rules::chatRow(row, formatter, now);
    EXPECT_EQ(remote.id, row.sidebarRowID());
    EXPECT_EQ(remote.statusWord, "Question Asked");
    EXPECT_FALSE(remote.branch);

    struct Case {
        std::optional<DiffStat> diff;
        std::optional<std::string> text;
    };
    // The number of files decides whether there is a text: 0 files with 5 lines each way gives
    // none, while 1 file without changed lines gives zeros.
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {DiffStat{0, 5, 5}, std::nullopt},
                                           {DiffStat{1, 0, 0}, "+0 \u22120"}})
        EXPECT_EQ(rules::diffText(c.diff), c.text);
}

TEST(ProjectPageRules, HeaderBadgeAndHostWording) {
    ProjectSandbox on;
    on.enabled = true;
    ProjectSandbox off;
    // Control is decided first and wins over an enabled sandbox. A disabled sandbox and no sandbox
    // both leave the badge at none.
    EXPECT_EQ(rules::localBadge(true, on), rules::Badge::control);
    EXPECT_EQ(rules::localBadge(true, std::nullopt), rules::Badge::control);
    EXPECT_EQ(rules::localBadge(false, on), rules::Badge::sandbox);
    EXPECT_EQ(rules::localBadge(false, off), rules::Badge::none);
    EXPECT_EQ(rules::localBadge(false, std::nullopt), rules::Badge::none);

    const std::vector<PairedDevice> paired{{"studio", "Studio"}, {"blank", ""}};
    struct Case {
        std::optional<std::string> hostID;
        std::optional<std::string> hostLabel;
        std::optional<std::string> name;
    };
    // The paired device's name comes first, so "Old name" yields to "Studio"; without a pairing
    // the project's own label is used. An empty string counts as no name in either place, which
    // keeps a sentence from ending in "Lives on" and nothing more.
    for (const Case& c : std::vector<Case>{
             {"studio", "Old name", "Studio"},
             {"laptop", "Laptop", "Laptop"},
             {"laptop", std::nullopt, std::nullopt},
             {"blank", std::nullopt, std::nullopt},
             {"laptop", "", std::nullopt},
         }) {
        ProjectSummary project(ProjectID("p"), "P", false, false, false, c.hostID, c.hostLabel);
        EXPECT_EQ(rules::hostName(project, paired), c.name) << c.hostID.value_or("");
    }
    EXPECT_EQ(rules::globeTooltip(std::nullopt), "On another computer \u2014 mirrored live over the mesh");
    EXPECT_EQ(rules::livesOnText(std::nullopt), "Lives on another computer");
    EXPECT_EQ(rules::remoteEmptyDetail(std::nullopt),
              "Start one with the New chat button above \u2014 it runs on its computer.");
    EXPECT_EQ(rules::globeTooltip("Studio"), "On Studio \u2014 mirrored live over the mesh");
    // A line break inside a name becomes a space, so the sentence stays on one line.
    EXPECT_EQ(rules::livesOnText("Studio\nB"), "Lives on Studio B");
    EXPECT_EQ(rules::remoteEmptyDetail("Studio"),
              "Start one with the New chat button above \u2014 it runs on Studio.");
}

} // namespace
} // namespace morvane
