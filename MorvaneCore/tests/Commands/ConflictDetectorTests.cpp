#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"

namespace morvane {
namespace {

using Paths = std::vector<std::string>;

TEST(ConflictDetectorNormalize, GivesOneSpellingPerPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  ./src/main.c/ \t", "src/main.c"},
        {"././a", "a"},
        {"/", ""},
        {"./", ""},
        {"", ""},
        {"   ", ""},
        {"./.", ""},
        {"Src/A", "Src/A"},    // case stays
        {"/./a", "a"},         // a "./" behind a slash is a "." segment too
        {".//a", "a"},         // empty segments go wherever they are
        {"a//b///c", "a/b/c"}, // inner double slashes
        {"a/./b/.", "a/b"},    // inner and trailing "." segments
        {"src/../a", "a"},     // ".." takes back the segment before it
        {"a/b/../../c", "c"},  // twice
        {"a/b/..", "a"},       // at the end
        {"../a", "a"},         // not above the root
        {"/../../etc/passwd", "etc/passwd"},
        {"a/../..", ""},              // nothing left
        {"..a/b..", "..a/b.."},       // only whole ".." segments fold
        {".../a", ".../a"},           // three dots are a name
        {".hidden/./x", ".hidden/x"}, // a name that starts with a dot is no "." segment
        {"\u00a0\u3000a\u2009", "a"}, // Unicode spaces are trimmed
        {"\na\n", "\na\n"},           // line breaks are not
        {"..\u00a0/a", "..\u00a0/a"}, // a segment with an inner space is a name
        {" a / b ", "a / b"},         // inner spaces stay part of their segments
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ConflictDetector::normalize(path), expected) << '"' << path << '"';
}

// The locks compare paths in the same normal form, so what the detector calls one path the lock
// table holds as one lock.
TEST(ConflictDetectorNormalize, TheLocksTakeTheSameSpellingsForOnePath) {
    const Paths spellings = {"src/../a", "./a//", "a", "/a", " a/. "};
    EXPECT_EQ(DavevaLockManager::normalize(spellings), std::set<std::string>{"a"});
    EXPECT_EQ(FileLocks::lockPathsFor(spellings, "/w/s1", "/real/s1"), Paths(spellings.size(), "a"));
    EXPECT_EQ(FileLocks::lockPathsFor({"/w/s1/src/../a", "/w/s1/./a//"}, "/w/s1", "/real/s1"),
              Paths({"a", "a"}));
}

ActiveWork changed(std::string id, Paths files, std::string task = "") {
    return ActiveWork{SessionID(id), "Chat " + id, std::move(task), std::move(files)};
}

std::vector<ConflictMatch> detect(Paths files, std::vector<ActiveWork> work, std::string task = "") {
    return ConflictDetector::detect(ConflictCandidate{std::move(task), std::move(files)}, work);
}

TEST(ConflictDetectorDetect, PathsOverlapByWholeComponentsAndListTheInnerPath) {
    struct Case {
        Paths mine, theirs;
        Paths shared;
    };
    const std::vector<Case> cases = {
        {{"src"}, {"src/ui/view.c"}, {"src/ui/view.c"}},
        {{"src/app/main.c"}, {"src"}, {"src/app/main.c"}}, // the inner path may be the candidate's
        {{"src/a.c"}, {"src/a.c"}, {"src/a.c"}},           // a path overlaps itself
        {{"src/a"}, {"src/ab"}, {}},                       // a text prefix is no component prefix
        {{"ab"}, {"a"}, {}},
        {{"a/b"}, {"a/bc/d"}, {}},
        {{"src/ab"}, {"src/a"}, {}},
        {{"Src/A"}, {"src/a"}, {}},                                // case counts
        {{"src/../a"}, {"./a//"}, {"a"}},                          // one path in three spellings
        {{"../../etc/x"}, {"etc/x/y"}, {"etc/x/y"}},               // ".." does not climb out
        {{"src", "src/ui"}, {"src/ui/view.c"}, {"src/ui/view.c"}}, // found twice, listed once
        {{"a", "b"}, {"b/x", "a/y"}, {"a/y", "b/x"}},              // in the candidate's order
        {{"a"}, {"a/2", "a/1", "a/2"}, {"a/2", "a/1"}},            // then in the other's, once each
        {{"/", "./", " "}, {"a", "", "/"}, {}},                    // nothing left is no path
        {{"docs/x"}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto matches = detect(c.mine, {changed("s1", c.theirs)});
        const std::string label =
            ::testing::PrintToString(c.mine) + " / " + ::testing::PrintToString(c.theirs);
        if (c.shared.empty()) {
            EXPECT_TRUE(matches.empty()) << label;
            continue;
        }
        ASSERT_EQ(matches.size(), 1u) << label;
        EXPECT_EQ(matches[0].sharedPaths, c.shared) << label;
        EXPECT_EQ(matches[0].sessionID, SessionID("s1"));
        EXPECT_EQ(matches[0].sessionTitle, "Chat s1");
        EXPECT_EQ(matches[0].id(), "s1");
    }
}

// Paths already in normal form are compared as they are, the others after normalising: both
// roads must give the normal form, whichever side a spelling comes from.
TEST(ConflictDetectorDetect, ComparesEverySpellingInItsNormalForm) {
    const Paths spellings = {"a",       "a/b.c",     "/a",  "a/",  " a",   "a\t",    "\u00a0a",
                             "a\u2009", "\na\n",     "a\v", "\fa", "a//b", "a/./b",  "a/../b",
                             "./a",     "..",        ".a",  "a.",  "...",  "a/..b",  "a/b..",
                             "a/ /b",   "\xff/\xfe", "",    "/",   ".",    "../a/.", "x/y/../../z"};
    for (const std::string& spelling : spellings) {
        const std::string normal = ConflictDetector::normalize(spelling);
        const Paths expected = normal.empty() ? Paths{} : Paths{normal};
        for (const auto& [mine, theirs] : {std::pair{spelling, normal}, std::pair{normal, spelling}}) {
            const auto matches = detect({mine}, {changed("s1", {theirs})});
            EXPECT_EQ(matches.empty() ? Paths{} : matches[0].sharedPaths, expected)
                << '"' << mine << "\" / \"" << theirs << '"';
        }
    }
}

TEST(ConflictDetectorDetect, ThePathReasonNamesThreePathsAndCountsTheRest) {
    struct Case {
        Paths theirs;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"p1"}, "Both touch p1"},
        {{"p1", "p2", "p3"}, "Both touch p1, p2, p3"}, // three: nothing after the list
        {{"p1", "p2", "p3", "p4"}, "Both touch p1, p2, p3 (+1 more)"},
        {{"p1", "p2", "p3", "p4", "p5"}, "Both touch p1, p2, p3 (+2 more)"},
        {{"p1", "p1", "p2", "p3", "p3", "p4"}, "Both touch p1, p2, p3 (+1 more)"}, // counted once each
    };
    for (const auto& c : cases) {
        const Paths mine = {"p1", "p2", "p3", "p4", "p5"};
        const auto matches = detect(mine, {changed("s1", c.theirs)});
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].reason, c.reason);
    }
    Paths many;
    for (int i = 0; i < 12; ++i)
        many.push_back("f" + std::to_string(i));
    EXPECT_EQ(detect(many, {changed("s1", many)})[0].reason, "Both touch f0, f1, f2 (+9 more)");
}

