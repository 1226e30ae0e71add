#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostCards/HostCardPieces.h"
#include "HostCards/HostCommandBreakdown.h"
#include "HostCards/HostCommandConflictCard.h"
#include "HostCards/HostExecCard.h"
#include "HostCards/HostExecToolCard.h"
#include "MorvaneAppRules/HostDisplayEnvironment.h"
#include "MorvaneProtocol/JSONValue.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

using Trust = HostExecReasonAudit::Trust;

constexpr int hostCardWidth = 560;

AppPalette palette() {
    return AppPalette::make(ColorVisionMode::standard, false);
}

using HostCardsTest = testing::CardTest;

void layOut(QWidget& view, int width = hostCardWidth) {
    testing::layOutAtWidth(view, width);
}

template <typename Make> void savePictures(const std::string& kind, Make make, int width = hostCardWidth) {
    testing::saveCardPictures("HostCardsTests/" + kind, make, width);
}

QString widgetText(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<const QTextEdit*>(w)) return edit->toPlainText();
    if (auto* elided = dynamic_cast<const ElidedText*>(w)) return elided->fullText();
    if (auto* chip = dynamic_cast<const Chip*>(w)) return chip->text();
    if (auto* button = qobject_cast<const QToolButton*>(w)) return button->text();
    return {};
}

QString textNamed(const QWidget& root, const char* name) {
    const auto* w = root.findChild<QWidget*>(name);
    return w ? widgetText(w) : QString("<none: %1>").arg(name);
}

std::vector<QString> allNamed(const QWidget& root, const char* name) {
    std::vector<QString> out;
    for (const QWidget* w : root.findChildren<QWidget*>(name))
        out.push_back(widgetText(w));
    return out;
}

// Every text and tooltip the view holds, visible or not.
QString everything(const QWidget& root) {
    QString all = root.toolTip();
    for (const QWidget* w : root.findChildren<QWidget*>())
        all += "\n" + widgetText(w) + "\n" + w->toolTip();
    return all;
}

bool shown(const QWidget& root, const char* name) {
    const auto* w = root.findChild<QWidget*>(name);
    return w && w->isVisibleTo(&root);
}

HostCommandSummary::Summary summaryOf(std::string_view command) {
    return HostCommandSummary::summary(command).value();
}

// ---------------------------------------------------------------------------------------------
// Breakdown

TEST_F(HostCardsTest, BreakdownOfOneInvocationShowsChipsDetailsAndTheElevatedBanner) {
    const ThemeColour accent = palette().attention;
    HostCommandBreakdown breakdown(summaryOf("cd /srv/data && sudo FOO=1 rm -rf build"), accent, true,
                                   std::nullopt, std::nullopt, palette());
    layOut(breakdown);
    EXPECT_EQ(textNamed(breakdown, "purpose"), "Delete build on the host");
    EXPECT_EQ(breakdown.findChild<QWidget*>("purposeRow")->toolTip(),
              "Inferred by Morvane from the command itself — not from anything the agent said.");
    EXPECT_EQ(textNamed(breakdown, "riskText"), "Runs with elevated privileges (sudo).");
    EXPECT_EQ(allNamed(breakdown, "chip"), (std::vector<QString>{"sudo", "rm", "deletes"}));
    EXPECT_EQ(allNamed(breakdown, "detailLine"),
              (std::vector<QString>{"in /srv/data", "FOO=1", "-rf", "build"}));
    EXPECT_TRUE(breakdown.findChildren<QWidget*>("stepRow").empty());

    HostCommandBreakdown quiet(summaryOf("sudo rm -rf build"), accent, false, std::nullopt, std::nullopt,
                               palette());
    EXPECT_EQ(quiet.findChild<QWidget*>("purposeRow"), nullptr);
    EXPECT_EQ(quiet.findChild<QWidget*>("riskBanner"), nullptr);

    savePictures("breakdown-single", [&] {
        return std::make_unique<HostCommandBreakdown>(summaryOf("cd /srv/data && sudo FOO=1 rm -rf build"),
                                                      palette().attention, true, std::nullopt, std::nullopt,
                                                      palette());
    });
}

