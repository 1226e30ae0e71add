// The store's small pure texts and tests: trunk-relative paths (one root reached through a real
// symbolic link), turn digests, promote messages, version-control reports, output previews, the
// sentences of failed chat moves, mirror projections and the relay's room log.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Pins down the exact strings and yes/no answers of pure helpers in Shipping, Transfers, Runners
// and MeshDiagnostics. Apart from the symbolic-link test, which builds real directories, each test
// lists inputs beside the expected result and loops over that table with EXPECT_EQ, so one failing
// row doesn't hide the rows after it. Part of the row is streamed as a label for the failure
// message. Small builders supply chat events to the digest test and mirrors to the projection
// test. Texts are compared byte for byte, so new wording in a helper needs the same change in its
// table.
const std::string storeTextsEllipsis = "\xE2\x80\xA6";

// Wraps a payload in an event whose other fields are fixed, except for the sequence number. The
// static counter is shared by all callers in the process and keeps rising from test to test, so no
// expectation may rest on a particular number.
AgentEvent storeTextsEvent(AgentEvent::Kind k) {
    static std::uint64_t seq = 0;
    // The first event gets number 1. The date is the same for each event, so only the number and
    // the place in the list show which came first.
    return AgentEvent{SessionID("S-1"),      ++seq,        Date::fromReferenceSeconds(0),
                      BackendID::claudeCode, std::nullopt, std::move(k)};
}
AgentEvent storeTextsUserSays(std::string text) {
    return storeTextsEvent(kind::UserText{TextChunk{"u", std::move(text)}});
}
// Gives the digest cases text that isn't the user's: a chat holding just a reply must produce no
// Goal line.
AgentEvent storeTextsReply(std::string text) {
    return storeTextsEvent(kind::AssistantText{TextChunk{"a", std::move(text), false}});
}

