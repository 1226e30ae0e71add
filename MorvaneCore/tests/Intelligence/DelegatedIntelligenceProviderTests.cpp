// The delegating provider against a backend that records each job and answers as the test
// scripts it: what each operation sends, which replies it accepts, and that every missing or
// unusable reply gives the heuristic answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/DelegatedIntelligenceProvider.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// Drives one coroutine to its end on a private io_context and hands back its value. co_spawn only
// queues the work, so io.run() must come before get(): this thread is the one that runs the
// coroutine, and waiting on the future first would block for good. An exception thrown inside the
// operation is rethrown by get() and so fails the calling test.
template <class T> T delegatedAnswer(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// Answers every job with `reply(request)`; none is "no answer obtained".
class DelegatedScriptedBackend final : public IntelligenceGenerationBackend {
public:
    // Left empty, this also means no answer: run() tests it before calling, so a test that sets no
    // script gets nullopt instead of a bad_function_call.
    std::function<std::optional<WireIntelligenceResult>(const WireIntelligenceRequest&)> reply;

    // The job is recorded before the script is consulted, so a request counts as sent even when
    // its answer is none or an error. Tests rely on that to tell "asked and rejected" from "never
    // asked".
    asio::awaitable<std::optional<WireIntelligenceResult>> run(WireIntelligenceRequest request) override {
        requests.push_back(request);
        co_return reply ? reply(request) : std::nullopt;
    }
    // Grows for the life of the fixture. A test that counts requests per call has to clear it
    // between calls.
    std::vector<WireIntelligenceRequest> requests;
};

// Builds a successful result that echoes the request's id. The outputs stay a list so that a
// script can return no piece, one piece or several.
WireIntelligenceResult delegatedResult(const WireIntelligenceRequest& request,
                                       std::vector<std::string> outputs) {
    return {.id = request.id, .outputs = std::move(outputs), .error = std::nullopt};
}

// GoogleTest builds a new fixture for each test, so recorded requests and scripts do not carry
// over. The backend must be declared before the provider, because members are initialised in
// declaration order and the provider is constructed from it.
struct DelegatedProviderTest : ::testing::Test {
    std::shared_ptr<DelegatedScriptedBackend> backend = std::make_shared<DelegatedScriptedBackend>();
    DelegatedIntelligenceProvider provider{backend};

    // Scripts the same single output for every later request, until the next call replaces it. The
    // text is captured by copy because the lambda outlives this call.
    void replyWith(std::string text) {
        backend->reply = [text](const WireIntelligenceRequest& r) { return delegatedResult(r, {text}); };
    }
    // Expects exactly one recorded job and returns it. ASSERT_EQ cannot be used in a function that
    // returns a value, so an empty list yields a static blank request and the caller's comparisons
    // fail instead of reading past the end. The reference points into the vector and dies at the
    // next clear() or growth.
    const WireIntelligenceRequest& onlyRequest() {
        EXPECT_EQ(backend->requests.size(), 1u);
        static const WireIntelligenceRequest none;
        return backend->requests.empty() ? none : backend->requests.front();
    }
};

// Makes a call whose input is an object with a single key. The id is derived from the value, "ls"
// giving "t-ls", so two calls in one list need different values to have different ids.
ToolCall delegatedToolCall(std::string name, std::string key, std::string value) {
    return ToolCall{.toolCallID = "t-" + value,
                    .name = std::move(name),
                    .input = JSONValue::object({{key, JSONValue(value)}})};
}

// A user message with fixed session, sequence and time; only the text varies. Chat summaries need
// at least one such event, since a history without user text is answered without a request.
AgentEvent delegatedUserText(std::string text) {
    return AgentEvent{SessionID("S-1"),
                      1,
                      Date::fromReferenceSeconds(0),
                      BackendID::claudeCode,
                      std::nullopt,
                      kind::UserText{TextChunk{"u", std::move(text)}}};
}

// Answers are ignored here and one reply serves every operation: only the recorded request is
// compared with the table.
TEST_F(DelegatedProviderTest, EachOperationSendsItsKindInputsContextPriorityAndDeadline) {
    replyWith("Ran the tests");
    // The expected fields of one request, held as plain values. A context of nullopt means the
    // request must carry none, which differs from an empty string.
    struct Sent {
        std::string kind;
        std::vector<std::string> inputs;
        std::optional<std::string> context;
        std::string priority;
        double deadline;
    };
    // The lambdas capture the fixture by reference and run only in the loop below. The first two
    // rows pin the overloads apart: naming from the message alone is interactive with 20 seconds,
    // while the one that also takes an activity text sends it as context, in the background with
    // 90.
    const std::vector<std::pair<std::function<void()>, Sent>> cases = {
        {[&] { delegatedAnswer(provider.sessionName("fix the login form", std::nullopt)); },
         {"sessionName", {"fix the login form"}, std::nullopt, "interactive", 20}},
        {[&] { delegatedAnswer(provider.sessionName("hey", "edited login.cpp", std::nullopt)); },
         {"sessionName", {"hey"}, "edited login.cpp", "background", 90}},
        {[&] {
             // Blank entries are dropped and the rest trimmed, so three inputs become {"a", "b"}.
             // The group name is not sent as context.
             delegatedAnswer(provider.summarizeTodos({" a ", "", "b"}, "project-1", std::nullopt));
         },
         {"summarizeTodos", {"a", "b"}, std::nullopt, "background", 90}},
        {[&] {
             // Nine words, one more than the longest to-do that is answered without a request.
             // Only the outer spaces are removed.
             delegatedAnswer(
                 provider.summarizeTodo("  one two three four five six seven eight nine ", std::nullopt));
         },
         {"summarizeTodo", {"one two three four five six seven eight nine"}, std::nullopt, "background", 90}},
        {[&] { delegatedAnswer(provider.classifyTurn(" Done. \n", std::nullopt)); },
         {"classifyTurn", {"Done."}, std::nullopt, "completion", 45}},
        {[&] {
             // The to-do ids stay behind and only the texts travel, in list order. The model can
             // therefore refer to an item only by its position, which is how the verdicts are
             // read.
             delegatedAnswer(
                 provider.triageTodos({{TodoID("a"), "crash"}, {TodoID("b"), "docs"}}, "g", std::nullopt));
         },
         {"triageTodos", {"crash", "docs"}, std::nullopt, "background", 90}},
        {[&] { delegatedAnswer(provider.summarizeBashCommand("swift test", std::nullopt)); },
         {"summarizeBashCommand", {"swift test"}, std::nullopt, "bashSummary", 30}},
        {[&] {
             // Two summaries are the fewest that cause a request; a single one is returned after
             // cleaning.
             delegatedAnswer(provider.mergeBashSummaries({"Ran the tests", "Built"}, std::nullopt));
         },
         {"mergeBashSummaries", {"Ran the tests", "Built"}, std::nullopt, "bashSummary", 30}},
        {[&] {
             // Each call is sent as a phrase, and the path stays "/r/a.cpp" even though "/r" is
             // passed along. The context is a phrase too, not the raw tool name: the Grep row
             // below expects "Searched for".
             delegatedAnswer(provider.summarizeToolFamily({delegatedToolCall("Read", "file_path", "/r/a.cpp"),
                                                           delegatedToolCall("Bash", "command", "ls")},
                                                          std::string("/r"), std::nullopt));
         },
         {"summarizeToolFamily", {"read /r/a.cpp", "ran `ls`"}, "Read", "background", 90}},
        {[&] {
             delegatedAnswer(provider.summarizeToolFamily(
                 {delegatedToolCall("Grep", "pattern", "foo"), delegatedToolCall("Grep", "pattern", "bar")},
                 std::nullopt, std::nullopt));
         },
         {"summarizeToolFamily",
          {"searched for \u201Cfoo\u201D", "searched for \u201Cbar\u201D"},
          "Searched for",
          "background",
          90}},
        {[&] { delegatedAnswer(provider.updateTrunkSummary(" Fix crash \n", "\nAdd login ", std::nullopt)); },
         {"updateTrunkSummary", {"Fix crash", "Add login"}, std::nullopt, "background", 90}},
        {[&] {
             // The order is part of the contract: command first, stated reason second, both
             // trimmed.
             delegatedAnswer(provider.auditHostExecReason(" xcodebuild ", " needs Xcode\n", std::nullopt));
         },
         {"auditHostExecReason", {"xcodebuild", "needs Xcode"}, std::nullopt, "interactive", 20}},
    };
    for (const auto& [call, sent] : cases) {
        // Without this the second case would already find two requests and onlyRequest() would
        // fail.
        backend->requests.clear();
        call();
        const WireIntelligenceRequest& request = onlyRequest();
        EXPECT_EQ(request.kind.rawValue(), sent.kind);
        EXPECT_EQ(request.inputs, sent.inputs) << sent.kind;
        EXPECT_EQ(request.context, sent.context) << sent.kind;
        EXPECT_EQ(request.priority, IntelligencePriority(sent.priority)) << sent.kind;
        EXPECT_EQ(request.deadlineSeconds, sent.deadline) << sent.kind;
        // Holds only if the id parses as a UUID and is already spelled the way the parser returns
        // it.
        EXPECT_EQ(parseUUIDString(request.id), request.id) << "a fresh upper-case UUID";
    }
    // A priority with no deadline of its own gets 90 seconds, the same as background.
    EXPECT_EQ(DelegatedIntelligenceProvider::deadlineSeconds(IntelligencePriority("other")), 90);
}

// The other device's model may decline; the apology, on one line or two, is no to-do title.
TEST_F(DelegatedProviderTest, TodoTitleFallsBackToTheHeuristicLineWhenTheModelDeclines) {
    // Nine words again, so the model is really asked and its refusal is what leads to the
    // heuristic line.
    const std::string note = "one two three four five six seven eight nine";
    // The second row uses a curly apostrophe and a line break inside the apology. The third is the
    // counterexample: it contains "cannot" yet is a proper title, so that word alone must not
    // count as declining.
    const struct {
        const char* reply;
        std::string title;
    } cases[] = {
        {"I'm sorry, but I can't help with that.", HeuristicSummary::todoLine(note)},
        {"I\u2019m sorry,\nbut I cannot", HeuristicSummary::todoLine(note)},
        {"Fix the crash when users cannot log in", "Fix the crash when users cannot log in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        replyWith(c.reply);
        EXPECT_EQ(delegatedAnswer(provider.summarizeTodo(note, std::nullopt)), c.title);
    }
}

// Every other short reply that becomes a heading or a label the user reads: an apology in its
// place leaves the line the operation gives without the model.
TEST_F(DelegatedProviderTest, EveryLabelFallsBackWithoutTheModelWhenItDeclines) {
    Session session;
    session.status = SessionStatus::running;
    // The user text is needed for the summary case to reach the model at all.
    const std::vector<AgentEvent> events = {delegatedUserText("fix the login form")};
    const std::vector<ToolCall> calls = {delegatedToolCall("Read", "file_path", "/r/a.cpp"),
                                         delegatedToolCall("Bash", "command", "ls")};
    // Turns a list of lines into one string so that the tool run case fits the same table as the
    // operations that return text. The line feed after each line keeps {"a", "b"} distinct from
    // {"ab"}.
    auto joined = [](const std::vector<std::string>& lines) {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    };
    // withoutModel is computed when the table is built, by calling the heuristic directly on the
    // same inputs, so the test follows any change in the heuristic wording.
    struct Case {
        const char* label;
        std::function<std::string()> call;
        std::string withoutModel;
    };
    const std::vector<Case> cases = {
        {"chat summary", [&] { return delegatedAnswer(provider.summarize(session, events, std::nullopt)); },
         HeuristicSummary::text(session, events)},
        {"to-do group gist",
         [&] {
             // Two to-dos, because a group with one non-blank entry is answered without a request
             // and would prove nothing about refusals.
             return delegatedAnswer(provider.summarizeTodos({"a b", "c d"}, "g", std::nullopt));
         },
         HeuristicSummary::todoGist({"a b", "c d"})},
        {"trunk summary",
         [&] { return delegatedAnswer(provider.updateTrunkSummary("Fix crash", "Add login", std::nullopt)); },
         HeuristicSummary::foldTrunkSummary("Fix crash", "Add login")},
        {"command line",
         [&] { return delegatedAnswer(provider.summarizeBashCommand("swift test", std::nullopt)); },
         HeuristicSummary::codeSpan("swift test")},
        {"tool run lines",
         [&] { return joined(delegatedAnswer(provider.summarizeToolFamily(calls, "/r", std::nullopt))); },
         joined(delegatedAnswer(HeuristicIntelligence().summarizeToolFamily(calls, "/r", std::nullopt)))},
    };
    // The second refusal is wrapped in curly quotes and followed by another line, so it must be
    // recognised behind its opening quote and before a sentence that is not itself an apology.
    for (const char* refusal : {"I'm sorry, but I can't help with that.",
                                "\u201CI cannot summarize this.\u201D\nIt may contain private data."}) {
        replyWith(refusal);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ": " + refusal);
            backend->requests.clear();
            EXPECT_EQ(c.call(), c.withoutModel);
            // The heuristic text alone would also match if the operation had skipped the model.
            // The count shows that the reply was obtained and then turned down.
            EXPECT_EQ(backend->requests.size(), 1u) << "the model was asked";
        }
    }
}

