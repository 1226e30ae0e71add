#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ACP/GrokACPDecisionMapping.h"

namespace morvane {
namespace {

std::vector<JSONValue> acpOptions(std::string_view json) {
    return *JSONValue::parse(json).arrayValue();
}

TEST(GrokACPDecisionMapping, DecisionsPickTheAgentsOptionsByKind) {
    const std::string both =
        R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"},
                                 {"optionId":"no","kind":"reject_once"},{"optionId":"never","kind":"reject_always"}])";
    struct Case {
        Decision decision;
        std::string offered;
        JSONValue outcome;
        const char* why;
    };
    const JSONValue cancelled = JSONValue::object({{"outcome", "cancelled"}});
    auto pick = [](const char* id) { return JSONValue::object({{"outcome", "selected"}, {"optionId", id}}); };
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
    for (const Case& c : cases)
        EXPECT_EQ(GrokACPDecisionMapping::permissionOutcome(c.decision, acpOptions(c.offered)), c.outcome)
            << c.why;
}

TEST(ACPBackendOwnTools, OnlyStructuredNamesOfRegisteredToolsCount) {
    MCPToolSet registered;
    registered.set(static_cast<std::size_t>(MCPTool::checkConflict));
    struct Case {
        std::string toolCall;
        bool ours;
        const char* why;
    };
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

TEST(ACPBackendMessages, PromptServersAndHandshake) {
    AgentInput input;
    input.parts.push_back(AgentInput::Part::text("fix it"));
    input.parts.push_back(AgentInput::Part::context("Selection", "line 3"));
    input.parts.push_back(
        AgentInput::Part::attachment(WireAttachment{.filename = "shot.png", .data = {1, 2, 3}}));
    EXPECT_EQ(ACPBackend::promptContent(input, "Be brief."),
              JSONValue::parse(R"([{"type":"text","text":"[Morvane environment instructions]\nBe brief."},
                                   {"type":"text","text":"fix it"},
                                   {"type":"text","text":"[Selection]\nline 3"},
                                   {"type":"text","text":"[Attached file: shot.png]"}])"));
    EXPECT_EQ(ACPBackend::promptContent(AgentInput{}, std::string()), JSONValue(JSONArray{}));
    EXPECT_EQ(ACPBackend::promptContent(AgentInput{}, std::nullopt), JSONValue(JSONArray{}));
    EXPECT_EQ(ACPBackend::promptContent(AgentInput{}, std::string(" ")),
              JSONValue::parse(R"([{"type":"text","text":"[Morvane environment instructions]\n "}])"));

    EXPECT_EQ(ACPBackend::morvaneMCPServers(std::nullopt), JSONValue(JSONArray{}));
    EXPECT_EQ(ACPBackend::morvaneMCPServers("tok"),
              JSONValue::parse(R"([{"type":"http","name":"morvane","url":"http://127.0.0.1:9099/mcp",
                                    "headers":[{"name":"Authorization","value":"Bearer tok"}]}])"));

    const ACPBackend::Configuration configuration(ACPAgent::opencode());
    EXPECT_EQ(configuration.executable, "opencode");
    EXPECT_EQ(ACPBackend::Configuration(ACPAgent::opencode(), "/opt/oc").executable, "/opt/oc");
    EXPECT_EQ(ACPBackend::initializeParams(configuration), JSONValue::parse(R"({"protocolVersion":1,
                                   "clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},
                                   "clientInfo":{"name":"Morvane","version":"0.1"}})"));
}

TEST(ACPBackendMessages, StopReasonsAndExitMessages) {
    using Outcome = RunFinished::Outcome;
    const std::vector<std::pair<std::optional<std::string>, Outcome>> reasons = {
        {std::nullopt, Outcome::completed}, {"end_turn", Outcome::completed},
        {"completed", Outcome::completed},  {"cancelled", Outcome::interrupted},
        {"max_tokens", Outcome::maxTurns},  {"max_turn_requests", Outcome::maxTurns},
        {"refusal", Outcome::completed},    {"something new", Outcome::completed},
    };
    for (const auto& [reason, outcome] : reasons) {
        EXPECT_EQ(ACPBackend::outcome(reason, false), outcome) << reason.value_or("none");
        EXPECT_EQ(ACPBackend::outcome(reason, true), Outcome::interrupted) << reason.value_or("none");
    }
    EXPECT_EQ(ACPBackend::exitMessage("grok", 137, ""),
              "grok was killed (SIGKILL, status 137) \xE2\x80\x94 possibly out of memory.");
    EXPECT_EQ(ACPBackend::exitMessage("grok", -9, " oom\nkilled \n"),
              "grok was killed (SIGKILL, status 137) \xE2\x80\x94 possibly out of memory: oom\nkilled");
    EXPECT_EQ(ACPBackend::exitMessage("opencode", 2, ""), "opencode exited with status 2");
    EXPECT_EQ(ACPBackend::exitMessage("opencode", 2, "bad key"), "opencode exited with status 2: bad key");

    ACPStderrTail tail;
    for (int i = 1; i <= 60; ++i)
        tail.append("line " + std::to_string(i));
    std::string expected;
    for (int i = 51; i <= 60; ++i)
        expected += (i > 51 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(tail.joined(), expected);
}

} // namespace
} // namespace morvane
