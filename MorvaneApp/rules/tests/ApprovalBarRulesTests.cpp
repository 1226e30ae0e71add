/*
 * Checks what the approval bar shows for a tool request and what its buttons send back. A request
 * is built from a tool name and JSON input, with title and risk taken from the classifier unless a
 * test sets them, and AB::content turns it into a card, title, subtitle, buttons and an optional
 * audit. The tool name and the shape of the input pick the card, while the risk decides much of
 * the button row and whether Return may approve. Later tests cover blank, badly typed and very
 * large input, and the height of the detail box.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "MorvaneAppRules/ApprovalBarRules.h"
#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

namespace AB = ApprovalBarRules;

// The order must follow the alternatives of the AB::Card variant, since kindOf turns the variant's
// index straight into this enum. Adding or moving an alternative there without doing the same here
// makes the tests report the wrong kind.
enum class CardKind { none, git, shell, conflict, hostExec, vmOperator, plan, detail };

CardKind kindOf(const AB::Card& card) {
    return CardKind(card.index());
}

// A request as the engine raises it: title and risk from the classifier unless given.
ApprovalRequest request(std::string tool, std::string_view input, std::optional<Risk> risk = std::nullopt,
                        std::optional<std::string> title = std::nullopt) {
    // The tool name is moved into the request first, so the classifier calls below must read
    // r.toolName; the parameter no longer holds a usable name by then.
    ApprovalRequest r;
    r.id = ApprovalID("A-1");
    r.sessionID = SessionID("S-1");
    r.toolName = std::move(tool);
    r.input = JSONValue::parse(input);
    // value_or evaluates its argument even when a title is given, so the classifier also runs on
    // the malformed inputs used further down. The same holds for the risk.
    r.title = title.value_or(RiskClassifier::title(r.toolName, r.input));
    r.risk = risk.value_or(RiskClassifier::classify(r.toolName, r.input));
    return r;
}

std::vector<std::string> labels(const AB::Content& content) {
    std::vector<std::string> out;
    for (const AB::Button& b : content.buttons)
        out.push_back(b.label);
    return out;
}

const std::string hostExec = "mcp__morvane__host_exec";
const std::string vmOperator = "mcp__morvane__mac_vm_request_operator";
const std::string permission = "Permission requested";
using Labels = std::vector<std::string>;
// Each row starts with the refusal and ends with the button that goes ahead. The tests rely on
// that order, because the last button is expected to be the prominent one.
const Labels plainButtons = {"Deny", "Allow Always", "Allow"};
const Labels hostButtons = {"Deny", "Allow for Session", "Allow"};
const Labels conflictButtons = {"Cancel", "Wait", "Run anyway"};

TEST(ApprovalBarRules, EachKindOfRequestGetsItsCardTitleSubtitleAndButtons) {
    struct Case {
        std::string name;
        ApprovalRequest request;
        CardKind card;
        std::string title;
        // No value here means the subtitle is not compared, except for the card kinds listed in
        // the loop below, which must have none.
        std::optional<std::string> subtitle;
        // An empty list means the buttons are not compared, as in the "two steps" row.
        Labels buttons;
    };
    // Rows without a risk take the classifier's. "rm -rf build" comes out destructive that way and
    // loses "Allow Always", while the git commit row sets execute itself. "rm old.txt && git push"
    // gets the shell card although one of its steps is a git command.
    const std::vector<Case> cases = {
        {"git commit",
         request("Bash", R"({"command":"git add -A && git commit -m \"Fix the form\""})", Risk::execute),
         CardKind::git, permission, "Bash \u00B7 execute", plainButtons},
        {"rm -rf", request("Bash", R"({"command":"rm -rf build"})"), CardKind::shell, permission,
         "Bash \u00B7 destructive", Labels{"Deny", "Allow"}},
        {"two steps",
         request("Bash", R"({"command":"rm old.txt && git push"})"),
         CardKind::shell,
         permission,
         std::nullopt,
         {}},
        // One harmless step: the title already holds the whole command, so nothing to add.
        {"plain step", request("Bash", R"({"command":"npm test"})"), CardKind::none, "Run: npm test",
         "Bash \u00B7 execute", plainButtons},
        // The same step under a title that does not show it falls to the detail box.
        {"plain step, short title", request("Bash", R"({"command":"npm test"})", Risk::execute, "Run tests"),
         CardKind::detail, "Run tests", "Bash \u00B7 execute", plainButtons},
        {"host exec",
         request(hostExec, R"({"command":"xcodebuild build","reason":"Needs Xcode"})", Risk::hostExec),
         CardKind::hostExec, permission, std::nullopt, hostButtons},
        {"host exec clash",
         request(
             hostExec,
             R"({"command":"make","host_command_conflict":{"with":[{"session":"Other chat","command":"make all","reason":"same build"}]}})",
             Risk::hostExec),
         CardKind::conflict, permission, std::nullopt, conflictButtons},
        // A clash list that names no chat is no clash.
        {"host exec, clash without sessions",
         request(hostExec,
                 R"({"command":"make","host_command_conflict":{"with":[{"session":7},{"command":"x"}]}})",
                 Risk::hostExec),
         CardKind::hostExec, permission, std::nullopt, hostButtons},
        // An empty command has no card; the input's pretty JSON is the detail.
        {"host exec, empty command", request(hostExec, R"({"command":""})", Risk::hostExec, "Run on host"),
         CardKind::detail, "Run on host", "host_exec \u00B7 hostExec", hostButtons},
        {"vm operator", request(vmOperator, R"({"vm_name":"guest","instructions":"Solve the CAPTCHA"})"),
         CardKind::vmOperator, permission, std::nullopt, Labels{"Decline", "Open viewer & help"}},
        {"plan",
         request("ExitPlanMode", R"({"plan":"1. Add the route\n2. Test it"})", Risk::readOnly, "Submit plan"),
         CardKind::plan, "Submit plan", std::nullopt, plainButtons},
        {"blank plan", request("ExitPlanMode", R"({"plan":"  \n "})", Risk::readOnly, "Submit plan"),
         CardKind::detail, "Submit plan", "ExitPlanMode \u00B7 readOnly", plainButtons},
        {"write", request("Write", R"({"file_path":"/w/notes.md","content":"hello"})"), CardKind::none,
         "Write: /w/notes.md", "Write \u00B7 write", plainButtons},
        {"write, short title",
         request("Write", R"({"file_path":"/w/notes.md"})", Risk::write, "Write a file"), CardKind::detail,
         "Write a file", "Write \u00B7 write", plainButtons},
        {"fetch", request("WebFetch", R"({"url":"https://example.com/x"})", Risk::network, "Fetch a page"),
         CardKind::detail, "Fetch a page", "WebFetch \u00B7 network", plainButtons},
        // A guest tool's subtitle names it by its gate label.
        {"guest tool", request("mcp__morvane__linux_vm_exec", R"({})", Risk::unknown, "VM"), CardKind::none,
         "VM", std::nullopt, plainButtons},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AB::Content got = AB::content(c.request, {});
        EXPECT_EQ(kindOf(got.card), c.card);
        EXPECT_EQ(got.title, c.title);
        // Without the guard, a row that leaves its subtitle open would wrongly demand that there
        // be none.
        if (c.subtitle) EXPECT_EQ(got.subtitle, c.subtitle);
        // These four cards are expected to stand without a subtitle, so an empty expectation is a
        // real check for them.
        if (c.card == CardKind::hostExec || c.card == CardKind::conflict || c.card == CardKind::vmOperator ||
            c.card == CardKind::plan)
            EXPECT_EQ(got.subtitle, std::nullopt);
        if (!c.buttons.empty()) EXPECT_EQ(labels(got), c.buttons);
        // The tooltip keeps the full tool name even where the subtitle shortens it:
        // mcp__morvane__host_exec reads "host_exec" in the subtitle and stays whole here.
        EXPECT_EQ(got.subtitleTooltip, c.request.toolName);
    }
}

TEST(ApprovalBarRules, TheSubtitleNamesEveryRiskAndTheButtonsFollowIt) {
    struct Case {
        Risk risk;
        std::string riskText;
        Labels buttons;
        bool returnShortcut;
    };
    // One tool and one input serve all the risks, so any difference in subtitle, buttons or
    // shortcut comes from the risk. This tool's mcp__github__ prefix stays in the subtitle, unlike
    // the mcp__morvane__ one in the table above.
    for (const Case& c : std::vector<Case>{
             {Risk::readOnly, "readOnly", plainButtons, true},
             {Risk::write, "write", plainButtons, true},
             {Risk::execute, "execute", plainButtons, true},
             {Risk::network, "network", plainButtons, true},
             {Risk::unknown, "unknown", plainButtons, true},
             {Risk::destructive, "destructive", {"Deny", "Allow"}, false},
             {Risk::hostExec, "hostExec", hostButtons, false},
         }) {
        SCOPED_TRACE(c.riskText);
        const AB::Content got =
            AB::content(request("mcp__github__create_issue", R"({"title":"x"})", c.risk, "t"), {});
        EXPECT_EQ(got.subtitle, std::string("mcp__github__create_issue \u00B7 ") + c.riskText);
        EXPECT_EQ(labels(got), c.buttons);
        for (const AB::Button& b : got.buttons) {
            // Compares addresses, which works because b refers to the element inside got.buttons.
            // Looping over copies would make the comparison false for every button.
            EXPECT_EQ(b.prominent, &b == &got.buttons.back()) << b.label;
            // Return may only belong to the prominent button, so for a destructive or hostExec
            // request no button has it.
            EXPECT_EQ(b.returnShortcut, b.prominent && c.returnShortcut) << b.label;
        }
    }
}

TEST(ApprovalBarRules, EachButtonSendsItsOwnDecision) {
    // Collects the decisions in button order. An empty entry stands for a button that carries no
    // decision of its own.
    const auto decisions = [](const ApprovalRequest& r) {
        std::vector<std::optional<Decision>> out;
        // The loop binds to a data member of the temporary content, which keeps the whole content
        // alive until the loop ends. Reaching the buttons through a function that returns a
        // reference would not extend its life in the same way before C++23.
        for (const AB::Button& b : AB::content(r, {}).buttons)
            out.push_back(b.decision);
        return out;
    };
    // An ordinary tool's lasting approval is scoped to the tool name; the host command below gets
    // the narrower session scope, in line with its "Allow for Session" label.
    EXPECT_EQ(decisions(request("Bash", R"({"command":"ls"})", Risk::execute)),
              (std::vector<std::optional<Decision>>{Decision::deny("Denied from Morvane"),
                                                    Decision::allowAlways(AlwaysScope::toolName),
                                                    Decision::allow()}));
    EXPECT_EQ(decisions(request(hostExec, R"({"command":"make","reason":"build"})", Risk::hostExec)),
              (std::vector<std::optional<Decision>>{Decision::deny("Denied from Morvane"),
                                                    Decision::allowAlways(AlwaysScope::session),
                                                    Decision::allow()}));
    // Wait carries only the wait flag, never the request's own input back.
    const auto conflict = decisions(request(
        hostExec, R"({"command":"make","reason":"r","host_command_conflict":{"with":[{"session":"B"}]}})",
        Risk::hostExec));
    // Both Wait and "Run anyway" are allow decisions. Only the host_command_wait flag in the input
    // tells them apart, so losing it would turn a wait into a plain approval.
    EXPECT_EQ(conflict,
              (std::vector<std::optional<Decision>>{
                  Decision::deny("Skipped to avoid a concurrent host command"),
                  Decision::allow(JSONValue::parse(R"({"host_command_wait":true})")), Decision::allow()}));
    // Opening the viewer settles nothing by itself, hence the empty second entry; declining does
    // send a deny.
    EXPECT_EQ(decisions(request(vmOperator, R"({"instructions":"Log in"})")),
              (std::vector<std::optional<Decision>>{
                  Decision::deny("The user declined to help operate the VM."), std::nullopt}));
}

TEST(ApprovalBarRules, ReturnNeverRunsAHostCommandDespiteAClashOrADestructiveCall) {
    // Gives the label of the first button that Return would press, or nothing when the user has to
    // click.
    const auto returnButton = [](const ApprovalRequest& r) -> std::optional<std::string> {
        for (const AB::Button& b : AB::content(r, {}).buttons)
            if (b.returnShortcut) return b.label;
        return std::nullopt;
    };
    EXPECT_EQ(returnButton(request("Bash", R"({"command":"ls"})")), "Allow");
    // Opening the viewer sends no decision, as the test above shows, and it may keep the shortcut.
    EXPECT_EQ(returnButton(request(vmOperator, R"({})", Risk::unknown)), "Open viewer & help");
    // No risk is given, so this also depends on the classifier calling the command destructive.
    EXPECT_EQ(returnButton(request("Bash", R"({"command":"rm -rf /"})")), std::nullopt);
    EXPECT_EQ(returnButton(request(hostExec, R"({"command":"make"})", Risk::hostExec)), std::nullopt);
    // Even a clash raised at a lower risk takes a click to run anyway.
    EXPECT_EQ(returnButton(request(hostExec,
                                   R"({"command":"make","host_command_conflict":{"with":[{"session":"B"}]}})",
                                   Risk::execute)),
              std::nullopt);
}

TEST(ApprovalBarRules, TheHostCardShowsTheLiteralCommandWithTheChatsRootsAndAuditsItsReason) {
    // The roots come from the context, not the request: the input's cwd of "/tmp" must not show up
    // in either of them.
    const AB::Context roots{"/projects/app", "/projects/app/.worktrees/chat"};
    const AB::Content got = AB::content(
        request(hostExec,
                R"({"command":"echo $HOME ${PATH} $PWD","cwd":"/tmp","reason":"  Shows the paths\n"})",
                Risk::hostExec),
        roots);
    // The pointer leads into got, so got has to outlive the checks below.
    const auto* card = std::get_if<HostCards::ExecCardInput>(&got.card);
    ASSERT_NE(card, nullptr);
    // The variables stay as written. Expanding them would show the user something other than the
    // text of the request.
    EXPECT_EQ(card->command, "echo $HOME ${PATH} $PWD");
    EXPECT_EQ(card->toolName, hostExec);
    // Blankness only decides whether there is a reason at all; one that has text keeps its outer
    // spaces and its newline.
    EXPECT_EQ(card->reason, "  Shows the paths\n");
    EXPECT_EQ(card->projectRoot, roots.projectRoot);
    EXPECT_EQ(card->worktreeRoot, roots.worktreeRoot);
    EXPECT_EQ(card->maxHeight, 220);
    // The card starts without an audit outcome. What should be audited travels beside it in
    // got.audit, as the pair of command and reason.
    EXPECT_EQ(card->reasonAudit, std::nullopt);
    EXPECT_EQ(got.audit, (AB::Audit{"echo $HOME ${PATH} $PWD", "  Shows the paths\n"}));

    // A blank reason shows no reason and starts no audit.
    for (const char* input : {R"({"command":"make","reason":" \n\t "})", R"({"command":"make","reason":3})",
                              R"({"command":"make"})"}) {
        // Whitespace, a number and a missing key all end the same way: the host card is still
        // shown, but with no reason and no audit.
        const AB::Content blank = AB::content(request(hostExec, input, Risk::hostExec), roots);
        ASSERT_TRUE(std::holds_alternative<HostCards::ExecCardInput>(blank.card)) << input;
        EXPECT_EQ(std::get<HostCards::ExecCardInput>(blank.card).reason, std::nullopt) << input;
        EXPECT_EQ(blank.audit, std::nullopt) << input;
    }
    // Only the host card audits: a clash and a shell call with a "reason" do not.
    EXPECT_EQ(
        AB::content(
            request(hostExec,
                    R"({"command":"make","reason":"r","host_command_conflict":{"with":[{"session":"B"}]}})",
                    Risk::hostExec),
            roots)
            .audit,
        std::nullopt);
    // This command is destructive and gets the shell card, so the lack of an audit is not due to a
    // low risk.
    EXPECT_EQ(AB::content(request("Bash", R"({"command":"rm -rf x","reason":"r"})"), roots).audit,
              std::nullopt);
}

TEST(ApprovalBarRules, TheOperatorCardTakesNonBlankTextsUntrimmed) {
    struct Case {
        std::string input;
        AB::OperatorCard card;
    };
    // The two fields fall back differently: blank or non-text instructions become an empty string,
    // whereas such a reason becomes no value. Input that is not an object at all, like the bare
    // string in the last row, still gets the card, because the tool name alone selects it.
    for (const Case& c : std::vector<Case>{
             {R"({"instructions":" Log in \n","reason":"2FA"})", {" Log in \n", "2FA"}},
             {R"({"instructions":"  ","reason":" "})", {"", std::nullopt}},
             {R"({"reason":""})", {"", std::nullopt}},
             {R"({"instructions":["Log in"],"reason":{"a":1}})", {"", std::nullopt}},
             {R"("just text")", {"", std::nullopt}},
         }) {
        const AB::Content got = AB::content(request(vmOperator, c.input, Risk::unknown, "Operate"), {});
        ASSERT_TRUE(std::holds_alternative<AB::OperatorCard>(got.card)) << c.input;
        EXPECT_EQ(std::get<AB::OperatorCard>(got.card), c.card) << c.input;
        // The request was titled "Operate", so this shows that the card replaces the request's own
        // title.
        EXPECT_EQ(got.title, permission);
    }
}

TEST(ApprovalBarRules, BadInputFallsBackWithoutThrowing) {
    // 1 << 20 is 1,048,576 characters, far beyond either display limit, on a single line without a
    // break.
    const std::string megabyte(1 << 20, 'a');
    struct Case {
        std::string name;
        ApprovalRequest request;
        CardKind card;
    };
    // The clipping check after the loop picks the "megabyte command" row by its position, index
    // 10. Inserting or removing a row above it means changing that index too.
    const std::vector<Case> cases = {
        // Wrong kinds: the command is no command, the input is pretty-printed instead.
        {"bash number command", request("Bash", R"({"command":42})", Risk::execute, "Run"), CardKind::detail},
        {"bash array input", request("Bash", R"(["rm -rf /"])", Risk::execute, "Run"), CardKind::detail},
        {"bash null input", request("Bash", "null", Risk::execute, "Run"), CardKind::none},
        {"bash empty command", request("Bash", R"({"command":""})", Risk::execute, "Run"), CardKind::none},
        {"host exec, command object", request(hostExec, R"({"command":{"x":1}})", Risk::hostExec, "Run"),
         CardKind::detail},
        {"host exec, clash not an array",
         request(hostExec, R"({"command":"make","host_command_conflict":{"with":{"session":"B"}}})",
                 Risk::hostExec),
         CardKind::hostExec},
        {"plan not text", request("ExitPlanMode", R"({"plan":["a"]})", Risk::readOnly, "Plan"),
         CardKind::detail},
        // Tool names are compared exactly: these are ordinary tools.
        {"lower-case bash", request("bash", R"({"command":"git commit -m x"})", Risk::execute, "Run"),
         CardKind::detail},
        {"upper-case host exec",
         request("MCP__MORVANE__HOST_EXEC", R"({"command":"make"})", Risk::hostExec, "Run"),
         CardKind::detail},
        {"lower-case plan", request("exitplanmode", R"({"plan":"do it"})", Risk::readOnly, "Plan"),
         CardKind::detail},
        {"megabyte command", request("Bash", R"({"command":")" + megabyte + R"("})", Risk::execute, "Run"),
         CardKind::detail},
        {"megabyte host command", request(hostExec, R"({"command":")" + megabyte + R"("})", Risk::hostExec),
         CardKind::hostExec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the macro because a variable created inside ASSERT_NO_THROW would be
        // gone before the checks that follow.
        AB::Content got;
        ASSERT_NO_THROW(got = AB::content(c.request, {}));
        EXPECT_EQ(kindOf(got.card), c.card);
        // However poor the input, the user must still have a way to answer the request.
        EXPECT_FALSE(got.buttons.empty());
    }
    // The megabyte's detail box shows its start, clipped.
    const AB::Content longLine = AB::content(cases[10].request, {});
    // A reference into longLine, which therefore has to stay alive for the next two checks.
    const std::string& shown = std::get<AB::DetailCard>(longLine.card).text;
    EXPECT_EQ(text::graphemeCount(shown), AB::detailCharacterLimit);
    // The ellipsis counts towards the limit: limit - 1 letters plus one mark. The count is in
    // graphemes, since the mark alone takes three bytes in UTF-8.
    EXPECT_EQ(shown, std::string(AB::detailCharacterLimit - 1, 'a') + "\u2026");
    // The host card shows the megabyte's start too, and the reason check gets all of it.
    const AB::Content longHost = AB::content(
        request(hostExec, R"({"command":")" + megabyte + R"(","reason":"r"})", Risk::hostExec), {});
    EXPECT_EQ(std::get<HostCards::ExecCardInput>(longHost.card).command,
              std::string(AB::hostCommandCharacterLimit - 1, 'a') + "\u2026");
    ASSERT_TRUE(longHost.audit);
    // Clipping is for display only. Auditing the shortened text would judge the reason against a
    // command that is not the one to be run.
    EXPECT_EQ(longHost.audit->command, megabyte);
    const AB::Content lowerPlan =
        AB::content(request("exitplanmode", R"({"plan":"do it"})", Risk::readOnly, "Plan"), {});
    // A real plan card has no subtitle and takes the name "ExitPlanMode" exactly, so a subtitle
    // here confirms that the lower-case name went down the ordinary path.
    EXPECT_EQ(lowerPlan.subtitle, "exitplanmode \u00B7 readOnly");
    EXPECT_EQ(lowerPlan.title, "Plan");
}

TEST(ApprovalBarRules, TheDetailBoxTakesItsMeasuredHeightUpToTheCap) {
    // Zero and negative measurements give no height at all rather than a box of height zero.
    EXPECT_EQ(AB::detailBoxHeight(0), std::nullopt);
    EXPECT_EQ(AB::detailBoxHeight(-3), std::nullopt);
    EXPECT_EQ(AB::detailBoxHeight(33), 33);
    EXPECT_EQ(AB::detailBoxHeight(220), 220);
    EXPECT_EQ(AB::detailBoxHeight(5000), 220);
    // The cap is 220 unless the caller passes another, so the same 5000 now gives 100.
    EXPECT_EQ(AB::detailBoxHeight(5000, 100), 100);
}

} // namespace
} // namespace morvane