TEST_F(DelegatedProviderTest, UsableRepliesAreCheckedAndCleaned) {
    // Outputs are joined with a line feed, then unwrapped of the fence around them.
    backend->reply = [](const WireIntelligenceRequest& r) {
        return delegatedResult(r, {"```", "Fix Login Form", "```"});
    };
    EXPECT_EQ(delegatedAnswer(provider.sessionName("fix the login form please", std::nullopt)),
              "Fix Login Form");

    // A to-do title is a single line: the list marker goes and everything after the first line is
    // dropped.
    replyWith("- Staged the release notes\nsecond line");
    EXPECT_EQ(
        delegatedAnswer(provider.summarizeTodo("one two three four five six seven eight nine", std::nullopt)),
        "Staged the release notes");
    // An empty trunk does not avoid the request; the model still words the first entry. Only blank
    // new work does that.
    EXPECT_EQ(delegatedAnswer(provider.updateTrunkSummary("", "Add login", std::nullopt)),
              "Staged the release notes");

    replyWith("Waiting: AWAITING or DONE");
    EXPECT_EQ(delegatedAnswer(provider.classifyTurn("Which one?", std::nullopt)),
              TurnDisposition::awaitingInput)
        << "AWAIT is tested first";
    // The same question as above with a lower-case reply: case does not matter, and the model's
    // verdict stands even though the turn ends in a question mark.
    replyWith("done");
    EXPECT_EQ(delegatedAnswer(provider.classifyTurn("Which one?", std::nullopt)), TurnDisposition::completed);

    // A chat summary may span lines and keep its markup, unlike the one-line titles above.
    replyWith("**Done:**\n- Shipped the login form");
    EXPECT_EQ(delegatedAnswer(provider.summarize(Session{}, {delegatedUserText("fix login")}, std::nullopt)),
              "**Done:**\n- Shipped the login form");

    // Each line is cleaned by itself: bullets and the trailing asterisk go, and the blank line and
    // the bare dash vanish. Two lines come back for one call, so the count need not match the
    // calls.
    replyWith("- Read a.cpp and b.cpp\n\n \u2022 Ran the build *\n-\n");
    EXPECT_EQ(delegatedAnswer(provider.summarizeToolFamily(
                  {delegatedToolCall("Read", "file_path", "/r/a.cpp")}, std::string("/r"), std::nullopt)),
              (std::vector<std::string>{"Read a.cpp and b.cpp", "Ran the build"}));

    // Shares both words with the command but says more, so it is not treated as an echo of it.
    replyWith("Ran the Swift test suite");
    EXPECT_EQ(delegatedAnswer(provider.summarizeBashCommand("swift test", std::nullopt)),
              "Ran the Swift test suite");
    // Accepted as a merge because it has words in common with its summaries, such as "Built" and
    // "tests".
    replyWith("Built and ran the tests");
    EXPECT_EQ(delegatedAnswer(provider.mergeBashSummaries({"Built the app", "Ran the tests"}, std::nullopt)),
              "Built and ran the tests");
}

