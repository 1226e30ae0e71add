/*
 * Checks the rule-based fallbacks that write short one-line texts: to-do titles, trunk summaries,
 * joined shell descriptions, turn digests and recaps, plus the two tests that decide whether a
 * summary echoes its commands or is grounded in its sources. Most cases call the free functions in
 * HeuristicSummary directly, with input and expected text side by side. The last test goes through
 * HeuristicIntelligence, whose methods return coroutines, so awaitSummary drives each to its end
 * before the result is compared. The events come from small builders that share one session ID and
 * need no store or running agent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using HeuristicSummary::completedRecap;
using HeuristicSummary::foldTrunkSummary;
using HeuristicSummary::joinBashSummaries;
using HeuristicSummary::lastTurnDigest;
using HeuristicSummary::todoGist;
using HeuristicSummary::todoLine;
using SummaryLines = std::vector<std::string>;

// Runs the coroutine on a private io_context in the calling thread. run() returns once the context
// has no work left, so get() then finds the future ready and rethrows whatever the coroutine
// threw. Calling get() before run() would block forever, because no other thread drives this
// context.
template <class T> T awaitSummary(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// Sets the session and the kind alone and leaves the other fields at their defaults, so the
// digests tested with these events can depend on list order and kind but not on distinct times or
// sequence numbers.
AgentEvent chatEvent(AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = SessionID("S-1");
    e.kind = std::move(kind);
    return e;
}
AgentEvent userTurn(std::string text) {
    return chatEvent(kind::UserText{TextChunk{"u", std::move(text)}});
}
// A partial text stands for a reply still being streamed, and the digest must not quote it.
AgentEvent assistant(std::string text, bool partial = false) {
    return chatEvent(kind::AssistantText{TextChunk{"a", std::move(text), partial}});
}
AgentEvent completedCall(std::string name, std::string key, std::string value) {
    return chatEvent(
        kind::ToolCallCompleted{ToolCall{"t", std::move(name), JSONValue::object({{key, value}})}});
}
ToolCall callWithInput(std::string id, std::string name, std::string key, std::string value) {
    return ToolCall{std::move(id), std::move(name), JSONValue::object({{key, value}})};
}

TEST(HeuristicShortSummaries, ToDoTitlesAndGists) {
    // Entries made only of blanks or line breaks are no ideas, so nothing is left to name and the
    // gist is empty.
    EXPECT_EQ(todoGist({"  ", "\n", ""}), "");
    // A single idea stands alone, without the "1 ideas:" count that a list would get.
    EXPECT_EQ(todoGist({"Add a dark mode to the settings window, please."}),
              "Add a dark mode to the settings window");
    // Three ideas are named and the rest counted: 5 - 3 gives "+2 more".
    EXPECT_EQ(todoGist({"add dark mode", "fix crash on launch", "write docs", "ship it", "rest"}),
              "5 ideas: add dark mode; fix crash on launch; write docs; +2 more");
    // The blank entry is left out before counting, so three inputs make two ideas.
    EXPECT_EQ(todoGist({"one", " ", "two."}), "2 ideas: one; two");
    // Leading blank lines are skipped, then twelve words are kept: "thirteen" is dropped, and so
    // is the line after it.
    EXPECT_EQ(todoLine("\n\n  one two three four five six seven eight nine ten eleven twelve thirteen\nnext"),
              "one two three four five six seven eight nine ten eleven twelve");
    EXPECT_EQ(todoLine("\"Quoted?\""), "Quoted");
    EXPECT_EQ(todoLine(""), "");
}

TEST(HeuristicShortSummaries, TrunkSummariesFoldOneClausePerLandedChat) {
    struct Case {
        std::string previous, digest, expected;
    };
    // A trunk summary is a "; " list of at most six clauses with a "+N more" tail. A seventh
    // clause only raises the tail, so "+2 more" becomes "+3 more", and "goal: C" changes nothing
    // because c is already listed in another case. "+many more" holds no number and stays an
    // ordinary clause. The new clause comes from the goal line, from the chat line when the goal
    // is blank, and otherwise from the first line with text, cut to ten words.
    const std::vector<Case> table = {
        {"", "", ""},
        {"", "Chat: fix the parser\nGoal: speed up the build", "speed up the build"},
        {"a; b; c; d; e; f; +2 more", "Goal: something new", "a; b; c; d; e; f; +3 more"},
        {"a; b; c; d; e; f; +2 more", "goal: C", "a; b; c; d; e; f; +2 more"},
        {"a; +many more", "chat: next", "a; +many more; next"},
        {"a;  ; b", "goal:   \nchat: the chat line", "a; b; the chat line"},
        {"a", "\n  first line of the digest with more than ten words in it really\n",
         "a; first line of the digest with more than ten words"},
        {"a; b; c; d; e; f; g", "", "a; b; c; d; e; f; +1 more"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.previous + " / " + c.digest);
        EXPECT_EQ(foldTrunkSummary(c.previous, c.digest), c.expected);
    }
}

TEST(HeuristicShortSummaries, BashSummariesJoinIntoOneLine) {
    // The repeated description is named once, and each full stop goes so that the commas can join
    // the parts.
    EXPECT_EQ(joinBashSummaries({"Listed files.", "Listed files.", "Built the app."}),
              "Ran Listed files, Built the app");
    EXPECT_EQ(joinBashSummaries({" ", ""}), "Ran");
    EXPECT_EQ(joinBashSummaries({}), "Ran");
    // Four descriptions are named and 6 - 4 are counted. The tail follows a space, not a comma.
    EXPECT_EQ(joinBashSummaries({"a", "b", "c", "d", "e", "f"}), "Ran a, b, c, d +2 more");
}

TEST(HeuristicShortSummaries, ClausesEndAtAnyLineBreak) {
    // A model's or a user's text may break its lines with any of these; the clause is the first
    // line alone whichever it is.
    for (const std::string brk : {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        SCOPED_TRACE(brk);
        // The text opens with a break, so the clause is the first line that has content, not the
        // empty one before it.
        EXPECT_EQ(todoLine(brk + "fix the parser." + brk + "second line"), "fix the parser");
        EXPECT_EQ(todoGist({"add dark mode" + brk + "and more", "b"}), "2 ideas: add dark mode; b");
        // The goal wins although the chat line comes first, which works only if the fold splits
        // lines at the same breaks.
        EXPECT_EQ(foldTrunkSummary("a", "Chat: x" + brk + "Goal: speed up" + brk + "rest"), "a; speed up");
    }
}

TEST(HeuristicAnswerChecks, EchoedCommands) {
    struct Case {
        std::string summary;
        std::vector<std::string> commands;
        bool echoes;
    };
    // Summary and commands are compared as words, without regard to case, punctuation or spacing,
    // and several commands are matched in order as one run. The first word of the summary may be
    // skipped whatever it is, as "Lancé" shows, but words left over at the end, as in "and
    // pushed", mean the summary says more than the commands.
    const std::vector<Case> table = {
        {"Ran git status", {"git status"}, true},
        {"git status", {"git status"}, true},
        {"`git status`.", {"git status"}, true},
        {"Ran: GIT  Status!", {"git status"}, true},
        {"Ran make, make test", {"make", "make test"}, true},
        {"Checked the working tree", {"git status"}, false},
        {"Ran git status and pushed", {"git status"}, false},
        // Only one leading word is skipped.
        {"Then ran git status", {"git status"}, false},
        // Commands without a letter or digit are echoed by nothing, not even by themselves.
        {"", {}, false},
        {"anything", {}, false},
        {"", {""}, false},
        {"&& ||", {"&& ||"}, false},
        {"Ran ;", {";"}, false},
        // Letters of any script count.
        {"Ran échó", {"echo"}, false},
        {"Lancé échó", {"échó"}, true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(HeuristicSummary::echoesCommands(c.summary, c.commands), c.echoes);
    }
}

TEST(HeuristicAnswerChecks, GroundedSummaries) {
    struct Case {
        std::string summary;
        std::vector<std::string> sources;
        bool grounded;
    };
    // A summary is grounded when one of its content words, reduced to a stem, also occurs in a
    // source. A summary with no content words fails even against identical text, while sources
    // with no content words cannot contradict one that has some.
    const std::vector<Case> table = {
        {"Ran the testing suite", {"make tested"}, true}, // both become "test"
        {"It uses caches", {"use the cache"}, true},      // "uses" loses "s", not "es"
        {"Fixed the parser", {"parsers were slow"}, true},
        {"Fixed the parser", {"updated the docs"}, false},
        // An ending comes off only when more than two characters remain: "goes" loses "s" (not
        // "es"), "bus" keeps its "s" and meets "bused".
        {"goes", {"goe"}, true},
        {"bus", {"bused"}, true},
        // Stop words and short words are no content.
        {"the and for with", {"the and for with"}, false},
        {"an ox", {"an ox"}, false},
        {"", {"anything"}, false},
        // Sources without content accept any summary that has some.
        {"Rebuilt everything", {}, true},
        {"Rebuilt everything", {"", "the of a"}, true},
        // Any one source is enough.
        {"Renamed files", {"nothing here", "new files"}, true},
        // Case does not matter; words are taken whole.
        {"PARSER", {"parser"}, true},
        {"parsing", {"parsed"}, true},
        {"reparse", {"parse"}, false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(HeuristicSummary::isGrounded(c.summary, c.sources), c.grounded);
    }
}

TEST(HeuristicDigests, TheLatestTurnAlone) {
    EXPECT_EQ(lastTurnDigest({}), "The agent took no tool actions this turn (text-only reply).");
    // The digest starts at the last user message, so /old.c must not show. The repeated edit is
    // listed once, the partial reply is passed over, and line breaks inside quoted text become
    // spaces to keep each entry on its line.
    const std::vector<AgentEvent> events = {
        userTurn("old request"),
        completedCall("Read", "file_path", "/old.c"),
        userTurn("Fix the\nparser"),
        completedCall("Edit", "file_path", "/src/p.c"),
        completedCall("Edit", "file_path", "/src/p.c"),
        assistant("partial", true),
        assistant("Fixed it.\nAll good."),
    };
    EXPECT_EQ(
        lastTurnDigest(events),
        "The user asked: Fix the parser\n"
        "The agent's actions this turn (tools it ran / files it changed):\n"
        "- edited /src/p.c\n"
        "The agent's reply (for context only, do not summarize its contents as work done): Fixed it. All "
        "good.");
}

TEST(HeuristicDigests, TheRecapOfAFinishedChatDropsHeadingsAndTheNextStep) {
    Session session;
    // This status makes the summary end with a next step, which the recap then has to remove.
    session.status = SessionStatus::awaitingInput;
    const std::vector<AgentEvent> events = {
        userTurn("first"),
        completedCall("Edit", "file_path", "/a.c"),
        userTurn("second"),
        completedCall("Edit", "file_path", "/a.c"),
    };
    const std::string summary = HeuristicSummary::text(session, events);
    // Without a next step in the input, the recap check below would pass without proving that the
    // section is dropped.
    ASSERT_NE(summary.find("**Next:**"), std::string::npos);
    // Both turns edited the same file, yet the recap carries the line once.
    EXPECT_EQ(completedRecap(summary), "- Edited 1 file (a.c)");
    EXPECT_EQ(completedRecap("**Next:**\n- Send"), "**Next:**\n- Send") << "nothing left: the summary as is";
    // Text outside a list is kept and trimmed; blank lines and headings go.
    EXPECT_EQ(completedRecap("  plain line \n\n**Heading**\n- item"), "plain line\n- item");
}

TEST(HeuristicIntelligence, ToolSummaryAndShortTextDefaults) {
    const HeuristicIntelligence provider;
    const std::optional<AFMSessionRef> chat = AFMSessionRef{SessionID("S-1"), "Chat"};
    EXPECT_EQ(awaitSummary(provider.mergeBashSummaries({"Listed files.", "Built the app."}, chat)),
              "Ran Listed files, Built the app");

    // The two reads stand on either side of the shell call, so two result lines instead of three
    // show that calls are grouped by what they do, not by adjacency.
    const std::vector<ToolCall> calls = {callWithInput("1", "Read", "file_path", "/repo/wt/a.c"),
                                         callWithInput("2", "Bash", "command", "make"),
                                         callWithInput("3", "Read", "file_path", "/repo/wt/b.c")};
    const SummaryLines lines =
        awaitSummary(provider.summarizeToolFamily(calls, std::string("/repo/wt"), chat));
    // Stops the test here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("a.c"), std::string::npos);
    EXPECT_NE(lines[0].find("b.c"), std::string::npos);
    EXPECT_TRUE(lines[0].starts_with("Read"));
    EXPECT_TRUE(lines[1].starts_with("Ran"));
    EXPECT_TRUE(awaitSummary(provider.summarizeToolFamily({}, std::nullopt, chat)).empty());

    EXPECT_EQ(awaitSummary(provider.summarizeTodos({"fix crash", "add mode"}, "project-1", chat)),
              "2 ideas: fix crash; add mode");
    EXPECT_EQ(awaitSummary(provider.summarizeTodo("Write the docs.", std::nullopt)), "Write the docs");
    EXPECT_EQ(awaitSummary(provider.updateTrunkSummary("a", "Goal: b", std::nullopt)), "a; b");
}

} // namespace
} // namespace morvane
