/*
 * Checks how a chat's event list is turned into text without a model: the latest turn as a
 * structure, coarse phrases for a stretch of events, a digest of the whole session, and the
 * Markdown summary shown for a session. The same distinction runs through the digest and the
 * summary: work of the whole chat against work since the last user message. Builders at the top
 * make the events, and the tables then pair event lists with exact output, so a change of wording,
 * order or limit shows up as a failed comparison. The summary also depends on the session's status
 * and diff counts, which sessionIn supplies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

using HeuristicSummary::coarsePhrases;
using HeuristicSummary::lastTurn;
using HeuristicSummary::sessionDigest;
using HeuristicSummary::text;
using HeuristicSummary::Turn;

// Numbers events from 1 upwards across all tests in the program, so a test must not rely on a
// particular number. Elements of a braced list are evaluated left to right, so within one list the
// numbers follow the order written. The date is the same for each event and cannot order them. The
// fields are given by position and must stay in step with AgentEvent.
AgentEvent sequencedEvent(AgentEvent::Kind k) {
    static std::uint64_t seq = 0;
    return AgentEvent{SessionID("S-1"),      ++seq,        Date::fromReferenceSeconds(0),
                      BackendID::claudeCode, std::nullopt, std::move(k)};
}
AgentEvent userSays(std::string text) {
    return sequencedEvent(kind::UserText{TextChunk{"u", std::move(text)}});
}
// A partial text is a streamed fragment; the tests below expect it never to count as the reply.
AgentEvent replyText(std::string text, bool partial = false) {
    return sequencedEvent(kind::AssistantText{TextChunk{"a", std::move(text), partial}});
}
AgentEvent completedTool(std::string name, JSONValue input) {
    return sequencedEvent(kind::ToolCallCompleted{ToolCall{"t", std::move(name), std::move(input)}});
}
// Reports a file as changed without naming a tool. The same edit can thus appear twice in a chat,
// once as a tool call and once as a change, and the counts must allow for that.
AgentEvent change(std::string path, FileChange::ChangeKind k) {
    return sequencedEvent(kind::FileChange{FileChange{std::move(path), k}});
}
AgentEvent edit(std::string path) {
    return completedTool("Edit", JSONValue::object({{"file_path", std::move(path)}}));
}

TEST(HeuristicSummaryLastTurn, StartsAtTheLastUserMessage) {
    // Only events after "second" belong to the turn, so /r/old.c is absent. The second edit of
    // /r/a.c repeats an action and is dropped, while the change report for that file reads
    // "update" instead of "edited" and stays. The last complete reply replaces the earlier one,
    // and the fragment after it does not.
    const std::vector<AgentEvent> events = {
        userSays("first"),
        replyText("first answer"),
        completedTool("Read", JSONValue::object({{"file_path", "/r/old.c"}})),
        userSays("second"),
        replyText("thinking aloud"),
        completedTool("Edit", JSONValue::object({{"file_path", "/r/a.c"}})),
        change("/r/a.c", FileChange::ChangeKind::update),
        completedTool("Edit", JSONValue::object({{"file_path", "/r/a.c"}})),
        change("/r/b.c", FileChange::ChangeKind::remove),
        replyText("final"),
        replyText("still streaming", true),
    };
    // The three parts are the request, the actions in order of first appearance, and the reply.
    const Turn expected{"second", {"edited /r/a.c", "update /r/a.c", "delete /r/b.c"}, "final"};
    EXPECT_EQ(lastTurn(events), expected);
}

TEST(HeuristicSummaryLastTurn, WithoutAUserMessageTheWholeListIsTheTurn) {
    EXPECT_EQ(lastTurn({}), Turn{});
    // With no user message the turn has no request, but actions and reply are still collected. The
    // subagent call is described although its input is empty.
    const Turn t = lastTurn({replyText("hello"), completedTool("Task", JSONValue())});
    EXPECT_EQ(t, (Turn{std::nullopt, {"ran a subagent"}, "hello"}));
    // A fragment leaves the reply unset, which differs from a reply that is an empty string.
    EXPECT_EQ(lastTurn({replyText("only a fragment", true)}).reply, std::nullopt);
}

TEST(HeuristicSummaryLastTurn, DescribesEachToolCall) {
    struct Case {
        std::string name;
        JSONValue input;
        std::vector<std::string> actions;
    };
    // Longer than the 80 characters of a command that are quoted, so the Bash case shows the cut.
    const std::string longCommand(100, 'c');
    // A tool with its own phrase needs its input: Read without a usable path gives no action at
    // all. A tool without one, such as "frobnicate", is listed by its bare name whatever its
    // input.
    const std::vector<Case> cases = {
        {"Read", JSONValue::object({{"file_path", "/a/b.c"}}), {"read /a/b.c"}},
        {"Write", JSONValue::object({{"file_path", "x"}}), {"wrote x"}},
        {"MultiEdit", JSONValue::object({{"file_path", "x"}}), {"edited x"}},
        {"NotebookEdit", JSONValue::object({{"notebook_path", "n.ipynb"}}), {"edited n.ipynb"}},
        {"Bash", JSONValue::object({{"command", longCommand}}), {"ran `" + std::string(80, 'c') + "`"}},
        {"mcp__morvane__host_exec", JSONValue::object({{"command", "make"}}), {"ran `make` on the host"}},
        {"WebFetch", JSONValue::object({{"url", "https://example.org"}}), {"fetched https://example.org"}},
        {"WebSearch", JSONValue::object({{"query", "asio"}}), {"web-searched \u201casio\u201d"}},
        // Patterns read as the tool-call lines phrase them, without their length limit.
        {"Grep",
         JSONValue::object({{"pattern", "alpha|beta|gamma|delta|epsilon|zeta|eta|theta"}}),
         {"searched for \u201calpha, beta, gamma, delta, epsilon, zeta, eta, or theta\u201d"}},
        {"Glob", JSONValue::object({{"pattern", "src/*.{ts,tsx}"}}), {"listed TypeScript files in src"}},
        {"Agent", JSONValue(), {"Agent"}},
        {"frobnicate", JSONValue::object({}), {"frobnicate"}},
        // A missing or non-string input describes nothing.
        {"Read", JSONValue::object({{"file_path", 3.0}}), {}},
        {"Bash", JSONValue(), {}},
        {"NotebookEdit", JSONValue::object({{"file_path", "x"}}), {}},
    };
    // The leading message opens the turn, so the tool call under test is its only action.
    for (const auto& c : cases)
        EXPECT_EQ(lastTurn({userSays("go"), completedTool(c.name, c.input)}).actions, c.actions) << c.name;
}

TEST(HeuristicSummaryCoarsePhrases, NameWhatAStretchOfEventsDid) {
    struct Case {
        const char* what;
        std::vector<AgentEvent> events;
        std::vector<std::string> phrases;
    };
    // Phrases come in a fixed order, files, then exploring, then the web, however the events were
    // ordered. Files are counted by last path component, and three are named: five files give
    // three names and "+2 more". Sorting by bytes puts "Z.c" before "a.c". When file_path is
    // missing or no string, notebook_path is tried, and a call with neither counts nothing.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"text only", {userSays("hi"), replyText("hello")}, {}},
        {"one edit", {edit("/r/src/a.c")}, {"edited 1 file (a.c)"}},
        // A written file that is also reported as a change counts once, and so do two files of
        // the same name in different folders.
        {"same file twice",
         {completedTool("Write", JSONValue::object({{"file_path", "/r/a.c"}})),
          change("/r/a.c", FileChange::ChangeKind::add), edit("/r/lib/a.c")},
         {"edited 1 file (a.c)"}},
        {"five files, three named in byte order",
         {edit("e.swift"), edit("d.swift"), change("Sources/c.swift", FileChange::ChangeKind::update),
          edit("b.swift"), edit("a.swift")},
         {"edited 5 files (a.swift, b.swift, c.swift +2 more)"}},
        {"capitals sort first", {edit("b.c"), edit("a.c"), edit("Z.c")}, {"edited 3 files (Z.c, a.c, b.c)"}},
        {"four files", {edit("a"), edit("b"), edit("c"), edit("d")}, {"edited 4 files (a, b, c +1 more)"}},
        {"notebook path when there is no file path",
         {completedTool("NotebookEdit", JSONValue::object({{"notebook_path", "/n/x.ipynb"}})),
          completedTool("MultiEdit", JSONValue::object({{"file_path", 4.0}, {"notebook_path", "y.ipynb"}}))},
         {"edited 2 files (x.ipynb, y.ipynb)"}},
        {"no path",
         {completedTool("Edit", JSONValue::object({{"file_path", 4.0}})),
          completedTool("Write", JSONValue())},
         {}},
        {"trailing slash", {change("/r/dir/", FileChange::ChangeKind::remove)}, {"edited 1 file (dir)"}},
        {"searches and look-ups, after the files",
         {completedTool("WebFetch", JSONValue::object({})), completedTool("Glob", JSONValue::object({})),
          edit("x.c")},
         {"edited 1 file (x.c)", "explored the codebase", "looked things up online"}},
        {"a read alone",
         {completedTool("Read", JSONValue::object({{"file_path", "x"}}))},
         {"explored the codebase"}},
        {"a grep alone", {completedTool("Grep", JSONValue::object({}))}, {"explored the codebase"}},
        {"a web search alone",
         {completedTool("WebSearch", JSONValue::object({}))},
         {"looked things up online"}},
        {"other tools count nothing",
         {completedTool("Bash", JSONValue::object({{"command", "make"}})),
          completedTool("Task", JSONValue())},
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(coarsePhrases(c.events), c.phrases) << c.what;
}

TEST(HeuristicSummarySessionDigest, AccountsForTheWholeChatThenTheLatestRun) {
    // Covers two requests with work in each, so the whole-session line and the latest-run line
    // must differ. The edit of form.c and its change report count as one file.
    const std::vector<AgentEvent> events = {
        userSays("fix the\nlogin form"),
        completedTool("Read", JSONValue::object({{"file_path", "/r/src/form.c"}})),
        edit("/r/src/form.c"),
        change("/r/src/form.c", FileChange::ChangeKind::update),
        replyText("Fixed."),
        userSays("now the docs"),
        completedTool("WebSearch", JSONValue::object({{"query", "markdown tables"}})),
        completedTool("Write", JSONValue::object({{"file_path", "/r/docs/login.md"}})),
        replyText("Wrote\nthe docs."),
        replyText("and more", true),
    };
    // The session line counts form.c and login.md, the latest run only login.md. Reading form.c is
    // what adds "explored the codebase", and it is missing from the latest run because it came
    // before the second message. Line breaks in requests and replies become spaces, so one request
    // stays one list item.
    EXPECT_EQ(
        sessionDigest(events),
        "The user's requests so far (each is a task to account for):\n"
        "- fix the login form\n"
        "- now the docs\n"
        "Across the whole session the agent has: edited 2 files (form.c, login.md); explored the codebase; "
        "looked things up online.\n"
        "\n"
        "Most recent request: now the docs\n"
        "In the most recent run the agent: edited 1 file (login.md); looked things up online.\n"
        "Agent's latest reply (context only \u2014 describe what it DID, not the topic it discussed): Wrote "
        "the "
        "docs.");
}

TEST(HeuristicSummarySessionDigest, WithoutWorkOrMessages) {
    // With no requests the list and its heading are left out, but the blank line before the
    // latest-run part remains, so the text opens with a line break.
    EXPECT_EQ(sessionDigest({}), "\nIn the most recent run the agent only replied (no tool actions).");
    // No tool ran, so the "Across the whole session" line is left out instead of being written
    // empty.
    EXPECT_EQ(
        sessionDigest({userSays("hello"), replyText("Hi!")}),
        "The user's requests so far (each is a task to account for):\n"
        "- hello\n"
        "\n"
        "Most recent request: hello\n"
        "In the most recent run the agent only replied (no tool actions).\n"
        "Agent's latest reply (context only \u2014 describe what it DID, not the topic it discussed): Hi!");
    // Work before the latest message is the whole chat's, not the latest run's.
    const std::string digest = sessionDigest({userSays("one"), edit("a.c"), userSays("two")});
    EXPECT_NE(digest.find("Across the whole session the agent has: edited 1 file (a.c).\n"),
              std::string::npos);
    EXPECT_NE(digest.find("In the most recent run the agent only replied (no tool actions)."),
              std::string::npos);
}

// The digest stays small however long the chat: 12 requests of 160 characters, the latest
// request cut to 200 and the reply to 400, counted in characters rather than bytes.
TEST(HeuristicSummarySessionDigest, BoundsWhatItQuotes) {
    // Repeats a whole string, since the accented letters used here take two bytes each in UTF-8
    // and a fill with a single char could not build them.
    auto repeated = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // Makes fourteen requests in all: this one, "request 2" to "request 13", and the last one
    // added below. Two of them exceed the list's limit.
    std::vector<AgentEvent> events = {userSays(repeated("\u00e9", 250))};
    for (int i = 2; i <= 13; ++i)
        events.push_back(userSays("request " + std::to_string(i)));
    // Being the fourteenth, this request falls outside the list and must still appear as the most
    // recent one, with its own larger limit.
    events.push_back(userSays(repeated("\u00fc", 250)));
    events.push_back(replyText(std::string(500, 'r')));

    const std::string digest = sessionDigest(events);
    std::vector<std::string> lines;
    // Splits at line breaks and keeps empty lines, because the positions checked below count them.
    // The last line has no break after it: find then returns npos and substr takes the rest.
    // Leaving the loop before start is moved matters, since npos + 1 wraps to 0 and the split
    // would begin again.
    for (std::size_t start = 0;;) {
        const auto end = digest.find('\n', start);
        lines.push_back(digest.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // One heading, twelve requests, one blank line and three closing lines make 17. The assertion
    // stops the test before lines is indexed past its end.
    ASSERT_EQ(lines.size(), 1u + 12 + 1 + 3);
    // 160 characters are 320 bytes here, so a limit counted in bytes would keep only half of them.
    EXPECT_EQ(lines[1], "- " + repeated("\u00e9", 160));
    EXPECT_EQ(lines[2], "- request 2");
    // The oldest twelve requests are the ones listed, so "request 13" is left out.
    EXPECT_EQ(lines[12], "- request 12");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], "Most recent request: " + repeated("\u00fc", 200));
    EXPECT_EQ(lines[15], "In the most recent run the agent only replied (no tool actions).");
    EXPECT_EQ(
        lines[16],
        "Agent's latest reply (context only \u2014 describe what it DID, not the topic it discussed): " +
            std::string(400, 'r'));
}

// Sets just the status and diff that the summary tests vary. Without a diff, no line about changed
// files is expected.
Session sessionIn(SessionStatus status, std::optional<DiffStat> diff = std::nullopt) {
    Session s;
    s.status = status;
    s.diffStat = diff;
    return s;
}

TEST(HeuristicSummaryText, SaysWhatWasDoneWhatJustHappenedAndWhatIsNext) {
    // Both messages led to work, so "Done" covers the whole chat while "Just now" covers only what
    // follows the second message.
    const std::vector<AgentEvent> chat = {
        userSays("fix the form"), completedTool("Read", JSONValue::object({{"file_path", "x"}})),
        edit("/r/a.c"),           replyText("Fixed."),
        userSays("and the docs"), completedTool("WebFetch", JSONValue::object({})),
        edit("/r/b.md"),
    };
    // The diff counts are files, added and removed lines, in that order, and close the "Just now"
    // part. The removed count is written with a minus sign (U+2212), not a hyphen, which matters
    // when comparing text.
    EXPECT_EQ(text(sessionIn(SessionStatus::finished, DiffStat{3, 10, 2}), chat),
              "**Done:**\n"
              "- Edited 2 files (a.c, b.md)\n"
              "- Explored the codebase\n"
              "- Looked things up online\n"
              "**Just now:**\n"
              "- Edited 1 file (b.md)\n"
              "- Looked things up online\n"
              "- 3 files changed (+10 \u22122)\n"
              "**Next:**\n"
              "- Send your next instruction");
}

TEST(HeuristicSummaryText, EdgesOfTheSummary) {
    struct Case {
        const char* what;
        // The status chooses the "Next" line; an idle session gets no such section at all.
        Session session;
        // Whether a run was cut off before answering is read from the events, not the status: an
        // interrupted finish counts only when it follows the last user message and no reply came
        // in between.
        std::vector<AgentEvent> events;
        std::string expected;
    };
    // Has work to report but a single message, where "Done" and "Just now" would say the same
    // thing.
    const std::vector<AgentEvent> oneMessageWithWork = {userSays("go"), edit("a.c"), edit("b.c"),
                                                        completedTool("Grep", JSONValue::object({}))};
    // Without a user message the greeting replaces the whole summary, even if a reply exists. When
    // the latest run did no work, "Just now" still needs a line: the error if the run failed, even
    // after some reply text, the interruption if nothing was answered, and otherwise "Replied to
    // your message". A diff of zero files adds nothing, whatever its line counts, and one file is
    // written in the singular.
    const std::vector<Case> cases = {
        {"no message yet",
         sessionIn(SessionStatus::running),
         {replyText("hello")},
         "**New chat** \u2014 send a message to get started."},
        {"one message never shows the whole chat", sessionIn(SessionStatus::idle), oneMessageWithWork,
         "**Just now:**\n- Edited 2 files (a.c, b.c)\n- Explored the codebase"},
        {"a text-only run",
         sessionIn(SessionStatus::awaitingInput),
         {userSays("hi"), replyText("hello")},
         "**Just now:**\n- Replied to your message\n**Next:**\n- Send your next instruction"},
        {"earlier work but a text-only latest run",
         sessionIn(SessionStatus::interrupted),
         {userSays("one"), edit("a.c"), userSays("two"), replyText("ok")},
         "**Done:**\n- Edited 1 file (a.c)\n**Just now:**\n- Replied to your message\n**Next:**\n- Resume or "
         "send a "
         "new message"},
        {"one file changed by a run that errored",
         sessionIn(SessionStatus::error, DiffStat{1, 4, 0}),
         {userSays("go")},
         "**Just now:**\n- The run ended with an error\n- 1 file changed (+4 \u22120)\n**Next:**\n- Review "
         "the error and retry"},
        {"a run that errored after a partial reply",
         sessionIn(SessionStatus::error),
         {userSays("one"), edit("a.c"), userSays("two"), replyText("let me")},
         "**Done:**\n- Edited 1 file (a.c)\n**Just now:**\n- The run ended with an error\n**Next:**\n- "
         "Review "
         "the error and retry"},
        {"no files changed",
         sessionIn(SessionStatus::provisioning, DiffStat{0, 5, 5}),
         {userSays("go")},
         "**Just now:**\n- Replied to your message\n**Next:**\n- Wait for the current run to finish"},
        {"approval",
         sessionIn(SessionStatus::awaitingApproval),
         {userSays("go")},
         "**Just now:**\n- Replied to your message\n**Next:**\n- Approve or deny the pending action"},
        // A turn the application's end cut off before its agent answered, the chat waiting for the
        // user again since: nothing replied, and the run was not finished.
        {"a run interrupted before any answer",
         sessionIn(SessionStatus::awaitingInput),
         {userSays("go"),
          sequencedEvent(kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::interrupted}}),
          sequencedEvent(kind::Note{NoteEvent{.text = "This turn was interrupted"}})},
         "**Just now:**\n- The run was interrupted before the agent answered\n**Next:**\n- Resume or send a "
         "new "
         "message"},
        {"a run interrupted after its answer began",
         sessionIn(SessionStatus::awaitingInput),
         {userSays("go"), replyText("Looking"),
          sequencedEvent(kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::interrupted}})},
         "**Just now:**\n- Replied to your message\n**Next:**\n- Send your next instruction"},
        {"an earlier run interrupted, the latest answered",
         sessionIn(SessionStatus::awaitingInput),
         {userSays("one"),
          sequencedEvent(kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::interrupted}}),
          userSays("two"), replyText("ok")},
         "**Just now:**\n- Replied to your message\n**Next:**\n- Send your next instruction"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(c.session, c.events), c.expected) << c.what;
}

} // namespace
} // namespace morvane