TEST_F(DelegatedProviderTest, TriageAndAuditRepliesAreReadLineByLine) {
    // Verdict numbers are positions counted from 1 in this list: 1 is "a" and 2 is "b".
    const std::vector<TriageInput> todos = {{TodoID("a"), "polish the icon"}, {TodoID("b"), "fix the crash"}};
    // The first line reads as number 2, label "critical" and, after the second bar, a rationale
    // that keeps its own bar: "crashes on launch | extra". The middle line has no number and is
    // skipped. "1|low" gives an empty rationale.
    replyWith("2.) | critical | crashes on launch | extra\nnot a verdict\n1|low");
    const std::vector<TriageItem> ranked = delegatedAnswer(provider.triageTodos(todos, "g", std::nullopt));
    const std::vector<HeuristicTriage::ModelVerdict> verdicts = {{2, "critical", "crashes on launch | extra"},
                                                                 {1, "low", ""}};
    EXPECT_EQ(ranked, HeuristicTriage::fromModelRanking(verdicts, todos));
    EXPECT_EQ(
        DelegatedReplies::triageVerdicts("2.) | critical | crashes on launch | extra\nnot a verdict\n1|low"),
        verdicts);
    // The parser keeps the label's case and does not check the number against any list, so 3 and
    // -1 both come through. Lines without a number are dropped, and so is the twenty-digit one,
    // which would overflow an integer.
    EXPECT_EQ(DelegatedReplies::triageVerdicts("x|high\n+3|HIGH|a\n-1.|LOW|\n||\n99999999999999999999|LOW"),
              (std::vector<HeuristicTriage::ModelVerdict>{{3, "HIGH", "a"}, {-1, "LOW", ""}}));

    replyWith("the first idea is best");
    EXPECT_EQ(delegatedAnswer(provider.triageTodos(todos, "g", std::nullopt)), HeuristicTriage::triage(todos))
        << "no readable number: the heuristic ranking";

    struct AuditCase {
        const char* reply;
        HostExecReasonAudit::Trust trust;
        const char* rationale;
    };
    // A verdict line splits at the first bar only, so "ok|more" stays whole as the rationale. An
    // unknown verdict becomes unclear but keeps its rationale. In the last row the list marker is
    // ignored and the first line decides, so the later CONSISTENT has no effect.
    for (const AuditCase& c :
         {AuditCase{" consistent | needs the Xcode toolchain ", HostExecReasonAudit::Trust::consistent,
                    "needs the Xcode toolchain"},
          AuditCase{"CONTRADICTORY", HostExecReasonAudit::Trust::contradictory, ""},
          AuditCase{"LIKELY FINE|ok|more", HostExecReasonAudit::Trust::unclear, "ok|more"},
          AuditCase{"- PARTIAL|\nCONSISTENT|x", HostExecReasonAudit::Trust::partial, ""}}) {
        replyWith(c.reply);
        const HostExecReasonAudit audit =
            delegatedAnswer(provider.auditHostExecReason("xcodebuild", "needs Xcode", std::nullopt));
        EXPECT_EQ(audit.trust, c.trust) << c.reply;
        EXPECT_EQ(audit.rationale, c.rationale) << c.reply;
    }
}