TEST(AppStoreTrunkRelativePath, MakesTrunkPathsRelativeAndNormalOnlyInsideTheRoot) {
    struct Case {
        std::string path;
        std::string root;
        std::optional<std::string> relative;
    };
    // Doubled and trailing slashes are dropped from the path, and a trailing slash on the root
    // makes no difference. Where there is no answer, the result is nullopt and not an empty
    // string, so a caller can't mistake it for a path.
    const std::vector<Case> cases = {
        {"/repo/src/a.txt", "/repo", "src/a.txt"},
        {"/repo/src/a.txt", "/repo/", "src/a.txt"},
        {"/repo//src/dir/", "/repo", "src/dir"},
        // The root itself names no file.
        {"/repo", "/repo", std::nullopt},
        {"/repo/", "/repo", std::nullopt},
        // Outside the root, even though the text would normalise to something.
        {"/elsewhere/src/a.txt", "/repo", std::nullopt},
        // A sibling whose name merely starts like the root is outside it.
        {"/repository/a.txt", "/repo", std::nullopt},
        // Relative paths are only normalised.
        {"./src//", "/repo", "src"},
        {"src/a.txt", "/repo", "src/a.txt"},
        {"  \t ", "/repo", std::nullopt},
        {"", "/repo", std::nullopt},
        // Without a root nothing is relative to it.
        {"src/a.txt", "", std::nullopt},
        {"/repo/src/a.txt", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shipping::trunkRelativePath(c.path, c.root), c.relative) << c.path << " in " << c.root;
}

TEST(AppStoreTrunkRelativePath, ARootReachedThroughALinkAlsoTakesPathsWrittenWithItsTarget) {
    testing::TempDir dir("morvane-trunk-relative");
    // The temporary directory may itself lie behind a link, as /tmp does on macOS. Resolving it
    // first leaves `link` as the one link involved, so `real` is exactly what resolving the root
    // yields.
    const fs::path real = fs::canonical(dir.path) / "real";
    fs::create_directories(real / "src");
    const fs::path link = fs::canonical(dir.path) / "link";
    // The target comes first, then the name of the link. The target is absolute, so the link
    // resolves from any working directory.
    fs::create_directory_symlink(real, link);

    // a.txt is never created: the answer must not depend on the file existing.
    EXPECT_EQ(Shipping::trunkRelativePath((real / "src" / "a.txt").string(), link.string()), "src/a.txt");
    EXPECT_EQ(Shipping::trunkRelativePath((link / "src" / "a.txt").string(), link.string()), "src/a.txt");
    EXPECT_EQ(Shipping::trunkRelativePath((link / "src").string(), link.string() + "/"), "src");
    // The path itself is never resolved: written through the link, it is not below the target.
    EXPECT_EQ(Shipping::trunkRelativePath((link / "src" / "a.txt").string(), real.string()), std::nullopt);
}

// Each part that has nothing to say is left out together with its label, so an unknown turn gives
// an empty string and not bare headings. Chat comes before Goal, one per line.
TEST(AppStoreSkerrowTurnDigest, SaysWhatItKnowsOfTheTurnOnTrimmedLines) {
    // One character over the goal's limit of 200. The goal is cut without an ellipsis, unlike the
    // list of files.
    const std::string long201(201, 'g');
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i)
        nine.push_back("f" + std::to_string(i));
    // Eight names are the most that are listed; with nine, f9 gives way to the ellipsis after the
    // last comma.
    const std::vector<std::string> eight(nine.begin(), nine.begin() + 8);
    struct Case {
        std::string title;
        std::vector<AgentEvent> events;
        std::vector<std::string> files;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {" \n\t ", {}, {}, ""},
        {"  Fix the parser \n", {}, {}, "Chat: Fix the parser"},
        // The last user message is the goal, on one line and trimmed of blanks.
        {"T",
         {storeTextsUserSays("first ask"), storeTextsReply("ok"), storeTextsUserSays("  make it\nfaster\t")},
         {},
         "Chat: T\nGoal: make it faster"},
        {"", {storeTextsUserSays(long201)}, {}, "Goal: " + std::string(200, 'g')},
        {"", {storeTextsUserSays(" \n ")}, {}, ""},
        {"", {storeTextsReply("no user message")}, {"a.txt"}, "Files changed: a.txt"},
        {"", {}, eight, "Files changed: f1, f2, f3, f4, f5, f6, f7, f8"},
        {"", {}, nine, "Files changed: f1, f2, f3, f4, f5, f6, f7, f8, " + storeTextsEllipsis},
        // The caller's order stands.
        {"", {}, {"z", "a"}, "Files changed: z, a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shipping::skerrowTurnDigest(c.title, c.events, c.files), c.digest) << c.title;
    // The goal is cut by user-perceived characters, so no character is split.
    std::string accents;
    // Each round adds an e and a combining acute accent: three bytes and two code points, but one
    // perceived character. The 201 rounds make 603 bytes, and keeping 200 characters leaves 600,
    // hence the 200 * 3 below. Counting bytes would stop inside the 67th character, and counting
    // code points would stop after the 100th.
    for (int i = 0; i < 201; ++i)
        accents += "e\xCC\x81";
    EXPECT_EQ(Shipping::skerrowTurnDigest("", {storeTextsUserSays(accents)}, {}),
              "Goal: " + accents.substr(0, 200 * 3));
}

// The summary is split into lines, each is trimmed, blank ones are dropped and the rest are joined
// by single spaces. The base branch is named only when no line is left.
TEST(AppStoreSkerrowPromoteMessage, PutsTheSummaryOnOneLineOrNamesTheBase) {
    struct Case {
        std::string summary;
        std::string message;
    };
    // The literal with many line breaks is split because a hex escape swallows every hex digit
    // after it: "\x0Bc" would be one escape with the value 0xBC. Its last three breaks are U+0085,
    // U+2028 and U+2029 in UTF-8.
    const std::vector<Case> cases = {
        {"", "skerrow: promote trunk to main"},
        {" \n\t\n \r\n", "skerrow: promote trunk to main"},
        {"Added the parser.\n\n   \tFixed the lexer.  \n", "skerrow: Added the parser. Fixed the lexer."},
        // Every kind of line break separates lines.
        {"a\rb\x0B"
         "c\x0C"
         "d\xC2\x85"
         "e\xE2\x80\xA8"
         "f\xE2\x80\xA9"
         "g",
         "skerrow: a b c d e f g"},
        // Other spaces are kept inside a line.
        {"one  two", "skerrow: one  two"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shipping::skerrowPromoteMessage(c.summary, "main"), c.message) << c.summary;
}

TEST(AppStoreIsVCSCommand, NamesGitAndGhByTheLastComponentOfTheProgramExactly) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> commandLine;
        bool vcs;
    };
    // From a command line only the first word counts, after leading blanks, so "cd repo && git
    // status" is not a match although git runs later in it.
    const std::vector<Case> cases = {
        {{"/usr/local/bin/gh", "pr", "view"}, std::nullopt, true},
        {{"git", "status"}, std::nullopt, true},
        {{"git-lfs", "pull"}, std::nullopt, false},
        {{"Git", "status"}, std::nullopt, false},
        {{"git.exe"}, std::nullopt, false},
        // argv wins over the command line.
        {{"ls"}, "git status", false},
        {{}, "  git status", true},
        {{}, "\t/usr/bin/gh\t\tpr list", true},
        {{}, "cd repo && git status", false},
        {{}, "   ", false},
        {{}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        MCPReportRecords::CommandReportCall call;
        call.argv = c.argv;
        call.commandLine = c.commandLine;
        // The label follows the same choice as the call: the command line is shown only when argv
        // is empty, where front() would be undefined.
        EXPECT_EQ(Shipping::isVCSCommand(call), c.vcs)
            << (c.argv.empty() ? c.commandLine.value_or("(none)") : c.argv.front());
    }
}

TEST(AppStoreOutputPreview, TakesTheFirstFilledLineOfOutputThenOfErrorsCutToTheLimit) {
    struct Case {
        std::string out;
        std::string err;
        std::string preview;
    };
    // The limit of 120 includes the ellipsis: 121 letters become 119 and the ellipsis, while
    // exactly 120 stay whole. It counts characters, as the ellipsis alone takes three bytes.
    // Trimming comes before counting, so the row with a tab, 120 letters and two spaces isn't cut.
    // Errors are used only when the output has no filled line.
    const std::vector<Case> cases = {
        {"\n \n\t\n  found it \t\nnext", "err", "found it"},
        {" \n\t\n", "fatal: no remote\n", "fatal: no remote"},
        {"", "", ""},
        {std::string(120, 'x'), "", std::string(120, 'x')},
        {std::string(121, 'x'), "", std::string(119, 'x') + storeTextsEllipsis},
        {"\t" + std::string(120, 'y') + "  ", "", std::string(120, 'y')},
        {std::string(200, 'z'), "", std::string(119, 'z') + storeTextsEllipsis},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shipping::outputPreview(c.out, c.err, 120), c.preview)
            << c.out.substr(0, 20) << "|" << c.err;
}

TEST(AppStoreTransferErrorMessage, WordsEachFailureForTheDestination) {
    using E = SessionTransferError;
    // make_exception_ptr stores its argument by the deduced type. Taking `auto` keeps that type; a
    // std::exception parameter would slice the error, and couldn't take the 42 at all.
    auto failed = [](auto error) { return std::make_exception_ptr(std::move(error)); };
    struct Case {
        std::exception_ptr error;
        std::string label;
        std::string sentence;
    };
    // A rejection shows its own sentence alone, even an empty one, without its code or the
    // destination. The 42 is not a std::exception and has no what(), so it gets the fixed words
    // "Unknown error".
    const std::vector<Case> cases = {
        {failed(E(E::Rejected{"notQuiescent", "The agent is still working."})), "Studio",
         "The agent is still working."},
        {failed(E(E::Rejected{"internalError", ""})), "Studio", ""},
        {failed(E(E::Disconnected{"closed"})), "Studio", "Couldn't move to Studio: closed"},
        {failed(E(E::Disconnected{""})), "Studio", "Couldn't move to Studio: "},
        // The chat's identifier never shows.
        {failed(E(E::AlreadyTransferring{SessionID("SESSION-42")})), "Studio",
         "That session is already being moved."},
        {failed(E(E::UnexpectedReply{})), "Studio",
         "Studio sent an unexpected response; the move was cancelled."},
        {failed(E(E::UnexpectedReply{})), "", " sent an unexpected response; the move was cancelled."},
        {failed(E(E::CommittedButUnconfirmed{})), "Studio",
         "The session moved to Studio, but it hasn't confirmed yet."},
        {failed(std::runtime_error("disk full")), "Studio", "Move to Studio failed: disk full"},
        {failed(42), "Studio", "Move to Studio failed: Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Transfers::transferErrorMessage(c.error, c.label), c.sentence) << c.sentence;
}

// Fills in the same values for each id, so a case in the projection test differs from the starting
// map only by what it changes itself.
SpanfieldSessionMirror storeTextsMirror(const std::string& id, bool withSummary = true) {
    SpanfieldSessionMirror m;
    m.sessionID = SessionID(id);
    m.originProjectID = ProjectID("p1");
    m.hostID = "runner-1";
    m.updatedAt = Date::fromReferenceSeconds(100);
    if (withSummary) {
        wire::SessionSummary s;
        s.sessionID = m.sessionID;
        s.title = "Chat " + id;
        s.lastSeq = 7;
        // None of the three counts is 4, so setting `removed` to 4 later is a real change.
        s.diffStat = DiffStat{1, 2, 3};
        m.summary = s;
    }
    return m;
}

TEST(AppStoreMirrorProjectionChanged, OnlyWhatTheStoreKeepsCounts) {
    using Map = std::map<SessionID, SpanfieldSessionMirror>;
    // One chat has a summary and the other has none, so that a summary can both go and arrive.
    const Map current{{SessionID("a"), storeTextsMirror("a")},
                      {SessionID("b"), storeTextsMirror("b", false)}};
    struct Case {
        std::string name;
        std::function<void(Map&)> change;
        bool changed;
    };
    // The changes use at() because a mistyped id then throws. With [] it would add an empty
    // mirror, which would count as a change and let the row pass for the wrong reason.
    const std::vector<Case> cases = {
        {"nothing", [](Map&) {}, false},
        {"every updatedAt and sequence number",
         [](Map& m) {
             for (auto& [id, mirror] : m) {
                 mirror.updatedAt = Date::fromReferenceSeconds(900);
                 // Chat b has no summary, and writing through an empty optional is undefined.
                 if (mirror.summary) {
                     mirror.summary->lastSeq = 99;
                     mirror.summary->updatedAt = Date::fromReferenceSeconds(900);
                     mirror.summary->model = "other";
                     mirror.summary->branch = "elsewhere";
                     mirror.summary->queuedMessages.push_back(QueuedMessage{});
                 }
             }
         },
         false},
        {"a title", [](Map& m) { m.at(SessionID("a")).summary->title = "Renamed"; }, true},
        {"one more approval", [](Map& m) { m.at(SessionID("a")).summary->pendingApprovalCount = 1; }, true},
        {"the status", [](Map& m) { m.at(SessionID("a")).summary->status = SessionStatus::running; }, true},
        {"archived", [](Map& m) { m.at(SessionID("a")).summary->archived = true; }, true},
        {"favourite", [](Map& m) { m.at(SessionID("a")).summary->favorite = true; }, true},
        {"a diff count", [](Map& m) { m.at(SessionID("a")).summary->diffStat->removed = 4; }, true},
        {"the diff gone", [](Map& m) { m.at(SessionID("a")).summary->diffStat.reset(); }, true},
        {"another host", [](Map& m) { m.at(SessionID("a")).hostID = "runner-2"; }, true},
        {"another origin", [](Map& m) { m.at(SessionID("b")).originProjectID = ProjectID("p2"); }, true},
        {"a summary arrives", [](Map& m) { m.at(SessionID("b")).summary = wire::SessionSummary{}; }, true},
        {"a summary goes", [](Map& m) { m.at(SessionID("a")).summary.reset(); }, true},
        {"a chat leaves", [](Map& m) { m.erase(SessionID("b")); }, true},
        {"another chat in its place",
         [](Map& m) {
             // One chat goes and one comes, so both maps hold two entries; comparing sizes alone
             // would miss it.
             m.erase(SessionID("b"));
             m.emplace(SessionID("c"), storeTextsMirror("c", false));
         },
         true},
    };
    for (const Case& c : cases) {
        // Each row starts from its own copy, so changes don't pile up from row to row.
        Map fresh = current;
        c.change(fresh);
        EXPECT_EQ(Runners::mirrorProjectionChanged(current, fresh), c.changed) << c.name;
        // Swapping the arguments must not alter the answer. When a chat has left, a check that
        // only walks the first map finds it missing one way round but not the other.
        EXPECT_EQ(Runners::mirrorProjectionChanged(fresh, current), c.changed) << c.name << ", reversed";
    }
    EXPECT_FALSE(Runners::mirrorProjectionChanged({}, {}));
}

TEST(AppStoreFormatRoomLog, ListsTheEventsInTheRelaysOrderOrShowsTheBodyAsText) {
    struct Case {
        std::string body;
        std::string text;
    };
    // `at` counts milliseconds since 1970 in UTC: 1.5e12 is 1,500,000,000 seconds, which falls on
    // 2017-07-14 at 02:40. Events are not sorted by time, and fields such as `room` and `by` are
    // ignored. A missing or quoted `at` makes the whole body come back as text. In the raw
    // literals \n is a JSON escape, which turns into a real line break in the result. The stray
    // byte in the last row becomes U+FFFD, so the text stays valid UTF-8.
    const std::vector<Case> cases = {
        {R"({"events":[]})", "(no room events recorded yet)"},
        {R"({"events":[{"at":0,"ev":"joined"}]})", "[1970-01-01T00:00:00.000Z] joined"},
        {R"({"events":[{"at":500,"ev":"a"},{"at":1.5e12,"ev":"b"},{"at":250,"ev":"c"}]})",
         "[1970-01-01T00:00:00.500Z] a\n[2017-07-14T02:40:00.000Z] b\n[1970-01-01T00:00:00.250Z] c"},
        {R"({"room":"r","events":[{"at":1,"ev":"x","by":"mac"}]})", "[1970-01-01T00:00:00.001Z] x"},
        {R"({"events":[{"at":0,"ev":"two\nlines"}]})", "[1970-01-01T00:00:00.000Z] two\nlines"},
        // Not a room log: the body as it came.
        {"<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
        {"", ""},
        {R"({"events":[{"at":"0","ev":"x"}]})", R"({"events":[{"at":"0","ev":"x"}]})"},
        {R"({"events":[{"ev":"x"}]})", R"({"events":[{"ev":"x"}]})"},
        {R"({"log":[]})", R"({"log":[]})"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeshDiagnostics::formatRoomLog(c.body), c.text) << c.body;
}

} // namespace
} // namespace morvane