TEST_F(HostCardsTest, BreakdownListsSevenStepsAndCountsTheRest) {
    std::string command = "for f in *.log; do gzip \"$f\"; done";
    for (int i = 0; i < 8; ++i)
        command += " && tool" + std::to_string(i) + " --flag " + std::to_string(i);
    HostCommandBreakdown breakdown(summaryOf(command), palette().accent, true, std::nullopt, std::nullopt,
                                   palette());
    layOut(breakdown);
    const auto steps = allNamed(breakdown, "stepText");
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps[0], "for f in *.log");
    EXPECT_EQ(steps[1], "gzip $f");
    EXPECT_EQ(steps[2], "tool0 --flag 0");
    EXPECT_EQ(textNamed(breakdown, "moreSteps"), "+3 more steps");
    EXPECT_EQ(breakdown.findChild<QWidget*>("riskBanner"), nullptr);

    savePictures("breakdown-steps", [&] {
        return std::make_unique<HostCommandBreakdown>(summaryOf(command + " && sudo rm -rf /tmp/x"),
                                                      palette().accent, true, std::nullopt, std::nullopt,
                                                      palette());
    });
}

// ---------------------------------------------------------------------------------------------
// Approval card

HostCards::ExecCardInput approvalInput(std::optional<HostExecReasonAudit> audit) {
    return {.command = "xcodebuild -scheme App -configuration Release build",
            .toolName = "mcp__morvane__host_exec",
            .reason = "Builds the macOS app, which only compiles with Xcode on the host.",
            .reasonAudit = std::move(audit)};
}

TEST_F(HostCardsTest, ApprovalCardWhileTheAuditRuns) {
    HostExecCard card(approvalInput(std::nullopt), palette());
    layOut(card);
    EXPECT_EQ(textNamed(card, "title"), "Run on host machine");
    EXPECT_EQ(textNamed(card, "gateChip"), "host_exec");
    EXPECT_EQ(card.findChild<QWidget*>("gateChip")->toolTip(), "mcp__morvane__host_exec");
    EXPECT_EQ(textNamed(card, "purpose"), "Build the Xcode project (scheme App)");
    EXPECT_TRUE(shown(card, "exactCommandCaption"));
    EXPECT_EQ(textNamed(card, "command"), "xcodebuild -scheme App -configuration Release build");
    EXPECT_EQ(textNamed(card, "badgeText"), "Checking…");
    EXPECT_TRUE(shown(card, "BusySpinner"));
    EXPECT_EQ(card.findChild<QWidget*>("rationale"), nullptr);
    EXPECT_EQ(card.findChild<TintedBox*>("reasonBox")->colour(),
              TextColours::resolved(palette().attention)); // the card colour until an audit arrives

    savePictures("approval-checking",
                 [] { return std::make_unique<HostExecCard>(approvalInput(std::nullopt), palette()); });
}

TEST_F(HostCardsTest, ApprovalCardShowsEachTrustValue) {
    struct Case {
        Trust trust;
        const char* name;
        QString badge;
        bool rationaleLine;
    };
    for (const Case& c :
         std::vector<Case>{{Trust::consistent, "consistent", "Reason matches command", false},
                           {Trust::partial, "partial", "Partly supported", true},
                           {Trust::contradictory, "contradictory", "Doesn't match command", true},
                           {Trust::unclear, "unclear", "Couldn't verify", true},
                           {Trust::notChecked, "notChecked", "Not verified", false}}) {
        const HostExecReasonAudit audit{c.trust, std::string("The model's view: ") + c.name + "."};
        HostExecCard card(approvalInput(audit), palette());
        layOut(card);
        EXPECT_EQ(textNamed(card, "badgeText"), c.badge) << c.name;
        EXPECT_EQ(card.findChild<QWidget*>("trustBadge")->toolTip(), QString::fromStdString(audit.rationale));
        EXPECT_EQ(card.findChild<QWidget*>("BusySpinner"), nullptr);
        EXPECT_EQ(card.findChild<QWidget*>("rationale") != nullptr, c.rationaleLine) << c.name;
        EXPECT_EQ(card.findChild<TintedBox*>("reasonBox")->colour(),
                  HostExecCard::trustColour(HostCards::trustStyle(c.trust).colour));
        savePictures(std::string("approval-") + c.name,
                     [&] { return std::make_unique<HostExecCard>(approvalInput(audit), palette()); });
    }
}