TEST_F(DelegatedProviderTest, WithoutAUsableReplyEveryOperationGivesTheHeuristicAnswer) {
    const std::vector<TriageInput> todos = {{TodoID("a"), "polish the icon"}, {TodoID("b"), "fix the crash"}};
    const std::vector<ToolCall> calls = {delegatedToolCall("Read", "file_path", "/r/a.cpp"),
                                         delegatedToolCall("Bash", "command", "ls")};
    // Long enough to send a request; eight words or fewer would take the heuristic path before any
    // failure could occur.
    const std::string longTodo = "one two three four five six seven eight nine";
    const std::vector<AgentEvent> events = {delegatedUserText("fix the login form")};
    Session session;
    session.status = SessionStatus::running;

    // Each entry is a script for the backend, and the loop below runs every operation against it.
    const std::vector<std::pair<
        std::string, std::function<std::optional<WireIntelligenceResult>(const WireIntelligenceRequest&)>>>
        failures = {
            {"no result", [](const WireIntelligenceRequest&) { return std::nullopt; }},
            {"an error beside outputs",
             [](const WireIntelligenceRequest& r) {
                 // "Fix Login" would be a usable title, so this row proves that an error overrules
                 // any outputs beside it.
                 return WireIntelligenceResult{.id = r.id, .outputs = {"Fix Login"}, .error = "model busy"};
             }},
            {"no outputs", [](const WireIntelligenceRequest& r) { return delegatedResult(r, {}); }},
            {"only scaffolding",
             [](const WireIntelligenceRequest& r) {
                 // Whitespace and an empty fence: there are outputs, but nothing is left once they
                 // are joined and cleaned.
                 return delegatedResult(r, {"  \n", "```\n```"});
             }},
        };
    for (const auto& [label, failure] : failures) {
        SCOPED_TRACE(label);
        backend->reply = failure;
        EXPECT_EQ(delegatedAnswer(provider.summarize(session, events, std::nullopt)),
                  HeuristicSummary::text(session, events));
        EXPECT_EQ(delegatedAnswer(provider.sessionName("fix the login form", std::nullopt)),
                  HeuristicTitle::fromMessage("fix the login form"));
        // This overload has no heuristic to fall back on. It reports no name, where the one above
        // derives a title from the message.
        EXPECT_EQ(delegatedAnswer(provider.sessionName("hey", "context", std::nullopt)), std::nullopt);
        EXPECT_EQ(delegatedAnswer(provider.summarizeTodos({"a b", "c d"}, "g", std::nullopt)),
                  HeuristicSummary::todoGist({"a b", "c d"}));
        EXPECT_EQ(delegatedAnswer(provider.summarizeTodo(longTodo, std::nullopt)),
                  HeuristicSummary::todoLine(longTodo));
        EXPECT_EQ(delegatedAnswer(provider.classifyTurn("Shall I go on?", std::nullopt)),
                  HeuristicTurnClassifier::classify("Shall I go on?"));
        EXPECT_EQ(delegatedAnswer(provider.triageTodos(todos, "g", std::nullopt)),
                  HeuristicTriage::triage(todos));
        EXPECT_EQ(delegatedAnswer(provider.summarizeBashCommand("swift test", std::nullopt)),
                  HeuristicSummary::codeSpan("swift test"));
        EXPECT_EQ(delegatedAnswer(provider.mergeBashSummaries({"Built", "Tested"}, std::nullopt)),
                  HeuristicSummary::joinBashSummaries({"Built", "Tested"}));
        const std::vector<std::string> lines =
            delegatedAnswer(provider.summarizeToolFamily(calls, "/r", std::nullopt));
        // The expected lines come from running the heuristic provider's own coroutine on the same
        // calls.
        EXPECT_EQ(lines,
                  delegatedAnswer(HeuristicIntelligence().summarizeToolFamily(calls, "/r", std::nullopt)));
        // The expected value is folded from the untrimmed strings, although the request itself
        // carries trimmed ones.
        EXPECT_EQ(delegatedAnswer(provider.updateTrunkSummary(" Fix crash", "Add login ", std::nullopt)),
                  HeuristicSummary::foldTrunkSummary(" Fix crash", "Add login "));
        // No verdict is made up when the model gives none: the audit says it was not checked.
        EXPECT_EQ(delegatedAnswer(provider.auditHostExecReason("xcodebuild", "needs Xcode", std::nullopt)),
                  HostExecReasonAudit::notChecked());
    }
}

