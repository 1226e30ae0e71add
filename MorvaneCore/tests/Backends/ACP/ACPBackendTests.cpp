/*
 * Checks, through tables of inputs and expected values, how an ACP agent's JSON is read and
 * answered: which offered option an approval decision selects, which tool calls count as Morvane's
 * own, what the prompt and handshake contain, how a run's end is reported and which sign-in method
 * is chosen. JSON is written as text, parsed and compared as whole values, so a missing or extra
 * member fails as surely as a wrong one. No test here starts an agent, and the helpers they share
 * are read-only, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ACP/GrokACPDecisionMapping.h"

namespace morvane {
namespace {

// The text must be a JSON array, because the array is dereferenced without a check. The returned
// vector is built inside the return expression, before the parsed temporary is destroyed.
std::vector<JSONValue> acpOptions(std::string_view json) {
    return *JSONValue::parse(json).arrayValue();
}

// The table fixes a search order. An allow looks for allow_once, then allow_always, then the first
// option whose kind belongs to the allow family; a deny prefers reject_once and can fall back to
// the reject family in the same way. When the search ends without an option that has an id, the
// outcome is cancelled, so an allow never turns into a reject option or the reverse.
TEST(GrokACPDecisionMapping, DecisionsPickTheAgentsOptionsByKind) {
    // The always option stands before the once option on purpose: a mapping that took the first
    // allow it met would answer "always" and fail the first two rows.
    const std::string both =
        R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"},
                                 {"optionId":"no","kind":"reject_once"},{"optionId":"never","kind":"reject_always"}])";
    struct Case {
        Decision decision;
        std::string offered;
        JSONValue outcome;
        const char* why;
    };
    // A cancelled outcome carries no optionId, unlike the selected outcome built below.
    const JSONValue cancelled = JSONValue::object({{"outcome", "cancelled"}});
    auto pick = [](const char* id) { return JSONValue::object({{"outcome", "selected"}, {"optionId", id}}); };
    // Two rows look alike but end differently. With an allow_once lacking an id followed by
    // allow_always "a", the exact search for allow_always still succeeds and gives "a". With
    // allow_forever "f" in second place, neither exact kind yields an id, the family search stops
    // at the id-less allow_once, and the result is cancelled.
    const std::vector<Case> cases = {
        {Decision::allowAlways(AlwaysScope::toolName), both, pick("once"), "the rule stays ours: allow once"},
        {Decision::allow(JSONValue::object({{"x", 1}})), both, pick("once"),
         "edited input never reaches the agent"},
        {Decision::deny("because"), both, pick("no"), "a deny rejects once"},
        {Decision::cancelRun(), both, cancelled, "a cancel is always cancelled"},
        {Decision::allow(), R"([{"optionId":"always","kind":"allow_always"}])", pick("always"),
         "only always offered"},
        {Decision::allowAlways(AlwaysScope::session), R"([{"optionId":"always","kind":"allow_always"}])",
         pick("always"), "only always offered"},
        {Decision::deny(), R"([{"optionId":"y","kind":"allow_once"}])", cancelled, "no reject family"},
        {Decision::allow(), R"([{"kind":"allow_once"},{"optionId":"a","kind":"allow_always"}])", pick("a"),
         "a preferred option without an id gives way to the next kind"},
        {Decision::allow(), R"([{"kind":"allow_once"},{"optionId":"later","kind":"allow_once"}])", cancelled,
         "the first option of a kind stands for it, and the family's first has no id"},
        {Decision::allow(), R"([{"kind":"allow_once"},{"optionId":"f","kind":"allow_forever"}])", cancelled,
         "the family rule stops at its first member"},
        {Decision::allow(), R"([{"optionId":"f","kind":"allow_forever"}])", pick("f"), "a family member"},
        {Decision::deny(), R"([{"optionId":"x"},{"optionId":"r","kind":"reject_soft"}])", pick("r"),
         "an option without a kind matches nothing"},
        {Decision::allow(), R"([])", cancelled, "nothing offered"},
        {Decision::deny(), R"([])", cancelled, "nothing offered"},
    };
    // Comparing the whole outcome is what proves the edited-input row: if the changed input {"x":
    // 1} were added to the answer, the objects would differ.
    for (const Case& c : cases)
        EXPECT_EQ(GrokACPDecisionMapping::permissionOutcome(c.decision, acpOptions(c.offered)), c.outcome)
            << c.why;
}

// A call is ours when a structured server member is exactly "morvane" and a structured name
// member, bare or with the mcp__morvane__ prefix, gives a tool registered for the run. The title
// and the kind have no say either way.
TEST(ACPBackendOwnTools, OnlyStructuredNamesOfRegisteredToolsCount) {
    // The set is indexed by the tool's enum value and holds check_conflict alone, so the host_exec
    // row fails on registration although its server name matches.
    MCPToolSet registered;
    registered.set(static_cast<std::size_t>(MCPTool::checkConflict));
    struct Case {
        std::string toolCall;
        bool ours;
        const char* why;
    };
    // The rows use three spellings of the server member (serverName, server, mcpServer) and two of
    // the name member (name, toolName). The false rows mostly depart from a true one in a single
    // respect, so a failure points at the rule that broke. The prefix alone leaves an empty tool
    // name, which matches nothing.
    const std::vector<Case> cases = {
        {R"({"serverName":"morvane","name":"check_conflict"})", true, "bare name of a registered tool"},
        {R"({"server":"morvane","toolName":"mcp__morvane__check_conflict"})", true, "qualified name"},
        {R"({"mcpServer":"morvane","name":"check_conflict","kind":"delete"})", true,
         "its kind does not matter"},
        {R"({"title":"mcp__morvane__check_conflict","kind":"delete"})", false,
         "a title is the agent's free text"},
        {R"({"title":"morvane","name":"morvane.check_conflict"})", false, "no server member"},
        {R"({"serverName":"morvane","name":"host_exec"})", false, "a tool not registered for the run"},
        {R"({"serverName":"morvane","title":"check_conflict"})", false, "a title is not a name"},
        {R"({"serverName":"Morvane","name":"check_conflict"})", false, "the server name is exact"},
        {R"({"serverName":"other","name":"check_conflict"})", false, "another server's tool"},
        {R"({"serverName":"morvane","name":"mcp__morvane__"})", false, "the prefix alone"},
        {R"({"serverName":["morvane"],"name":"check_conflict"})", false, "not a string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ACPBackend::concernsMorvaneMCP(JSONValue::parse(c.toolCall), registered), c.ours) << c.why;
    // A host run has no tools of ours at all.
    EXPECT_FALSE(ACPBackend::concernsMorvaneMCP(
        JSONValue::parse(R"({"serverName":"morvane","name":"check_conflict"})"), MCPToolSet{}));
}

// These messages go over the wire, so changing a label, a member name or the order of the blocks
// changes what the agent receives.
TEST(ACPBackendMessages, PromptServersAndHandshake) {
    AgentInput input;
    input.parts.push_back(AgentInput::Part::text("fix it"));
    input.parts.push_back(AgentInput::Part::context("Selection", "line 3"));
    // Only the file name shows up in the expected prompt; the three data bytes do not appear in
    // it.
    input.parts.push_back(
        AgentInput::Part::attachment(WireAttachment{.filename = "shot.png", .data = {1, 2, 3}}));
    // The instructions come first under their own label, then the parts in the order they were
    // added. The \n inside the raw string is a JSON escape, so it becomes a real line break only
    // when the expected text is parsed.
    EXPECT_EQ(ACPBackend::promptContent(input, "Be brief."),
              JSONValue::parse(R"([{"type":"text","text":"[Morvane environment instructions]\nBe brief."},
                                   {"type":"text","text":"fix it"},
                                   {"type":"text","text":"[Selection]\nline 3"},
                                   {"type":"text","text":"[Attached file: shot.png]"}])"));
    // Absent and empty instructions both give no block at all, rather than a label with nothing
    // under it.
    EXPECT_EQ(ACPBackend::promptContent(AgentInput{}, std::string()), JSONValue(JSONArray{}));
    EXPECT_EQ(ACPBackend::promptContent(AgentInput{}, std::nullopt), JSONValue(JSONArray{}));
    // The test for leaving the block out is emptiness, not blankness: a single space still
    // produces a labelled block and is kept untrimmed.
    EXPECT_EQ(ACPBackend::promptContent(AgentInput{}, std::string(" ")),
              JSONValue::parse(R"([{"type":"text","text":"[Morvane environment instructions]\n "}])"));

    // Without a token no server is announced, so the agent gets an empty list instead of an entry
    // it could not authenticate to.
    EXPECT_EQ(ACPBackend::morvaneMCPServers(std::nullopt), JSONValue(JSONArray{}));
    EXPECT_EQ(ACPBackend::morvaneMCPServers("tok"),
              JSONValue::parse(R"([{"type":"http","name":"morvane","url":"http://127.0.0.1:9099/mcp",
                                    "headers":[{"name":"Authorization","value":"Bearer tok"}]}])"));

    const ACPBackend::Configuration configuration(ACPAgent::opencode());
    EXPECT_EQ(configuration.executable, "opencode");
    // An explicit path replaces the executable that the agent entry supplies by default.
    EXPECT_EQ(ACPBackend::Configuration(ACPAgent::opencode(), "/opt/oc").executable, "/opt/oc");
    // Under ACP an agent may call client file and terminal methods only when the client declares
    // them, so these false values leave file access and commands to the agent itself.
    EXPECT_EQ(ACPBackend::initializeParams(configuration), JSONValue::parse(R"({"protocolVersion":1,
                                   "clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},
                                   "clientInfo":{"name":"Morvane","version":"0.1"}})"));
}

TEST(ACPBackendMessages, StopReasonsAndExitMessages) {
    using Outcome = RunFinished::Outcome;
    // A missing reason and an unknown one both count as completed, so a new stop reason from an
    // agent does not turn a finished turn into a failure. Both limit reasons share maxTurns.
    const std::vector<std::pair<std::optional<std::string>, Outcome>> reasons = {
        {std::nullopt, Outcome::completed}, {"end_turn", Outcome::completed},
        {"completed", Outcome::completed},  {"cancelled", Outcome::interrupted},
        {"max_tokens", Outcome::maxTurns},  {"max_turn_requests", Outcome::maxTurns},
        {"refusal", Outcome::completed},    {"something new", Outcome::completed},
    };
    for (const auto& [reason, outcome] : reasons) {
        EXPECT_EQ(ACPBackend::outcome(reason, false), outcome) << reason.value_or("none");
        // With the flag set, the reason no longer matters: even "end_turn" is reported as
        // interrupted.
        EXPECT_EQ(ACPBackend::outcome(reason, true), Outcome::interrupted) << reason.value_or("none");
    }
    // Status 137 is 128 plus 9, the number of SIGKILL, as a shell reports it.
    EXPECT_EQ(ACPBackend::exitMessage("grok", 137, ""),
              "grok was killed (SIGKILL, status 137) \xE2\x80\x94 possibly out of memory.");
    // The same signal given as -9 is shown as 137 too. The error text loses its outer white space
    // but keeps its inner line break, and follows a colon that replaces the closing full stop.
    EXPECT_EQ(ACPBackend::exitMessage("grok", -9, " oom\nkilled \n"),
              "grok was killed (SIGKILL, status 137) \xE2\x80\x94 possibly out of memory: oom\nkilled");
    EXPECT_EQ(ACPBackend::exitMessage("opencode", 2, ""), "opencode exited with status 2");
    EXPECT_EQ(ACPBackend::exitMessage("opencode", 2, "bad key"), "opencode exited with status 2: bad key");

    AgentStderrTail tail;
    for (int i = 1; i <= 60; ++i)
        tail.append("line " + std::to_string(i));
    std::string expected;
    // The separator is skipped for 51, the first line kept, so the expected text neither begins
    // nor ends with a line break.
    for (int i = 51; i <= 60; ++i)
        expected += (i > 51 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(tail.joined(), expected);
}

// gemini-cli 0.72.0's methods as its "initialize" answers them, in its order: a Google login
// first, which starts a browser sign-in and reads the client's next lines as its codes.
constexpr std::string_view geminiMethods =
    R"([{"id":"oauth-personal","name":"Log in with Google","description":"Log in with your Google account"},
        {"id":"gemini-api-key","name":"Gemini API key","description":"Use an API key with Gemini Developer API",
         "_meta":{"api-key":{"provider":"google"}}},
        {"id":"vertex-ai","name":"Vertex AI","description":"Use an API key with Vertex AI GenAI API"},
        {"id":"gateway","name":"AI API Gateway","description":"Use a custom AI API Gateway",
         "_meta":{"gateway":{"protocol":"google","restartRequired":"false"}}}])";

// A method is chosen only if it has an id, is marked as taking an API key, is of a kind the client
// can complete by itself, and a non-blank key for it is found. Otherwise the result is empty.
TEST(ACPBackendSignIn, OnlyAnAPIKeyMethodWithAKeyAtHandIsChosen) {
    ACPAgent withKeys = ACPAgent::opencode();
    // Replacing the entry's variables with one made-up name keeps the rows independent of the
    // names the entry is created with.
    withKeys.authEnvVars = {"OWN_KEY"};
    struct Case {
        std::string_view methods;
        // The environment is a map in the row, so keys set on the machine running the tests cannot
        // change a result.
        std::map<std::string, std::string> env;
        std::optional<std::string> chosen;
        const char* why;
    };
    // In the terminal row the first method is marked as taking a key and OWN_KEY is set, yet "key"
    // is chosen: an unsuitable method is passed over and the search goes on. The env_var row has
    // no later method to fall back on, so it gives nothing.
    const std::vector<Case> cases = {
        {geminiMethods,
         {{"GEMINI_API_KEY", "k"}},
         "gemini-api-key",
         "the provider's key, not the first method"},
        {geminiMethods, {{"GOOGLE_API_KEY", "k"}}, "gemini-api-key", "the provider's other variable"},
        {geminiMethods, {}, std::nullopt, "no key: a login is never sent"},
        {geminiMethods, {{"GEMINI_API_KEY", " \t\n"}}, std::nullopt, "a blank key is no key"},
        {geminiMethods, {{"OPENAI_API_KEY", "k"}}, std::nullopt, "another vendor's key"},
        {geminiMethods, {{"OWN_KEY", "k"}}, "gemini-api-key", "the entry's own key variables count"},
        {R"([{"id":"login","name":"Login","description":"Run `x auth login` in the terminal"}])",
         {{"OWN_KEY", "k"}},
         std::nullopt,
         "a method that takes no key"},
        {R"([{"id":"tty","name":"Terminal","type":"terminal","_meta":{"api-key":{}}},
             {"id":"key","name":"Key","_meta":{"api-key":{}}}])",
         {{"OWN_KEY", "k"}},
         "key",
         "a terminal sign-in is never sent"},
        {R"([{"id":"env","type":"env_var","_meta":{"api-key":{}}}])",
         {{"OWN_KEY", "k"}},
         std::nullopt,
         "a kind the client does not know"},
        {R"([{"name":"No id","_meta":{"api-key":{}}}])", {{"OWN_KEY", "k"}}, std::nullopt, "no id"},
        {R"({"id":"key"})", {{"OWN_KEY", "k"}}, std::nullopt, "not a list"},
        {R"([])", {{"OWN_KEY", "k"}}, std::nullopt, "nothing offered"},
    };
    for (const Case& c : cases) {
        // The parsed list needs a name of its own because the function takes its address.
        const JSONValue methods = JSONValue::parse(c.methods);
        auto variable = [&c](const std::string& name) -> std::optional<std::string> {
            if (auto found = c.env.find(name); found != c.env.end()) return found->second;
            return std::nullopt;
        };
        EXPECT_EQ(ACPBackend::headlessSignInMethod(&methods, withKeys, variable), c.chosen) << c.why;
    }
    // The lookup answers "k" for whatever name it is asked, so the missing list is the only thing
    // that can make the result empty.
    EXPECT_EQ(ACPBackend::headlessSignInMethod(nullptr, withKeys, [](const std::string&) { return "k"; }),
              std::nullopt)
        << "no methods at all";
}

TEST(ACPBackendSignIn, TheAdviceQuotesTheAgentAndListsItsMethods) {
    const JSONValue methods = JSONValue::parse(geminiMethods);
    // The agent's message already ends in a full stop and no second one is added. Methods keep the
    // agent's order, each with its description in brackets, separated by semicolons.
    EXPECT_EQ(
        ACPBackend::signInAdvice("Custom ACP", "Gemini API key is missing or not configured.", &methods),
        "Custom ACP is not signed in: Gemini API key is missing or not configured. Sign in to it once in a "
        "terminal with its own command, or give it its API key in the environment Morvane starts it "
        "with, then send the message again. It offers: Log in with Google (Log in with your Google "
        "account); Gemini API key (Use an API key with Gemini Developer API); Vertex AI (Use an API key "
        "with Vertex AI GenAI API); AI API Gateway (Use a custom AI API Gateway).");
    // A blank message drops the colon and the quotation, and a null list drops the whole sentence
    // about what is offered.
    EXPECT_EQ(
        ACPBackend::signInAdvice("OpenCode", "  ", nullptr),
        "OpenCode is not signed in. Sign in to it once in a terminal with its own command, or give it its "
        "API key in the environment Morvane starts it with, then send the message again.");
}

} // namespace
} // namespace morvane