TEST_F(HostCardsTest, ApprovalCardWithoutReasonOrCommand) {
    HostCards::ExecCardInput input = approvalInput(std::nullopt);
    input.reason.reset();
    HostExecCard noReason(input, palette());
    EXPECT_EQ(noReason.findChild<QWidget*>("reasonSection"), nullptr);

    HostExecCard blank({.command = "", .toolName = "mcp__morvane__host_exec"}, palette());
    layOut(blank);
    EXPECT_EQ(blank.findChild<QWidget*>("hostCommandBreakdown"), nullptr);
    EXPECT_EQ(blank.findChild<QWidget*>("exactCommandCaption"), nullptr);
    EXPECT_TRUE(shown(blank, "commandBlock"));
    EXPECT_EQ(textNamed(blank, "title"), "Run on host machine");
    savePictures("approval-blank", [] {
        return std::make_unique<HostExecCard>(
            HostCards::ExecCardInput{.command = "", .toolName = "mcp__morvane__host_exec"}, palette());
    });
}

TEST_F(HostCardsTest, ApprovalCommandBlockIsAsTallAsItsTextUpToTheCap) {
    HostExecCard short_({.command = "swift build", .toolName = "host_exec"}, palette());
    layOut(short_);
    EXPECT_GT(short_.contentHeight(), 0);
    EXPECT_LT(short_.commandBlockHeight(), 80);
    EXPECT_EQ(short_.commandBlockHeight(), int(short_.contentHeight()));

    std::string longCommand;
    for (int i = 0; i < 40; ++i)
        longCommand += "echo line " + std::to_string(i) + "\n";
    HostExecCard tall({.command = longCommand, .toolName = "host_exec"}, palette());
    layOut(tall);
    EXPECT_GT(tall.contentHeight(), 220);
    EXPECT_EQ(tall.commandBlockHeight(), 220);
    savePictures("approval-long-command", [&] {
        return std::make_unique<HostExecCard>(
            HostCards::ExecCardInput{.command = longCommand, .toolName = "host_exec"}, palette());
    });
}

TEST_F(HostCardsTest, ApprovalCardFromAHostExecInputShowsNoSecret) {
    const HostCommandSummary::Environment process = {
        {"HOME", "/home/tester"}, {"ANTHROPIC_API_KEY", "sk-ant-fake-key"}, {"PATH", "/usr/bin"}};
    const JSONValue input = JSONValue::parse(
        R"({"command":"echo $HOME $ANTHROPIC_API_KEY","cwd":"/work/wt","reason":"Shows where the host keeps things."})");
    const auto card = HostCards::approvalCard(
        "mcp__morvane__host_exec", input,
        HostCommandSummary::hostDisplayEnvironment(HostCards::inputWorkingDirectory(input), process));
    ASSERT_TRUE(std::holds_alternative<HostCards::ExecCardInput>(card));
    HostExecCard view(std::get<HostCards::ExecCardInput>(card), palette());
    layOut(view);
    EXPECT_EQ(textNamed(view, "command"), "echo /home/tester $ANTHROPIC_API_KEY");
    EXPECT_FALSE(everything(view).contains("sk-ant-fake-key"));
}

// ---------------------------------------------------------------------------------------------
// Tool card

HostExecToolCard::Input toolInput(std::string command, std::optional<std::string> output, bool finished) {
    return {.command = std::move(command), .output = std::move(output), .finished = finished};
}