TEST_F(DelegatedProviderTest, RepliesThatFailTheirCheckGiveTheHeuristicAnswer) {
    // An apology must not become the chat's name.
    replyWith("I'm sorry, but as an AI language model I cannot help with naming this chat at all");
    EXPECT_EQ(delegatedAnswer(provider.sessionName("fix the login form", std::nullopt)),
              HeuristicTitle::fromMessage("fix the login form"));
    replyWith("swift test");
    EXPECT_EQ(delegatedAnswer(provider.summarizeBashCommand("swift test", std::nullopt)),
              HeuristicSummary::codeSpan("swift test"))
        << "a line that merely echoes the command";
    replyWith("Deployed the kubernetes cluster");
    EXPECT_EQ(delegatedAnswer(provider.mergeBashSummaries({"Built the app", "Ran the tests"}, std::nullopt)),
              HeuristicSummary::joinBashSummaries({"Built the app", "Ran the tests"}))
        << "a merge that shares no word with its summaries";
    // Contains neither verdict word, so the local classifier decides from the turn text.
    replyWith("Maybe");
    EXPECT_EQ(delegatedAnswer(provider.classifyTurn("Shall I go on?", std::nullopt)),
              HeuristicTurnClassifier::classify("Shall I go on?"));
    // Only markup, with no text to read a verdict from. That counts as not checked, whereas an
    // unrecognised verdict such as "LIKELY FINE" counts as unclear.
    replyWith("---\n* \n");
    EXPECT_EQ(delegatedAnswer(provider.auditHostExecReason("xcodebuild", "needs Xcode", std::nullopt)),
              HostExecReasonAudit::notChecked());
}

