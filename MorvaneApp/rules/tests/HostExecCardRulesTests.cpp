/*
 * Covers the cards shown for a host command: the approval card, the conflict card and the tool
 * card. approvalCard chooses between the first two from the tool's JSON input, and execCardModel
 * and toolCardModel turn plain state into what is drawn. Commands are expanded for display against
 * a filtered environment, so the working directory has to be read from the input before that
 * environment is built. The state objects are reused and changed step by step within a test, so
 * later expectations depend on the earlier assignments.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "MorvaneAppRules/HostDisplayEnvironment.h"
#include "MorvaneAppRules/HostExecCardRules.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

namespace HC = HostCards;
using Trust = HostExecReasonAudit::Trust;
using Colour = HC::TrustStyle::Colour;

JSONValue json(std::string_view text) {
    return JSONValue::parse(text);
}

TEST(HostExecCardRules, TrustStyles) {
    struct Case {
        Trust trust;
        HC::TrustStyle style;
    };
    // Partial and unclear share the orange colour, so the symbol and the label are what tell them
    // apart.
    for (const Case& c : std::vector<Case>{
             {Trust::consistent, {"Reason matches command", "checkmark.seal.fill", Colour::green}},
             {Trust::partial, {"Partly supported", "exclamationmark.triangle.fill", Colour::orange}},
             {Trust::contradictory, {"Doesn't match command", "xmark.octagon.fill", Colour::red}},
             {Trust::unclear, {"Couldn't verify", "questionmark.circle.fill", Colour::orange}},
             {Trust::notChecked, {"Not verified", "questionmark.circle", Colour::secondary}},
         })
        EXPECT_EQ(HC::trustStyle(c.trust), c.style) << c.style.label;
}

TEST(HostExecCardRules, ReasonSectionFollowsTheAudit) {
    // The gate label is the last part of the qualified tool name, and the tooltip keeps the whole
    // name.
    HC::ExecCardInput input{.command = "swift build", .toolName = "mcp__morvane__host_exec"};
    auto m = HC::execCardModel(input);
    EXPECT_EQ(m.gateLabel, "host_exec");
    EXPECT_EQ(m.gateTooltip, "mcp__morvane__host_exec");
    EXPECT_TRUE(m.summary.has_value());
    EXPECT_FALSE(m.showsReason); // no reason: no section at all

    // An empty reason counts as none, just like an unset one.
    input.reason = "";
    EXPECT_FALSE(HC::execCardModel(input).showsReason);

    // A reason without an audit result means the check is still running: no badge, no trust colour
    // and no rationale yet.
    input.reason = "Only Xcode builds this.";
    m = HC::execCardModel(input);
    EXPECT_TRUE(m.showsReason);
    EXPECT_TRUE(m.checking);
    EXPECT_FALSE(m.badge.has_value());
    EXPECT_FALSE(m.reasonBoxTakesTrustColour);
    EXPECT_FALSE(m.rationaleLine.has_value());

    struct Case {
        Trust trust;
        std::string rationale;
        bool line;
    };
    // The badge tooltip needs just a non-empty rationale, but the visible line also needs a
    // verdict of partial, contradictory or unclear. So consistent with "fits" has a tooltip and no
    // line, and unclear with an empty rationale has neither.
    for (const Case& c : std::vector<Case>{{Trust::consistent, "fits", false},
                                           {Trust::notChecked, "no model", false},
                                           {Trust::partial, "half", true},
                                           {Trust::contradictory, "deletes", true},
                                           {Trust::unclear, "vague", true},
                                           {Trust::unclear, "", false}}) {
        input.reasonAudit = HostExecReasonAudit{c.trust, c.rationale};
        m = HC::execCardModel(input);
        EXPECT_FALSE(m.checking);
        EXPECT_EQ(m.badge, HC::trustStyle(c.trust));
        EXPECT_TRUE(m.reasonBoxTakesTrustColour);
        EXPECT_EQ(m.badgeTooltip.has_value(), !c.rationale.empty()) << c.rationale;
        EXPECT_EQ(m.rationaleLine.has_value(), c.line) << c.rationale;
    }
}

TEST(HostExecCardRules, BlankCommandHasNoBreakdown) {
    EXPECT_FALSE(HC::execCardModel({.command = "  ", .toolName = "t"}).summary.has_value());
}

TEST(HostExecCardRules, CommandBlockHeight) {
    EXPECT_EQ(HC::commandBlockHeight(0, 220), 0);   // not measured: no fixed height
    EXPECT_EQ(HC::commandBlockHeight(36, 220), 36); // short: what it needs
    EXPECT_EQ(HC::commandBlockHeight(900, 220), 220);
}

TEST(HostExecCardRules, ConflictInfoFromTheInput) {
    // Of six entries three survive. An entry needs a string session, so the one without it, the
    // one with 7 and the bare text are dropped. A command or reason of the wrong type does not
    // drop the entry; it becomes an empty string, as in the last one.
    const auto info = HC::conflictInfo(json(R"({"command":"make","host_command_conflict":{"with":[
        {"session":"calm-river","command":"make build","reason":"Both run make"},
        {"session":"calm-river","command":"make test"},
        {"command":"no session"},
        {"session":7},
        "text",
        {"session":"other","command":3,"reason":["x"]}]}})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->command, "make");
    EXPECT_EQ(info->others,
              (std::vector<HC::ConflictInfo::Other>{{"calm-river", "make build", "Both run make"},
                                                    {"calm-river", "make test", ""},
                                                    {"other", "", ""}}));
    EXPECT_NE(info->others[0].id(), info->others[1].id()); // one chat, two commands: two entries

    // Each input breaks the path at a different point: no conflict key, an empty list, no entry
    // with a session, an array in place of the conflict object, and a root that is an array or
    // null.
    for (const char* none : {R"({"command":"x"})", R"({"host_command_conflict":{"with":[]}})",
                             R"({"host_command_conflict":{"with":[{"command":"x"}]}})",
                             R"({"host_command_conflict":[]})", R"([1,2])", R"(null)"})
        EXPECT_EQ(HC::conflictInfo(json(none)), std::nullopt) << none;

    // The top-level command is optional here: its absence gives an empty string and the conflict
    // still counts.
    const auto noCommand = HC::conflictInfo(json(R"({"host_command_conflict":{"with":[{"session":"a"}]}})"));
    ASSERT_TRUE(noCommand.has_value());
    EXPECT_EQ(noCommand->command, "");

    EXPECT_EQ(HC::waitInput().canonicalString(), R"({"host_command_wait":true})");
}

TEST(HostExecCardRules, ApprovalBarPicksTheCardFromTheInput) {
    const HostCommandSummary::Environment process = {{"HOME", "/home/me"}, {"ANTHROPIC_API_KEY", "sk-fake"}};
    // The process below has no PWD, so the /w in the expanded command can come only from the
    // input's cwd.
    const auto input =
        json(R"({"command":"echo $HOME $ANTHROPIC_API_KEY $PWD","cwd":"/w","reason":"  why \n"})");
    const auto env = HostCommandSummary::hostDisplayEnvironment(HC::inputWorkingDirectory(input), process);
    const auto card = HC::approvalCard("mcp__morvane__host_exec", input, env);
    ASSERT_TRUE(std::holds_alternative<HC::ExecCardInput>(card));
    const auto& exec = std::get<HC::ExecCardInput>(card);
    EXPECT_EQ(exec.command, "echo /home/me $ANTHROPIC_API_KEY /w");
    EXPECT_EQ(exec.reason, "  why \n"); // passed untrimmed
    EXPECT_EQ(exec.toolName, "mcp__morvane__host_exec");
    EXPECT_EQ(exec.maxHeight, 220);

    // A reason of white space alone is dropped, although a reason with real text keeps its
    // surrounding spaces.
    EXPECT_FALSE(
        std::get<HC::ExecCardInput>(HC::approvalCard("t", json(R"({"command":"ls","reason":" \n"})"), env))
            .reason.has_value());
    // An empty command and one that is not a string both lead to no card at all.
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(HC::approvalCard("t", json(R"({"command":""})"), env)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(HC::approvalCard("t", json(R"({"command":5})"), env)));
    // A valid conflict is preferred over the approval card even though the command itself is
    // usable.
    EXPECT_TRUE(std::holds_alternative<HC::ConflictInfo>(HC::approvalCard(
        "t", json(R"({"command":"make","host_command_conflict":{"with":[{"session":"a"}]}})"), env)));
    // A conflict object with no qualifying entry falls back to the approval card.
    EXPECT_TRUE(std::holds_alternative<HC::ExecCardInput>(
        HC::approvalCard("t", json(R"({"command":"make","host_command_conflict":{"with":[{}]}})"), env)));
}

TEST(HostExecCardRules, ToolCardExpandsOnlyWithSomethingToShow) {
    struct Case {
        std::string command;
        std::optional<std::string> output;
        bool hasBreakdown;
        bool canExpand;
    };
    // A card can expand when it has a breakdown or non-empty output. With "swift build" the
    // breakdown is absent, so "ok" as output is what makes it expandable. Options, arguments,
    // assignments, a directory, a second step or a control head each give a breakdown.
    for (const Case& c : std::vector<Case>{
             {"swift build", std::nullopt, false, false}, // program and action alone
             {"swift build", "", false, false},           // empty output is no output
             {"swift build", "ok", false, true},
             {"cd /w && make", std::nullopt, true, true}, // a working directory alone counts
             {"make -j4", std::nullopt, true, true},
             {"make x", std::nullopt, false, false}, // x is a make target: an action
             {"cat notes.txt", std::nullopt, true, true},
             {"A=1 make", std::nullopt, true, true},
             {"make && ls", std::nullopt, true, true},
             {"while true", std::nullopt, true, true},
             {"sudo rm", std::nullopt, false, false}, // elevation and deletion do not count
             {"   ", std::nullopt, false, false},
         }) {
        const auto m = HC::toolCardModel({.command = c.command, .output = c.output});
        EXPECT_EQ(m.hasBreakdown, c.hasBreakdown) << c.command;
        EXPECT_EQ(m.canExpand, c.canExpand) << c.command;
    }
    // A blank command has no summary to take a purpose from, so a fixed word stands in.
    EXPECT_EQ(HC::toolCardModel({.command = " "}).purpose, "Host");
    EXPECT_EQ(HC::toolCardModel({.command = "npm test"}).purpose, "Run npm tests");
}

TEST(HostExecCardRules, ToolCardHeaderAndOpenParts) {
    // Both a breakdown and output exist here, yet neither shows and the command is held to one
    // line until the card is expanded.
    HC::ToolCardState running{.command = "cd /w && make", .output = "done"};
    auto m = HC::toolCardModel(running);
    EXPECT_TRUE(m.showsSpinner);
    EXPECT_FALSE(m.showsSkip); // no skip callback
    EXPECT_EQ(m.commandLineLimit, 1);
    EXPECT_FALSE(m.showsBreakdown);
    EXPECT_FALSE(m.showsOutput);

    // Skipping takes both a callback and a command that is still running; the finished state below
    // keeps canSkip set and still hides the button.
    running.canSkip = true;
    EXPECT_TRUE(HC::toolCardModel(running).showsSkip);

    running.expanded = true;
    m = HC::toolCardModel(running);
    EXPECT_EQ(m.commandLineLimit, 6);
    EXPECT_TRUE(m.showsBreakdown);
    EXPECT_TRUE(m.showsOutput);
    EXPECT_EQ(m.outputSymbol, "arrow.turn.down.right");

    // The copy stays expanded with its output, so the changes seen below come from finished and
    // isError alone.
    HC::ToolCardState finished = running;
    finished.finished = true;
    finished.isError = true;
    m = HC::toolCardModel(finished);
    EXPECT_FALSE(m.showsSpinner);
    EXPECT_FALSE(m.showsSkip);
    EXPECT_EQ(m.outputSymbol, "exclamationmark.triangle.fill");

    // An opened card with nothing to show stays shut.
    m = HC::toolCardModel({.command = "ls", .expanded = true});
    EXPECT_EQ(m.commandLineLimit, 1);
}

TEST(HostExecCardRules, ToolCardCommandIsExpandedForDisplay) {
    // The token is present in the process on purpose: the expected text shows that its value is
    // not substituted even when it is available.
    const HostCommandSummary::Environment process = {{"HOME", "/home/me"}, {"GITHUB_TOKEN", "ghp"}};
    const std::string tool(HC::qualifiedHostExecToolName);
    // The input names no cwd, so the directory passed by the caller supplies PWD.
    EXPECT_EQ(HC::toolCardCommand(tool, json(R"({"command":"cd $PWD && echo $GITHUB_TOKEN"})"),
                                  std::string("/wt"), process),
              "cd /wt && echo $GITHUB_TOKEN");
    // A cwd in the input takes precedence over the caller's directory: /other wins over /wt.
    EXPECT_EQ(HC::toolCardCommand(tool, json(R"({"command":"echo $PWD","cwd":"/other"})"), std::string("/wt"),
                                  process),
              "echo /other");
    // Just the qualified tool name is accepted; the short form gives no command, even with valid
    // input.
    EXPECT_EQ(HC::toolCardCommand("host_exec", json(R"({"command":"ls"})"), std::nullopt, process),
              std::nullopt);
    EXPECT_EQ(HC::toolCardCommand(tool, json(R"({"command":""})"), std::nullopt, process), std::nullopt);
    // The root is a JSON string here, not an object with a command field, so there is nothing to
    // expand.
    EXPECT_EQ(HC::toolCardCommand(tool, json(R"("ls")"), std::nullopt, process), std::nullopt);
}

} // namespace
} // namespace morvane