TEST_F(HostCardsTest, ToolCardOpensByItsHeaderWhenItHasSomethingToShow) {
    HostExecToolCard card(toolInput("cd /work/wt && make app -j8", "built app\n", true), palette());
    layOut(card);
    EXPECT_EQ(textNamed(card, "hostTag"), "HOST");
    EXPECT_EQ(textNamed(card, "purpose"), "Run the make target app"); // the ticks draw as code, not as text
    EXPECT_TRUE(shown(card, "chevron"));
    EXPECT_FALSE(shown(card, "breakdownPart"));
    EXPECT_FALSE(shown(card, "outputPart"));
    EXPECT_FALSE(shown(card, "BusySpinner"));
    EXPECT_EQ(card.findChild<ElidedText*>("commandLine")->maxLines(), 1);

    QSignalSpy spy(&card, &HostExecToolCard::expandedChanged);
    QTest::mouseClick(card.findChild<QWidget*>("header"), Qt::LeftButton);
    EXPECT_TRUE(card.isExpanded());
    EXPECT_EQ(spy.count(), 1);
    layOut(card);
    EXPECT_TRUE(shown(card, "breakdownPart"));
    EXPECT_TRUE(shown(card, "outputPart"));
    EXPECT_EQ(textNamed(card, "output"), "built app\n");
    EXPECT_EQ(card.findChild<ElidedText*>("commandLine")->maxLines(), 6);
    // The breakdown comes first, each part under its own divider.
    EXPECT_LT(card.findChild<QWidget*>("breakdownPart")->y(), card.findChild<QWidget*>("outputPart")->y());
    EXPECT_EQ(card.findChild<QWidget*>("breakdownPart")->findChildren<QWidget*>("divider").size(), 1u);
    EXPECT_EQ(card.findChild<QWidget*>("breakdownPart")->findChild<QWidget*>("purposeRow"), nullptr);

    QTest::mouseClick(card.findChild<QWidget*>("header"), Qt::LeftButton);
    EXPECT_FALSE(card.isExpanded());

    savePictures("tool-closed", [] {
        return std::make_unique<HostExecToolCard>(
            toolInput("cd /work/wt && make app -j8", "built app\n", true), palette());
    });
    savePictures("tool-open", [] {
        auto view = std::make_unique<HostExecToolCard>(
            toolInput("cd /work/wt && make app -j8", "make: Entering directory '/work/wt'\nbuilt app\n",
                      true),
            palette());
        view->setExpanded(true);
        return view;
    });
}

TEST_F(HostCardsTest, ToolCardWithNothingToShowIgnoresClicks) {
    HostExecToolCard card(toolInput("swift build", "", true), palette());
    layOut(card);
    EXPECT_FALSE(card.canExpand());
    EXPECT_EQ(card.findChild<QWidget*>("chevron"), nullptr);
    QTest::mouseClick(card.findChild<QWidget*>("header"), Qt::LeftButton);
    EXPECT_FALSE(card.isExpanded());
    EXPECT_EQ(card.findChild<QWidget*>("outputPart"), nullptr);

    HostExecToolCard blank(toolInput("  ", std::nullopt, true), palette());
    EXPECT_EQ(textNamed(blank, "purpose"), "Host");
}

TEST_F(HostCardsTest, RunningToolCardSkipsOnce) {
    int skips = 0;
    HostExecToolCard::Input input = toolInput("xcodebuild test", std::nullopt, false);
    input.onSkip = [&] { ++skips; };
    HostExecToolCard card(input, palette());
    layOut(card);
    EXPECT_TRUE(shown(card, "BusySpinner"));
    auto* skip = card.findChild<QToolButton*>("skipButton");
    ASSERT_NE(skip, nullptr);
    savePictures("tool-running", [&] { return std::make_unique<HostExecToolCard>(input, palette()); });
    QTest::mouseClick(skip, Qt::LeftButton);
    QTest::mouseClick(skip, Qt::LeftButton);
    EXPECT_EQ(skips, 1);
    EXPECT_EQ(skip->text(), "Skipping…");
    EXPECT_FALSE(skip->isEnabled());

    HostExecToolCard noSkip(toolInput("xcodebuild test", std::nullopt, false), palette());
    EXPECT_TRUE(noSkip.findChild<QWidget*>("BusySpinner") != nullptr);
    EXPECT_EQ(noSkip.findChild<QWidget*>("skipButton"), nullptr);

    input.finished = true;
    HostExecToolCard finished(input, palette());
    EXPECT_EQ(finished.findChild<QWidget*>("BusySpinner"), nullptr);
    EXPECT_EQ(finished.findChild<QWidget*>("skipButton"), nullptr);
}

TEST_F(HostCardsTest, ToolCardErrorOutputAndTruncationNote) {
    HostExecToolCard::Input input = toolInput("swift build", "error: no such module 'AppKit'", true);
    input.isError = true;
    auto* note = new QLabel("Long output — 12 kB more not rendered");
    note->setObjectName("truncatedNote");
    HostExecToolCard card(input, palette(), note);
    card.setExpanded(true);
    layOut(card);
    EXPECT_TRUE(shown(card, "outputPart"));
    EXPECT_TRUE(shown(card, "truncatedNote"));
    EXPECT_TRUE(card.findChild<QWidget*>("exclamationmark.triangle.fill") != nullptr);
    savePictures("tool-error", [&] {
        auto view = std::make_unique<HostExecToolCard>(input, palette());
        view->setExpanded(true);
        return view;
    });
}

