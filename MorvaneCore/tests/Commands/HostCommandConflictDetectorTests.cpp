#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/HostCommandConflictDetector.h"

namespace morvane {
namespace {

namespace D = HostCommandConflictDetector;
using Reason = std::optional<std::string>;

const Reason same{std::string(D::sameCommandReason)};
const Reason builds{std::string(D::bothBuildReason)};
const Reason near{std::string(D::nearlyIdenticalReason)};

TEST(HostCommandConflictDetector, NormalFormLowerCasesAndCollapsesBlanks) {
    struct Case {
        std::string command, normal;
    };
    const std::vector<Case> cases{
        {"  Swift\tBUILD \n -c  release\r ", "swift build -c release"},
        {"", ""},
        {" \t\n\r ", ""},
        {"make\r\nall\r\n", "make all"},
        // Nor does a space that carries a combining mark.
        {"make \xCC\x81"
         "all",
         "make \xCC\x81"
         "all"},
        {"\xC3\x89"
         "COLE  x",
         "\xC3\xA9"
         "cole x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(D::normalize(c.command), c.normal) << c.command;
    EXPECT_EQ(D::tokenSet("a b  a"), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(D::tokenSet("").empty());
}

TEST(HostCommandConflictDetector, JaccardOfWordSets) {
    EXPECT_EQ(D::jaccard({}, {"a"}), 0);
    EXPECT_EQ(D::jaccard({"a"}, {}), 0);
    EXPECT_EQ(D::jaccard({"a", "b"}, {"a", "b"}), 1);
    EXPECT_DOUBLE_EQ(D::jaccard({"a", "b"}, {"a", "b", "c"}), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(D::jaccard({"a", "b", "c"}, {"a", "b", "d", "e"}), 2.0 / 5.0);
}

TEST(HostCommandConflictDetector, SimilarityGivesTheFirstReasonThatApplies) {
    struct Case {
        std::string a, b;
        Reason reason;
    };
    const std::vector<Case> cases{
        // Blank commands never conflict, not even with each other.
        {"", "", std::nullopt},
        {" \n", "\t", std::nullopt},
        {"", "make", std::nullopt},
        // Letter case and blanks aside, the same command.
        {"Swift Build", "  swift\tbuild\r\n", same},
        {"echo   hi", "ECHO hi", same},
        // Both first segments are recognised builds, with no word in common.
        {"swift build", "make", builds},
        {"cargo build --release", "xcodebuild -scheme App", builds},
        // Only one is a recognised build: the word rule decides.
        {"make all", "mytool all", std::nullopt},
        // The classification reads only the first segment.
        {"cd app && make", "cd lib && cargo build", std::nullopt},
        // Two shared words of three: 2/3; of four: 1/2.
        {"mytool run", "mytool run fast", near},
        {"mytool run", "mytool run fast now", std::nullopt},
        {"a b c", "a b c d e", near}, // exactly 0.6
        {"ls -la", "grep x y", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(D::similarity(c.a, c.b), c.reason) << c.a << " / " << c.b;
        EXPECT_EQ(D::similarity(c.b, c.a), c.reason) << c.b << " / " << c.a;
    }
}

TEST(HostCommandConflictDetector, SimilarityTakesAnyBytes) {
    const std::vector<std::string> odd{
        std::string("make\0x", 6), "\xFF\xFE", "\"unterminated", "<<EOF\nmake\n",
        std::string(50000, 'a'),   "\r\n\r\n",
    };
    for (const std::string& a : odd)
        for (const std::string& b : odd)
            (void)D::similarity(a, b);
    EXPECT_EQ(D::similarity("\xFF\xFE x", "\xFF\xFE X"), same);
    EXPECT_EQ(D::similarity("\r\n\r\n", "\r\n\r\n"), std::nullopt); // only blanks
    EXPECT_EQ(D::similarity("make\r\nall", "make all"), same);
}

RunningHostCommand running(const std::string& session, const std::string& project,
                           const std::string& command) {
    return {SessionID(session), ProjectID(project), "Chat " + session, command,
            Date::fromReferenceSeconds(1)};
}
QueuedHostCommand queued(const std::string& session, const std::string& project, const std::string& command) {
    return {SessionID(session), ProjectID(project), command, Date::fromReferenceSeconds(2)};
}

TEST(HostCommandConflictDetector, ConflictsAreOtherChatsOfTheSameProjectInRunningOrder) {
    const std::vector<RunningHostCommand> runs{
        running("self", "p", "mytool check"), // the asking chat itself
        running("other-project", "q", "mytool check"),
        running("b", "p", "uname -a"),
        running("c", "p", "MYTOOL   CHECK"),
        running("d", "p", "mytool check --all"), // 2 of 3 words
        running("e", "p", "make"),               // a build, but the new command is none
    };
    const std::vector<HostCommandConflict> found =
        D::conflicts("mytool check", SessionID("self"), ProjectID("p"), runs);
    EXPECT_EQ(found,
              (std::vector<HostCommandConflict>{{SessionID("c"), "Chat c", "MYTOOL   CHECK", *same},
                                                {SessionID("d"), "Chat d", "mytool check --all", *near}}));
    // Builds collide whatever their words.
    EXPECT_EQ(D::conflicts("npm test", SessionID("self"), ProjectID("p"), runs),
              (std::vector<HostCommandConflict>{{SessionID("e"), "Chat e", "make", *builds}}));
    EXPECT_TRUE(D::conflicts("mytool check", SessionID("x"), ProjectID("r"), runs).empty());
    EXPECT_TRUE(D::conflicts("  ", SessionID("x"), ProjectID("p"), runs).empty());
}

TEST(HostCommandConflictDetector, WaitersAreServedFirstComeFirstServedAmongSimilarCommands) {
    // A and B of P, C of Q, all similar; E of P with a dissimilar command.
    const std::vector<QueuedHostCommand> queue{
        queued("A", "P", "make all"),
        queued("E", "P", "ls -la"),
        queued("B", "P", "make all"),
        queued("C", "Q", "make all"),
    };
    const std::vector<RunningHostCommand> none;
    struct Case {
        std::string session, project, command;
        bool mayClaim;
    };
    const std::vector<Case> cases{
        {"A", "P", "make all", true},  {"B", "P", "make all", false}, // A waits ahead
        {"C", "Q", "make all", true},  // another project's waiters do not count
        {"E", "P", "ls -la", true},    // overtakes nobody similar
        {"D", "P", "make all", false}, // not queued: judged against the whole queue
        {"F", "P", "uname -a", true},  // not queued, nothing similar waits
        {"G", "R", "make all", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(D::queuedWaiterMayClaim(SessionID(c.session), c.command, ProjectID(c.project), none, queue),
                  c.mayClaim)
            << c.session;

    // A similar running command of another chat of the project holds back even the first waiter;
    // one of the waiter's own chat, or of another project, does not.
    EXPECT_FALSE(D::queuedWaiterMayClaim(SessionID("A"), "make all", ProjectID("P"),
                                         std::vector{running("X", "P", "make all")}, queue));
    EXPECT_TRUE(D::queuedWaiterMayClaim(SessionID("A"), "make all", ProjectID("P"),
                                        std::vector{running("A", "P", "make all")}, queue));
    EXPECT_TRUE(D::queuedWaiterMayClaim(SessionID("C"), "make all", ProjectID("Q"),
                                        std::vector{running("X", "P", "make all")}, queue));

    // A chat with two entries is judged against the entries ahead of its first one.
    const std::vector<QueuedHostCommand> twice{queued("B", "P", "make all"), queued("A", "P", "make all"),
                                               queued("B", "P", "make all")};
    EXPECT_TRUE(D::queuedWaiterMayClaim(SessionID("B"), "make all", ProjectID("P"), none, twice));
    EXPECT_FALSE(D::queuedWaiterMayClaim(SessionID("A"), "make all", ProjectID("P"), none, twice));
}

TEST(HostCommandClearance, ComparesByCaseAndConflicts) {
    const HostCommandConflict one{SessionID("a"), "A", "make", *same};
    EXPECT_EQ(HostCommandClearance::clear(), HostCommandClearance());
    EXPECT_TRUE(HostCommandClearance::clear().isClear());
    EXPECT_EQ(HostCommandClearance::clear().conflicts(), nullptr);
    EXPECT_NE(HostCommandClearance::clear(), HostCommandClearance::conflict({}));
    EXPECT_EQ(HostCommandClearance::conflict({one}), HostCommandClearance::conflict({one}));
    EXPECT_NE(HostCommandClearance::conflict({one}), HostCommandClearance::conflict({}));
    ASSERT_NE(HostCommandClearance::conflict({one}).conflicts(), nullptr);
    EXPECT_EQ(*HostCommandClearance::conflict({one}).conflicts(), std::vector{one});
}

} // namespace
} // namespace morvane