TEST_F(DelegatedProviderTest, InputsAModelWouldAddNothingToAreAnsweredWithoutARequest) {
    // A distinctive text that would show up in the answers if a request were made by mistake. The
    // recorded requests are not cleared in this test, so one check near the end covers all the
    // calls before it.
    replyWith("From the model");
    Session session;
    // Only an assistant message, so there is no user request to summarise.
    const std::vector<AgentEvent> noUserText = {AgentEvent{SessionID("S-1"), 1, Date::fromReferenceSeconds(0),
                                                           BackendID::claudeCode, std::nullopt,
                                                           kind::AssistantText{TextChunk{"a", "hello"}}}};
    EXPECT_EQ(delegatedAnswer(provider.summarize(session, noUserText, std::nullopt)),
              HeuristicSummary::text(session, noUserText));
    EXPECT_EQ(delegatedAnswer(provider.summarizeTodos({" ", "\n"}, "g", std::nullopt)), "");
    // One entry survives the blank filter, and the gist is built from its trimmed form.
    EXPECT_EQ(delegatedAnswer(provider.summarizeTodos({" ", " ship it "}, "g", std::nullopt)),
              HeuristicSummary::todoGist({"ship it"}));
    EXPECT_EQ(delegatedAnswer(provider.summarizeTodo(" \n", std::nullopt)), "");
    // The line feed separates words like a space does, so this counts as eight: the longest to-do
    // still answered locally.
    EXPECT_EQ(
        delegatedAnswer(provider.summarizeTodo("one two three four\nfive six seven eight", std::nullopt)),
        HeuristicSummary::todoLine("one two three four\nfive six seven eight"))
        << "eight words";
    // A turn with no text asks nothing of the user, so it counts as completed.
    EXPECT_EQ(delegatedAnswer(provider.classifyTurn(" \n ", std::nullopt)), TurnDisposition::completed);
    EXPECT_TRUE(delegatedAnswer(provider.triageTodos({}, "g", std::nullopt)).empty());
    // With a single to-do there is no order to decide.
    const std::vector<TriageInput> one = {{TodoID("a"), "fix the crash"}};
    EXPECT_EQ(delegatedAnswer(provider.triageTodos(one, "g", std::nullopt)), HeuristicTriage::triage(one));
    EXPECT_EQ(delegatedAnswer(provider.mergeBashSummaries({}, std::nullopt)),
              HeuristicSummary::joinBashSummaries({}));
    // The lone summary is still cleaned like a reply: marker removed, first line kept.
    EXPECT_EQ(delegatedAnswer(provider.mergeBashSummaries({"- Built the app\nmore"}, std::nullopt)),
              "Built the app");
    // The input is a default JSON value, so there is no file to name for the model.
    const std::vector<ToolCall> nothingNamed = {
        ToolCall{.toolCallID = "t", .name = "Read", .input = JSONValue()}};
    EXPECT_EQ(delegatedAnswer(provider.summarizeToolFamily(nothingNamed, std::nullopt, std::nullopt)),
              delegatedAnswer(
                  HeuristicIntelligence().summarizeToolFamily(nothingNamed, std::nullopt, std::nullopt)));
    // Nothing new to fold in, so the existing trunk comes back trimmed.
    EXPECT_EQ(delegatedAnswer(provider.updateTrunkSummary("  Fix crash \n", " \n", std::nullopt)),
              "Fix crash");
    // An audit weighs a reason against a command, so a blank on either side leaves nothing to
    // compare.
    EXPECT_EQ(delegatedAnswer(provider.auditHostExecReason("xcodebuild", " ", std::nullopt)),
              HostExecReasonAudit::notChecked());
    EXPECT_EQ(delegatedAnswer(provider.auditHostExecReason(" ", "needs Xcode", std::nullopt)),
              HostExecReasonAudit::notChecked());
    // The job would show the model only the first 2,000 characters; what follows could do anything.
    EXPECT_EQ(
        delegatedAnswer(provider.auditHostExecReason(std::string(2001, 'x'), "needs Xcode", std::nullopt)),
        HostExecReasonAudit::notChecked());
    // Checked before generateText so that a failure here points at the calls above.
    EXPECT_TRUE(backend->requests.empty());
    // Free-form generation is not delegated: it returns none even though the backend is scripted
    // to answer, and the check after it shows that no job was sent.
    EXPECT_EQ(delegatedAnswer(
                  provider.generateText("i", "p", AFMRequestQueue::Priority::interactive, std::nullopt)),
              std::nullopt);
    EXPECT_TRUE(backend->requests.empty());
}

TEST_F(DelegatedProviderTest, ATurnIsClassifiedFromItsLast600Characters) {
    replyWith("DONE");
    // One single-byte character followed by 700 that take two bytes each in UTF-8: 701 characters
    // in 1401 bytes. A limit counted in bytes would therefore keep a different tail from one
    // counted in characters.
    std::string reply = "Q";
    for (int i = 0; i < 700; ++i)
        reply += "\u00e9";
    delegatedAnswer(provider.classifyTurn(reply, std::nullopt));
    const WireIntelligenceRequest& request = onlyRequest();
    // Must be fatal, since the next line indexes the first input.
    ASSERT_EQ(request.inputs.size(), 1u);
    // 600 characters of two bytes are 1200 bytes, so the tail starts at byte 201, after the "Q"
    // and the first 100 accented letters.
    EXPECT_EQ(request.inputs[0], reply.substr(reply.size() - 1200));
}

} // namespace
} // namespace morvane