TEST_F(HostCardsTest, ToolCardCommandLineIsCutInTheMiddle) {
    std::string command = "rsync -av ";
    for (int i = 0; i < 30; ++i)
        command += "/very/long/path/segment" + std::to_string(i) + " ";
    command += "END";
    HostExecToolCard card(toolInput(command, "ok", true), palette());
    layOut(card, 420);
    auto* line = card.findChild<ElidedText*>("commandLine");
    const QString closed = line->shownText();
    EXPECT_TRUE(closed.startsWith("rsync -av"));
    EXPECT_TRUE(closed.endsWith("END"));
    EXPECT_TRUE(closed.contains(QChar(0x2026)));
    card.setExpanded(true);
    layOut(card, 420);
    const QString open = line->shownText();
    EXPECT_GT(open.size(), closed.size());
    EXPECT_TRUE(open.contains(QChar(0x2026))); // still cut: six lines are not enough
    EXPECT_EQ(line->fullText(), QString::fromStdString(command));
}

TEST_F(HostCardsTest, ToolCardFromTheAppsOwnEnvironmentShowsNoSecret) {
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-process-fake", 1);
    const JSONValue input = JSONValue::parse(R"({"command":"echo $HOME $ANTHROPIC_API_KEY $PWD"})");
    const auto command =
        HostCards::toolCardCommand(HostCards::qualifiedHostExecToolName, input, std::string("/work/wt"),
                                   HostCommandSummary::processEnvironment());
    ::unsetenv("ANTHROPIC_API_KEY");
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(command->ends_with(" $ANTHROPIC_API_KEY /work/wt")) << *command;
    HostExecToolCard card(toolInput(*command, "/home/x sk-free-output /work/wt", true), palette());
    card.setExpanded(true);
    layOut(card);
    EXPECT_FALSE(everything(card).contains("sk-ant-process-fake"));
}

// ---------------------------------------------------------------------------------------------
// Conflict card

HostCards::ConflictInfo conflictFixture() {
    const JSONValue input =
        JSONValue::parse(R"({"command":"swift build -c release","host_command_conflict":{"with":[
        {"session":"keen-maple-otter","command":"swift build","reason":"Both build the same Swift package."},
        {"session":"keen-maple-otter","command":"swift test","reason":""},
        {"session":"quiet-river-wren","command":"","reason":"Shares the trunk's build directory."}]}})");
    return HostCards::conflictInfo(input).value();
}

TEST_F(HostCardsTest, ConflictCardListsEveryOtherCommand) {
    HostCommandConflictCard card(conflictFixture(), palette());
    layOut(card);
    EXPECT_EQ(textNamed(card, "title"), "Possible host-command conflict");
    EXPECT_EQ(textNamed(card, "wantsCaption"), "This session wants to run");
    EXPECT_EQ(allNamed(card, "session"),
              (std::vector<QString>{"keen-maple-otter", "keen-maple-otter", "quiet-river-wren"}));
    EXPECT_EQ(allNamed(card, "command"),
              (std::vector<QString>{"swift build -c release", "swift build", "swift test"}));
    EXPECT_EQ(allNamed(card, "reason"), (std::vector<QString>{"Both build the same Swift package.",
                                                              "Shares the trunk's build directory."}));
    EXPECT_TRUE(textNamed(card, "explanation").startsWith("Running both on the host at once can collide"));

    HostCommandConflictCard empty({.command = "", .others = {{"a", "", ""}}}, palette());
    EXPECT_EQ(textNamed(empty, "wantsCaption"), "This session wants to run");
    EXPECT_EQ(allNamed(empty, "command"), (std::vector<QString>{""})); // the empty block of this chat only
    EXPECT_TRUE(allNamed(empty, "reason").empty());

    savePictures("conflict",
                 [] { return std::make_unique<HostCommandConflictCard>(conflictFixture(), palette()); });
}

} // namespace
} // namespace morvane