TEST(ConflictDetectorTokens, KeepsTheSignificantWordsOnceInOrder) {
    struct Case {
        std::string task;
        Paths tokens;
    };
    const std::vector<Case> cases = {
        {"Refactor the Login-Callback, then LOGIN again!", {"refactor", "login", "callback", "again"}},
        {"Fix the login callback", {"login", "callback"}},
        {"implement support for the code task; update files", {}}, // stop words only
        {"oauth2 flow v2 a1b2", {"oauth2", "flow", "a1b2"}},       // numbers belong to words
        {"\u00e7\u00e9 caf\u00e9", {"caf\u00e9"}},                 // characters, not bytes, are counted
        {"\u65e5\u672c\u8a9e \u65e5\u672c\u8a9e\u7248", {"\u65e5\u672c\u8a9e\u7248"}},
        {"cafe\u0301s ab\u0301c", {"cafe\u0301s"}},     // an accent is part of its letter
        {"snake_case_name", {"snake", "case", "name"}}, // "_" separates
        {"", {}},
        {"   ...   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConflictDetector::tokens(c.task), c.tokens) << c.task;
}

TEST(ConflictDetectorIntent, NeedsTwoSharedWordsAndThreeTenthsOfAllWords) {
    struct Case {
        Paths a, b;
        bool similar;
    };
    const std::vector<Case> cases = {
        {{"w1", "w2", "a1", "a2"}, {"w1", "w2", "b1", "b2"}, true},        // 2 of 6
        {{"w1", "w2", "a1", "a2", "a3"}, {"w1", "w2", "b1", "b2"}, false}, // 2 of 7, about 0.29
        {{"w1", "w2", "w3", "a1", "a2", "a3", "a4"}, {"w1", "w2", "w3", "b1", "b2", "b3"}, true}, // 3 of 10
        {{"w1"}, {"w1"}, false},             // one word never does
        {{"w1", "w1"}, {"w1", "w1"}, false}, // nor one word twice
        {{}, {"w1", "w2"}, false},
        {{"w1", "w2"}, {}, false},
        {{"w1", "w2"}, {"w2", "w1"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConflictDetector::intentOverlaps(c.a, c.b), c.similar) << ::testing::PrintToString(c.a);
        EXPECT_EQ(ConflictDetector::intentOverlaps(c.b, c.a), c.similar) << ::testing::PrintToString(c.b);
    }
}

TEST(ConflictDetectorDetect, SimilarTasksMatchWithoutPathsAndNameTheSharedWords) {
    auto matches =
        detect({}, {changed("s1", {}, "Update login callback handling")}, "Fix the login callback");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].reason, "Similar task (login, callback)");
    EXPECT_TRUE(matches[0].sharedPaths.empty());

    // The candidate's word order, at most three words.
    matches =
        detect({"./", "/"}, {changed("s1", {"x"}, "oauth callback login flow")}, "login callback oauth flow");
    ASSERT_EQ(matches.size(), 1u) << "paths that normalise to nothing leave the tasks to decide";
    EXPECT_EQ(matches[0].reason, "Similar task (login, callback, oauth)");

    EXPECT_TRUE(detect({}, {changed("s1", {}, "Update login handling")}, "Fix the login callback").empty())
        << "one shared word is not enough";
}

TEST(ConflictDetectorDetect, GivesAtMostOneMatchPerSessionInTheOrderOfTheWork) {
    const std::string task = "Rework the login callback";
    const std::vector<ActiveWork> work = {
        changed("paths-and-task", {"src/login.c"}, task), // both: the paths decide the reason
        changed("nothing", {"docs/readme.md"}, "Write release notes"),
        changed("task-only", {"tests/x.c"}, task),
        changed("paths-only", {"src"}, ""),
    };
    const auto matches = detect({"src/login.c"}, work, task);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(
        matches[0],
        (ConflictMatch{
            SessionID("paths-and-task"), "Chat paths-and-task", {"src/login.c"}, "Both touch src/login.c"}));
    EXPECT_EQ(matches[1],
              (ConflictMatch{
                  SessionID("task-only"), "Chat task-only", {}, "Similar task (rework, login, callback)"}));
    EXPECT_EQ(matches[2].id(), "paths-only");
    EXPECT_EQ(matches[2].sharedPaths, Paths{"src/login.c"});

    EXPECT_TRUE(detect({"src/login.c"}, {}, task).empty()) << "no other work, no match";
}

} // namespace
} // namespace morvane
