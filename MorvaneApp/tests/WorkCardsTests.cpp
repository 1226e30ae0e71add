/*
 * Checks the cards that show an agent's work and the user's messages by binding content to a
 * widget, laying it out at a set width and reading back its texts, colours, heights and
 * visibility. The order is bind, settle, then measure, and a card that is bound or expanded again
 * is settled again before its geometry is read. Animations follow the fixture's clock, which the
 * tests advance by hand, and a static reduced-motion switch that the tests touching it leave
 * switched off. The picture tests hand a factory to a shared helper instead of asserting on a
 * card. The message tests with attachments work on a temporary folder that goes away at the end of
 * the test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QEnterEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMimeDatabase>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/AnsweredQuestionCardContent.h"
#include "MorvaneAppRules/CommandCardContent.h"
#include "MorvaneAppRules/PlanCardContent.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "WorkCards/AnsweredQuestionCard.h"
#include "WorkCards/CommandDisclosure.h"
#include "WorkCards/CommandStepsCard.h"
#include "WorkCards/ExitPlanModeCard.h"
#include "WorkCards/GitBlockCard.h"
#include "WorkCards/StepRow.h"
#include "WorkCards/UserMessageBubble.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The width cards are settled at unless a test passes another. Comparisons such as
// heightForWidth(workCardWidth) == height() hold for a card settled at this same width, so the two
// have to change together.
constexpr int workCardWidth = 520;

// Built on the first call and kept for the rest of the run, so the returned reference stays good
// and the cards are bound to one and the same palette.
const AppPalette& cardPalette() {
    static const AppPalette value = AppPalette::make(ColorVisionMode::standard, false);
    return value;
}

using WorkCards = testing::CardTest;

// Sizes and visibility are meaningful after this call and not straight after bind, so a test that
// reads height() or isVisible() goes through here first, and again once the content or the
// expansion has changed.
void settle(QWidget& widget, int width = workCardWidth) {
    testing::layOutAtWidth(widget, width);
}

// The reported height holds every visible part: nothing hangs out at the bottom, and no more
// than the card's bottom inset is left over.
void expectHeightFits(QWidget& widget, int slack) {
    // Takes the lowest edge among the visible descendants, at whatever depth, in the widget's own
    // coordinates. With a height of 100 and a slack of 10, a lowest edge from 90 to 100 passes;
    // 101 is cut off and 89 leaves too much empty. With no visible child the edge stays 0, so the
    // second check fails unless the height is within the slack.
    int bottom = 0;
    // The search is recursive, hence the mapping to the outer widget: a child's own position is
    // relative to its direct parent. Parts of no width are skipped because they draw nothing,
    // whatever height the layout gave them.
    for (QWidget* child : widget.findChildren<QWidget*>())
        if (child->isVisibleTo(&widget) && child->width() > 0)
            bottom = std::max(bottom, child->mapTo(&widget, QPoint(0, child->height())).y());
    EXPECT_LE(bottom, widget.height());
    EXPECT_GE(bottom, widget.height() - slack);
}

template <typename Make>
void saveWorkCardPictures(const std::string& name, Make make, int width = workCardWidth) {
    // A factory is passed on rather than a finished card, so building and binding happen inside
    // the helper. The prefix keeps these pictures together under one folder name.
    testing::saveCardPictures("WorkCards/" + name, make, width);
}

// What a markdown body says, block by block: headings without their marks, items with their
// bullets, a table's cells apart by tabs.
QStringList blockTexts(const MarkdownText& body) {
    // A block may hold several lines parted by newlines: the plan test finds a heading and its
    // eighty items in a single block. The index in the list is the block's place in the body.
    QStringList texts;
    for (int i = 0; i < body.blockCount(); ++i)
        texts << body.blockText(i);
    return texts;
}

// Every link target found under the body's text, probed on a fine grid.
std::set<QString> linksUnder(const MarkdownText& body) {
    // Positions are in the body's coordinates, so the body has to be laid out first; at height 0
    // nothing is probed and the set is empty. The step of 2 pixels is finer than a line of text,
    // and the set folds the many hits on one link into a single entry.
    std::set<QString> found;
    for (int y = 0; y < body.height(); y += 2)
        for (int x = 0; x < body.width(); x += 2)
            if (QString link = body.linkAt(QPoint(x, y)); !link.isEmpty()) found.insert(link);
    return found;
}

bool isBold(const QWidget& widget) {
    // Counts from semibold upwards, so a label set in full bold passes as well.
    return widget.font().weight() >= QFont::DemiBold;
}

// ---------------------------------------------------------------------------------------------
// Command steps and the disclosure

ShellCommandSummary::Block threeSteps() {
    // The command has to be one the parser makes a block of, since the result is dereferenced
    // straight away. The tests rely on the order of the steps: row 0 is the staging, row 1 the
    // commit and row 2 the deletion.
    return *ShellCommandSummary::block("git add -A && git commit -m 'Ship it' && rm -rf dist");
}

TEST_F(WorkCards, CommandStepsStandOutWhenDestructiveWhateverTheTint) {
    // One round without a tint and one with the attention colour. The expected label colours are
    // the same in both, which shows that the tint does not reach the text of the steps.
    for (const auto& tint :
         {std::optional<ThemeColour>{}, std::optional<ThemeColour>{cardPalette().attention}}) {
        CommandStepsCard card;
        card.bind(threeSteps(), std::string("git add -A && git commit -m 'Ship it' && rm -rf dist"), tint,
                  cardPalette());
        settle(card);
        const auto rows = card.findChildren<StepRow*>();
        ASSERT_EQ(rows.size(), 3);
        EXPECT_FALSE(isBold(*rows[0]->label()));
        EXPECT_TRUE(isBold(*rows[2]->label())) << "the deletion is semibold";
        EXPECT_EQ(rows[2]->label()->palette().color(QPalette::WindowText), TextColours::primary());
        EXPECT_EQ(rows[0]->label()->palette().color(QPalette::WindowText), TextColours::secondary(card));
        ASSERT_NE(card.disclosure(), nullptr);
        EXPECT_TRUE(card.disclosure()->isVisible());
        // Ten pixels is the inset below the last part: a card with no content measures 20, top and
        // bottom inset together.
        expectHeightFits(card, 10);
    }
}

// A card asks for the height its rows take, its disclosure line included, so that a list or a
// bar that sizes it by its height for a width cuts nothing off.
TEST_F(WorkCards, ACommandStepsCardsHeightForWidthHoldsEveryRow) {
    // One step and three steps, each collapsed and expanded, make four layouts.
    for (const char* command : {"rm -rf dist", "git add -A && git commit -m 'Ship it' && rm -rf dist"}) {
        for (const bool expanded : {false, true}) {
            CommandStepsCard card;
            card.bind(*ShellCommandSummary::block(command), std::string(command), std::nullopt,
                      cardPalette());
            ASSERT_NE(card.disclosure(), nullptr) << command;
            // Expanded before the card is settled, so that the layout already counts the revealed
            // command. Settled first, the height read below would be that of the collapsed card.
            card.disclosure()->setExpanded(expanded);
            settle(card);
            EXPECT_EQ(card.heightForWidth(workCardWidth), card.height())
                << command << " expanded " << expanded;
            expectHeightFits(card, 10);
        }
    }
}

TEST_F(WorkCards, ACommandStepsCardWithoutARawCommandHasNoDisclosure) {
    // A missing command and an empty one are to behave alike, so both go through the same checks.
    for (const auto& raw : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        CommandStepsCard card;
        card.bind(threeSteps(), raw, std::nullopt, cardPalette());
        settle(card);
        EXPECT_EQ(card.disclosure(), nullptr);
        // A null disclosure() does not prove that no such widget exists below the card; one may be
        // there unused. The search through the children makes sure that such a one is hidden.
        for (auto* disclosure : card.findChildren<CommandDisclosure*>())
            EXPECT_FALSE(disclosure->isVisible());
    }
    CommandStepsCard empty;
    empty.bind({}, std::nullopt, std::nullopt, cardPalette());
    settle(empty);
    EXPECT_EQ(empty.height(), 20) << "only the insets of the chrome";

    CommandStepsCard onlyCommand;
    // The opposite case: no steps, but a raw command. The disclosure depends on the command and
    // not on there being steps to list.
    onlyCommand.bind({}, std::string("make"), std::nullopt, cardPalette());
    settle(onlyCommand);
    ASSERT_NE(onlyCommand.disclosure(), nullptr);
    EXPECT_TRUE(onlyCommand.disclosure()->isVisible());
}

TEST_F(WorkCards, TheDisclosureRevealsTheWholeCommandAndTurnsItsChevron) {
    // The switch is static and not part of a card, so it is set explicitly here: with motion
    // reduced, the angles between 0 and 90 checked below would not occur.
    AnimationTimer::setReducesMotion(false);
    // Ends in 600 letters without a space, far wider than the card, so the text can be shown in
    // full only if it also breaks inside a word.
    const std::string longCommand =
        "for f in $(seq 1 200); do echo \"$f\"; done | sort -n | " + std::string(600, 'x');
    CommandStepsCard first, second;
    first.bind(threeSteps(), longCommand, std::nullopt, cardPalette());
    second.bind(threeSteps(), longCommand, std::nullopt, cardPalette());
    settle(second);
    second.hide(); // offscreen windows all sit at one place: the click must find the first
    settle(first);
    CommandDisclosure& disclosure = *first.disclosure();
    // Taken before the click, as the measure that the expanded height is compared with further
    // down.
    const int collapsedHeight = first.heightForWidth(workCardWidth);
    EXPECT_EQ(disclosure.toggleTitle(), "Show command");
    EXPECT_FALSE(disclosure.commandLabel()->isVisibleTo(&first));

    // A click on the row, away from the text, toggles it.
    EXPECT_EQ(disclosure.toggleRow()->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(disclosure.toggleRow(), Qt::LeftButton, {},
                      QPoint(disclosure.toggleRow()->width() - 5, 5));
    EXPECT_TRUE(disclosure.isExpanded());
    EXPECT_EQ(disclosure.toggleTitle(), "Hide command");
    EXPECT_EQ(disclosure.commandLabel()->text().toStdString(), longCommand);
    // QFont tells what was asked for and QFontInfo what the platform matched; either one being
    // fixed-pitch is enough, so the check does not hang on the fonts installed.
    EXPECT_TRUE(disclosure.commandLabel()->font().fixedPitch() ||
                QFontInfo(disclosure.commandLabel()->font()).fixedPitch());
    EXPECT_LT(disclosure.chevronAngle(), 90) << "the chevron turns over time";
    // The click leaves the chevron short of 90 because the clock has not moved. After 75 ms it is
    // strictly between the ends, and after 175 ms in total it is exactly at 90, so the turn has to
    // last longer than 75 ms and no longer than 175 ms.
    clock.advance(75ms);
    EXPECT_GT(disclosure.chevronAngle(), 0);
    EXPECT_LT(disclosure.chevronAngle(), 90);
    clock.advance(100ms);
    EXPECT_EQ(disclosure.chevronAngle(), 90);
    // The toggle changed what the card holds, so it is laid out again before its parts are
    // compared with its height.
    settle(first);
    EXPECT_GT(first.heightForWidth(workCardWidth), collapsedHeight + 40) << "the long command wraps in full";
    expectHeightFits(first, 10);
    EXPECT_FALSE(second.disclosure()->isExpanded()) << "each card has its own state";

    // Rebinding the same command keeps the state; another command starts collapsed.
    first.bind(threeSteps(), longCommand, std::nullopt, cardPalette());
    EXPECT_TRUE(first.disclosure()->isExpanded());
    first.bind(threeSteps(), std::string("ls"), std::nullopt, cardPalette());
    EXPECT_FALSE(first.disclosure()->isExpanded());

    // From here on the clock is not advanced, so the angle can be right only if the toggle sets it
    // at once. The card was left collapsed by the rebinding above, hence 90 first and then 0.
    AnimationTimer::setReducesMotion(true);
    first.disclosure()->toggle();
    EXPECT_EQ(first.disclosure()->chevronAngle(), 90) << "no motion: the chevron is turned at once";
    first.disclosure()->toggle();
    EXPECT_EQ(first.disclosure()->chevronAngle(), 0);
    // The switch outlives this test's cards; left on, it would take the intermediate steps away
    // from later animation checks.
    AnimationTimer::setReducesMotion(false);
}

TEST_F(WorkCards, CommandStepsPictures) {
    const std::string raw = "git add -A && git commit -m 'Ship it' && rm -rf dist";
    saveWorkCardPictures("command-steps", [&] {
        auto card = std::make_unique<CommandStepsCard>();
        card->bind(threeSteps(), raw, std::nullopt, cardPalette());
        return card;
    });
    saveWorkCardPictures("command-steps-attention-expanded", [&] {
        auto card = std::make_unique<CommandStepsCard>();
        card->bind(threeSteps(), raw, cardPalette().attention, cardPalette());
        // The factory does not advance the clock, so an animated expansion would be drawn with the
        // chevron still turning. Reduced motion has to be on while setExpanded runs, and goes off
        // again right after it.
        AnimationTimer::setReducesMotion(true);
        card->disclosure()->setExpanded(true);
        AnimationTimer::setReducesMotion(false);
        return card;
    });
}

// ---------------------------------------------------------------------------------------------
// Git block

TEST_F(WorkCards, AGitCommitCallShowsSubjectBodyStepsAndTheFirstLinesOfItsOutput) {
    // Twenty lines, of which the card is expected to show three. The third ends in an ellipsis as
    // the sign that more follows.
    std::string output;
    for (int i = 1; i <= 20; ++i)
        output += " create mode 100644 src/file" + std::to_string(i) + ".cpp\n";
    // The blank line inside the message separates the subject from the body. The body's dash must
    // come out as a bullet, which shows that it is drawn as markdown.
    const std::string line = "git add -A && git commit -m \"Subject\n\n- body\"";
    const ToolCall call{"t1", "Bash", JSONValue::object({{"command", line}})};
    const ToolResult result{"t1", JSONValue(output), false};
    const auto forCall = GitBlockContent::forToolCall(call, &result, output);
    ASSERT_TRUE(forCall);

    GitBlockCard card;
    card.bind(forCall->block, forCall->rawCommand, forCall->output, std::nullopt, cardPalette());
    settle(card);
    EXPECT_EQ(card.captionLabel()->text(), "Commit");
    EXPECT_EQ(card.subjectLabel()->text(), "Subject");
    ASSERT_TRUE(card.body()->isVisible());
    EXPECT_EQ(blockTexts(*card.body()), QStringList{QStringLiteral("\u2022  body")})
        << "an item, not raw text";
    EXPECT_TRUE(card.stepList()->isVisible());
    EXPECT_EQ(card.stepRows().size(), 2u);
    ASSERT_TRUE(card.outputRow()->isVisible());
    const QStringList shown = card.outputLabel()->text().split('\n');
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0], " create mode 100644 src/file1.cpp");
    EXPECT_TRUE(shown[2].endsWith(QStringLiteral("…"))) << shown[2].toStdString();
    ASSERT_NE(card.disclosure(), nullptr);
    EXPECT_FALSE(card.disclosure()->isExpanded());
    expectHeightFits(card, 10);
}

TEST_F(WorkCards, GitSectionsShowOnlyWhatTheBlockHolds) {
    using Block = GitCommandSummary::Block;
    {
        GitBlockCard card; // an amend with no subject, one step, nothing else
        // The output here is an empty string, while the next card gets none at all; the output row
        // is hidden in both cases. An empty subject and an empty body hide their parts, yet the
        // caption stays because a commit is there.
        card.bind(Block{{{0, "Amend commit", "checkmark.seal"}}, Block::Commit{"", "", true}}, std::nullopt,
                  std::string(), std::nullopt, cardPalette());
        settle(card);
        EXPECT_EQ(card.captionLabel()->text(), "Amend commit");
        EXPECT_FALSE(card.subjectLabel()->isVisible());
        EXPECT_FALSE(card.body()->isVisible());
        EXPECT_FALSE(card.stepList()->isVisible()) << "a single step is never listed";
        EXPECT_FALSE(card.outputRow()->isVisible());
        EXPECT_EQ(card.disclosure(), nullptr);
    }
    {
        GitBlockCard card; // no commit, one step, no output, no command: the chrome alone
        card.bind(Block{{{0, "Push", "arrow.up.circle"}}, std::nullopt}, std::nullopt, std::nullopt,
                  std::nullopt, cardPalette());
        settle(card);
        EXPECT_FALSE(card.commitSection()->isVisible());
        // The same 20 pixels as an empty command card: hidden sections leave no spacing behind.
        EXPECT_EQ(card.height(), 20);
    }
    {
        GitBlockCard card; // a step label too long for the card loses its middle
        const std::string label = "Push to origin/" + std::string(200, 'b') + "-the-end";
        card.bind(Block{{{0, "Stage", "plus.circle"}, {1, label, "arrow.up.circle"}}, std::nullopt},
                  std::nullopt, std::nullopt, std::nullopt, cardPalette());
        settle(card, 320);
        const auto rows = card.stepRows();
        ASSERT_EQ(rows.size(), 2u);
        // The cast relies on the step row using an eliding label. It is needed because text()
        // would not tell what is drawn, whereas shownText() gives the shortened form.
        const auto* elided = static_cast<ElidedLineLabel*>(rows[1]->label());
        const QString shown = elided->shownText();
        EXPECT_TRUE(shown.startsWith("Push to")) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith("-the-end")) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("…")));
        // Both rows are asked at the same width. The first label is short, so equal heights mean
        // that the long one did not wrap.
        EXPECT_EQ(rows[1]->heightForWidth(300), rows[0]->heightForWidth(300)) << "one line";
    }
}

TEST_F(WorkCards, GitPictures) {
    std::string output;
    for (int i = 1; i <= 20; ++i)
        output += "[main 1a2b3c4] line " + std::to_string(i) + "\n";
    const auto block = GitCommandSummary::block("git add -A && git commit -m \"Render the plan card\n\n"
                                                "- the body is **markdown** now, with `code`\n- tests\n\n| "
                                                "file | lines |\n|---|---|\n| a.cpp | 12 |\"");
    // The factory below dereferences the block, so a command that did not parse has to end the
    // test here.
    ASSERT_TRUE(block);
    saveWorkCardPictures("git-commit", [&] {
        auto card = std::make_unique<GitBlockCard>();
        // The block, the raw command and the output are bound separately, which is why the raw
        // command may be shorter than the text the block was parsed from.
        card->bind(*block, std::string("git add -A && git commit -m \"Render the plan card\""), output,
                   std::nullopt, cardPalette());
        return card;
    });
    saveWorkCardPictures("git-amend-attention", [&] {
        auto card = std::make_unique<GitBlockCard>();
        card->bind(*GitCommandSummary::block("git commit --amend --no-edit"),
                   std::string("git commit --amend --no-edit"), std::nullopt, cardPalette().attention,
                   cardPalette());
        return card;
    });
}

// ---------------------------------------------------------------------------------------------
// Plan

TEST_F(WorkCards, APlanShowsInFullUnderItsHeader) {
    // The blank lines before the heading and after the last item are there on purpose: the block
    // text checked below must start with the heading and end with item 80.
    std::string longPlan = "\n\n# Plan\n";
    for (int i = 1; i <= 80; ++i)
        longPlan += std::to_string(i) + ". Step number " + std::to_string(i) + "\n";
    longPlan += "\n\n";
    const auto plan = PlanCard::forToolCall(
        "ExitPlanMode", JSONValue::object({{"plan", longPlan}, {"planFilePath", "/tmp/x.md"}}));
    ASSERT_TRUE(plan);
    ExitPlanModeCard card;
    card.bind(*plan, cardPalette());
    settle(card);
    EXPECT_EQ(card.titleLabel()->text(), "Plan");
    const QStringList blocks = blockTexts(*card.body());
    ASSERT_EQ(blocks.size(), 1);
    // The source numbers its items, but the block text gives them a bullet, so "1. Step number 1"
    // is expected as a bullet followed by "Step number 1".
    EXPECT_TRUE(blocks.front().startsWith(QStringLiteral("Plan\n\u2022  Step number 1\n")))
        << "a heading and items; blank lines at the edges draw nothing: "
        << blocks.front().left(40).toStdString();
    EXPECT_TRUE(blocks.front().endsWith("Step number 80"));
    // Eighty items need at least eighty lines of text, so a card that stopped growing at some
    // limit or scrolled inside would fall below this bound.
    EXPECT_GT(card.height(), 80 * card.fontMetrics().height()) << "no height limit of its own";
    expectHeightFits(card, 10);
    for (const QLabel* label : card.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("/tmp/x.md")) << "the saved file is not shown";
}

TEST_F(WorkCards, OnlyAWebLinkInAPlanReachesTheOpener) {
    // It is not handed to the card: while it exists, the addresses that clicks open are collected
    // in its list. It therefore has to be created before the first click.
    testing::RecordingUrlOpener opener;
    const ExitPlanMode::Plan plan{"Steps:\n- Read [the guide](https://example.org/guide) first\n"
                                  "- Never [run this](javascript:alert(1)) at all\n",
                                  std::nullopt};
    ExitPlanModeCard card;
    card.bind(plan, cardPalette());
    settle(card);
    MarkdownText& body = *card.body();
    const QStringList blocks = blockTexts(body);
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_TRUE(blocks.front().contains("Never run this at all")) << blocks.front().toStdString();
    // The script link's words are still drawn, as checked above, but they carry no target. The
    // probe finds the web address and nothing else.
    EXPECT_EQ(linksUnder(body), std::set<QString>{QStringLiteral("https://example.org/guide")});

    // Clicks all over the text, the script link's words among them.
    for (int y = 2; y < body.height(); y += 4)
        for (int x = 2; x < body.width(); x += 8)
            QTest::mouseClick(&body, Qt::LeftButton, {}, QPoint(x, y));
    // Checked before the loop, which would pass without looking at anything if no click had opened
    // a link.
    ASSERT_FALSE(opener.opened.empty()) << "the web link opens";
    for (const QUrl& url : opener.opened)
        EXPECT_EQ(url, QUrl("https://example.org/guide")) << url.toString().toStdString();
}

TEST_F(WorkCards, ACommitBodyThatIsBadMarkdownStillDrawsInFull) {
    struct Case {
        const char* name;
        std::string body;
        QStringList blocks;
    };
    // The ragged table has 3 cells in its header, 2 in its rule, then rows of 1 and 4. The
    // expected text keeps those counts: nothing is padded and nothing dropped. A fence opened on
    // the last line still yields a block, an empty one.
    const std::vector<Case> cases{
        {"an unclosed fence runs to the end",
         "Notes:\n\n```sh\nmake test\nmake install",
         {"Notes:", "make test\nmake install"}},
        {"a ragged table keeps every cell it has",
         "| a | b | c |\n|---|---|\n| 1 |\n| 1 | 2 | 3 | 4 |",
         {"a\tb\tc\n1\n1\t2\t3\t4"}},
        {"a fence that only opens", "- item\n```", {"\u2022  item", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitBlockCard card;
        card.bind(GitCommandSummary::Block{{{0, "Commit", "checkmark.seal"}},
                                           GitCommandSummary::Block::Commit{"Subject", c.body, false}},
                  std::nullopt, std::nullopt, std::nullopt, cardPalette());
        settle(card);
        ASSERT_TRUE(card.body()->isVisible());
        EXPECT_EQ(blockTexts(*card.body()), c.blocks);
        EXPECT_GT(card.body()->height(), 0);
        // The body got as much height as it asks for at its own width, so its last lines are not
        // cut off by the card.
        EXPECT_EQ(card.body()->height(), card.body()->heightForWidth(card.body()->width()));
        expectHeightFits(card, 10);
    }
}

TEST_F(WorkCards, PlanPictures) {
    const ExitPlanMode::Plan plan{
        "# Plan\n1. Read the failing test\n2. Fix the parser\n\n```sh\nmake test\n```\n", std::nullopt};
    saveWorkCardPictures("plan", [&] {
        auto card = std::make_unique<ExitPlanModeCard>();
        card->bind(plan, cardPalette());
        return card;
    });
}

// ---------------------------------------------------------------------------------------------
// Answered question

AnsweredQuestionContent::Content twoAnswered() {
    // Three questions, two of them answered. Answers are looked up by the question's text, so the
    // keys below must match it letter for letter. The headers cover a given, an empty and a
    // missing one, and the last question has no options, so its answer is free text.
    const std::vector<AskUserQuestion::Question> questions{
        {"Scope", "Which parts should change?", true, {{"Parser", "The grammar"}, {"Views", "The rows"}}},
        {"", "Ship today?", false, {{"Yes", "Now"}, {"No", std::nullopt}}},
        {std::nullopt, "Anything else?", false, {}},
    };
    return AnsweredQuestionContent::content(questions, {{"Which parts should change?", {"Parser", "Views"}},
                                                        {"Anything else?", {"Keep it small"}}});
}

TEST_F(WorkCards, AnAnsweredQuestionCardReadsTopToBottom) {
    AnsweredQuestionCard card;
    card.bind(twoAnswered(), cardPalette());
    settle(card);
    // The header appears in capitals, and the empty and the missing header produce no line at all.
    // A chosen option is followed by its description, while the unanswered question shows a note
    // in place of its options.
    EXPECT_EQ(card.shownTexts(), (QStringList{"You answered", "SCOPE", "Which parts should change?", "Parser",
                                              "The grammar", "Views", "The rows", "Ship today?",
                                              "No answer recorded", "Anything else?", "Keep it small"}));
    expectHeightFits(card, 10);
}

TEST_F(WorkCards, AnsweredQuestionPictures) {
    saveWorkCardPictures("answered-question", [] {
        auto card = std::make_unique<AnsweredQuestionCard>();
        card->bind(twoAnswered(), cardPalette());
        return card;
    });
}

// ---------------------------------------------------------------------------------------------
// User message bubble

class WorkCardsScratchWorktree {
public:
    WorkCardsScratchWorktree() {
        // The random number keeps runs that share the temporary folder apart. Creating the
        // attachments folder creates the root above it too.
        root = fs::temp_directory_path() / ("bubble-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / ".morvane/attachments");
    }
    // The files vanish with this object, so it is declared before the bubbles that read them and
    // thus outlives them.
    ~WorkCardsScratchWorktree() { fs::remove_all(root); }
    std::string write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // when the path is returned. That path is relative to the root, the form in which a
        // message names its attachments.
        std::ofstream(root / ".morvane/attachments" / name, std::ios::binary) << bytes;
        return ".morvane/attachments/" + name;
    }
    std::string writeImage(const std::string& name, int width, int height) const {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(70, 130, 180));
        const auto path = root / ".morvane/attachments" / name;
        // A picture that could not be saved is reported here, where the cause is plain, and not
        // later as a preview that shows no image.
        EXPECT_TRUE(image.save(QString::fromStdString(path.native()), "PNG"));
        return ".morvane/attachments/" + name;
    }
    std::optional<std::string> rootPath() const { return root.native(); }
    fs::path root;
};

// The CRC-32 that PNG chunks carry, computed bit by bit. The register starts with all bits set and
// is inverted at the end.
std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and change the upper 24 bits of the register as well.
        crc ^= static_cast<unsigned char>(c);
        // Subtracting the lowest bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is mixed in when the bit shifted out is 1. A register of 2 becomes 1, and a
        // register of 1 becomes 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A well-formed PNG that claims 60000 × 60000 pixels: decoding it would take far more than Qt
// allows.
QByteArray hugePNG() {
    // A real small picture supplies valid chunks; afterwards its size and the header's checksum
    // are overwritten in place.
    QImage small(4, 4, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "PNG");
    // The header chunk follows the 8-byte signature: length, "IHDR", width, height, ...
    auto put32 = [&](int at, std::uint32_t value) {
        // PNG stores numbers with the highest byte first: 60000 is 0xEA60 and is written as 00 00
        // EA 60.
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((value >> (24 - 8 * i)) & 0xFF);
    };
    // The width sits at 8 + 4 + 4 = 16 and the height at 20. The checksum covers the chunk's type
    // and data, 4 + 13 = 17 bytes from offset 12, and is stored right behind them at 29. It has to
    // be computed last, over the new size, or the file would be refused as damaged and not for its
    // dimensions.
    put32(16, 60000);
    put32(20, 60000);
    put32(29, crc32(png.mid(12, 17)));
    return png;
}

TEST_F(WorkCards, LongMessagesCollapseToTwelveLinesUntilExpanded) {
    // Thirteen lines with twelve breaks and none at the end: one line more than the collapsed
    // bubble shows, so this is the smallest text that collapses by its line count.
    std::string twelveBreaks;
    for (int i = 1; i <= 13; ++i)
        twelveBreaks += "Line " + std::to_string(i) + (i < 13 ? "\n" : "");
    UserMessageBubble bubble;
    bubble.bind(twelveBreaks, {}, std::nullopt, {}, cardPalette());
    settle(bubble);
    ASSERT_TRUE(bubble.isLong());
    EXPECT_EQ(bubble.textLabel()->text().split('\n').size(), 12);
    EXPECT_TRUE(bubble.textLabel()->text().endsWith(QStringLiteral("…")));
    ASSERT_TRUE(bubble.expandToggle()->isVisible());
    EXPECT_EQ(bubble.expandToggle()->text(), "Show more");
    const int collapsed = bubble.height();

    QTest::mouseClick(bubble.expandToggle(), Qt::LeftButton);
    settle(bubble);
    EXPECT_TRUE(bubble.isExpanded());
    EXPECT_EQ(bubble.expandToggle()->text(), "Show less");
    EXPECT_EQ(bubble.textLabel()->text().toStdString(), twelveBreaks);
    EXPECT_GT(bubble.height(), collapsed);
    // No slack here: the lowest visible part must end exactly where the message does.
    expectHeightFits(bubble, 0);

    // Long by its length, but it fits in twelve lines at this width: nothing to expand.
    UserMessageBubble wideLong;
    wideLong.bind(std::string(701, 'a'), {}, std::nullopt, {}, cardPalette());
    settle(wideLong, 2000);
    // isLong() is true for this single unbroken line even where the text fits, so it alone does
    // not decide whether the toggle is shown; the layout has its say too.
    EXPECT_TRUE(wideLong.isLong());
    EXPECT_FALSE(wideLong.expandToggle()->isVisible());

    UserMessageBubble shortOne;
    shortOne.bind("Fix the tests, please.", {}, std::nullopt, {}, cardPalette());
    settle(shortOne);
    EXPECT_FALSE(shortOne.isLong());
    EXPECT_FALSE(shortOne.expandToggle()->isVisible());
    EXPECT_EQ(shortOne.collapsedHeight(), 0) << "an ordinary message is measured once";
    EXPECT_LE(shortOne.bubble()->width(), workCardWidth - 40);
    // QRect::right() is left + width - 1, so a bubble that touches the edge of a 520 wide message
    // reports 519.
    EXPECT_EQ(shortOne.bubble()->geometry().right(), workCardWidth - 1) << "at the trailing edge";
}

TEST_F(WorkCards, TheRevertButtonExistsOnlyWithAnActionAndShowsOnHover) {
    AnimationTimer::setReducesMotion(false);
    UserMessageBubble without;
    without.bind("Hello", {}, std::nullopt, {}, cardPalette());
    settle(without);
    EXPECT_EQ(without.revertButton(), nullptr);
    EXPECT_TRUE(without.findChildren<QToolButton*>().size() == 1) << "only the hidden expand toggle";
    // Hidden for the same reason as the second command card earlier: offscreen windows share one
    // place, and the click below must reach the other message.
    without.hide();

    int reverted = 0;
    UserMessageBubble with;
    with.bind(
        "Hello", {}, std::nullopt, [&] { ++reverted; }, cardPalette());
    settle(with);
    ASSERT_NE(with.revertButton(), nullptr);
    EXPECT_TRUE(with.revertButton()->isVisible()) << "laid out, but transparent";
    EXPECT_EQ(with.revertOpacity(), 0);
    EXPECT_TRUE(
        with.revertButton()->toolTip().startsWith("Revert to here: delete this and all later messages"));

    // The event is sent straight to the widget, since no real pointer moves in the test. The fade
    // is under way at 60 ms and complete at 160 ms.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&with, &enter);
    EXPECT_TRUE(with.isHovering());
    clock.advance(60ms);
    EXPECT_GT(with.revertOpacity(), 0);
    EXPECT_LT(with.revertOpacity(), 1);
    clock.advance(100ms);
    EXPECT_EQ(with.revertOpacity(), 1);
    QTest::mouseClick(with.revertButton(), Qt::LeftButton);
    EXPECT_EQ(reverted, 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&with, &leave);
    // More than the 160 ms within which the button faded in, so the fade-out is over when the
    // opacity is read.
    clock.advance(200ms);
    EXPECT_EQ(with.revertOpacity(), 0);
    // The transparent button keeps its place in the layout, so the message asks for the same
    // height whether or not the pointer is over it.
    EXPECT_EQ(with.heightForWidth(workCardWidth), with.height());
}

TEST_F(WorkCards, AttachmentsOpenOnlyFromTheAttachmentFolderAndNeverRunAnything) {
    WorkCardsScratchWorktree worktree;
    testing::RecordingUrlOpener opener;
    const auto notes = worktree.write("0a1b2c3d-notes.txt", "plain notes");
    const auto script = worktree.write("0a1b2c3d-run.sh", "echo hi");
    const auto desktop = worktree.write("0a1b2c3d-app.desktop", "[Desktop Entry]\nExec=true\n");
    // The literal is split because a hexadecimal escape takes in as many hex digits as follow:
    // joined together, the E of "ELF" would become part of the number.
    const auto program = worktree.write("0a1b2c3d-tool", "\x7f"
                                                         "ELF");
    // The executable bit sets this file apart from the plain notes, which are the one attachment
    // expected to open.
    fs::permissions(worktree.root / ".morvane/attachments/0a1b2c3d-tool", fs::perms::owner_exec,
                    fs::perm_options::add);
    // The file exists, and the fifth path resolves to it. That path is therefore turned down for
    // where it leads, not because there is nothing there.
    std::ofstream(worktree.root / "outside.txt") << "not an attachment";
    const std::vector<std::string> paths{
        notes, script, desktop, program, ".morvane/attachments/../../outside.txt", "../outside.txt"};

    UserMessageBubble bubble;
    bubble.bind("", paths, worktree.rootPath(), {}, cardPalette());
    settle(bubble);
    EXPECT_FALSE(bubble.bubble()->isVisible()) << "only files were sent";
    const auto previews = bubble.previews();
    ASSERT_EQ(previews.size(), paths.size());

    EXPECT_TRUE(previews[0]->url().isLocalFile());
    EXPECT_EQ(previews[0]->toolTip(), "Open notes.txt");
    EXPECT_EQ(previews[0]->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(previews[0], Qt::LeftButton);
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0].scheme(), "file");
    // The opened path is compared with the canonical one, as the temporary folder may itself be
    // reached through a symbolic link.
    EXPECT_EQ(fs::path(opener.opened[0].toLocalFile().toStdString()),
              fs::canonical(worktree.root / ".morvane/attachments/0a1b2c3d-notes.txt"));

    // The script, the desktop entry and the program lie in the right folder and are still not
    // openable. They and the two outside paths get a plain name as tooltip, an ordinary cursor and
    // no address, and clicking them leaves the count at 1.
    for (std::size_t i = 1; i < previews.size(); ++i) {
        EXPECT_TRUE(previews[i]->url().isEmpty()) << paths[i];
        EXPECT_EQ(previews[i]->toolTip(), previews[i]->displayName()) << paths[i];
        EXPECT_EQ(previews[i]->cursor().shape(), Qt::ArrowCursor) << paths[i];
        QTest::mouseClick(previews[i], Qt::LeftButton);
    }
    EXPECT_EQ(opener.opened.size(), 1u) << "nothing else was opened";
    EXPECT_FALSE(previews[4]->fileExists()) << "a path out of the folder is no file of the message";
}

TEST_F(WorkCards, ImagesShowScaledDownAndAnythingThatDoesNotDecodeIsAFileCard) {
    WorkCardsScratchWorktree worktree;
    // 520 × 100 is expected at 260 × 50, halved on both sides so that the proportions stay, while
    // the 100 × 100 picture keeps its size and is not enlarged.
    const auto wide = worktree.writeImage("0a1b2c3d-wide.png", 520, 100);
    const auto square = worktree.writeImage("0a1b2c3d-square.png", 100, 100);
    const auto broken = worktree.write("0a1b2c3d-broken.png", "not a png at all");
    std::ofstream(worktree.root / ".morvane/attachments/0a1b2c3d-huge.png", std::ios::binary)
        << hugePNG().toStdString();
    const auto huge = std::string(".morvane/attachments/0a1b2c3d-huge.png");
    const auto bare = worktree.write("0a1b2c3d-Makefile", "all:");
    const auto odd = worktree.write("0a1b2c3d-data.qzx9", "?");

    UserMessageBubble bubble;
    bubble.bind("Here are the files", {wide, square, broken, huge, bare, odd}, worktree.rootPath(), {},
                cardPalette());
    settle(bubble);
    const auto previews = bubble.previews();
    ASSERT_EQ(previews.size(), 6u);
    EXPECT_TRUE(previews[0]->showsImage());
    EXPECT_EQ(previews[0]->shownImageSize(), QSize(260, 50));
    EXPECT_EQ(previews[1]->shownImageSize(), QSize(100, 100));
    // One of these holds no picture data and the other claims far too many pixels. Both still
    // count as images by type, so isImage() and showsImage() differ for them.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_TRUE(previews[i]->isImage());
        EXPECT_FALSE(previews[i]->showsImage()) << previews[i]->displayName().toStdString();
        EXPECT_TRUE(previews[i]->url().isLocalFile()) << "a file card that still opens";
    }
    // Without an extension the label is general, and an unknown extension is named in capitals.
    // For a known type the expected text is asked from the MIME database, because its wording can
    // differ between machines.
    EXPECT_EQ(previews[4]->typeLabel(), "File");
    EXPECT_EQ(previews[5]->typeLabel(), "QZX9 file");
    EXPECT_EQ(previews[0]->typeLabel(), QMimeDatabase().mimeTypeForName("image/png").comment());

    // Without a root nothing is read or opened; the type still shows.
    UserMessageBubble rootless;
    rootless.bind("", {wide}, std::nullopt, {}, cardPalette());
    settle(rootless);
    EXPECT_FALSE(rootless.previews()[0]->showsImage());
    EXPECT_TRUE(rootless.previews()[0]->url().isEmpty());
    EXPECT_EQ(rootless.previews()[0]->toolTip(), "wide.png");
}

TEST_F(WorkCards, UserMessagePictures) {
    WorkCardsScratchWorktree worktree;
    const auto image = worktree.writeImage("0a1b2c3d-screenshot.png", 520, 300);
    const auto notes = worktree.write("0a1b2c3d-notes-from-the-meeting-about-the-parser.txt", "notes");
    std::string longText;
    for (int i = 1; i <= 16; ++i)
        longText += "Point " + std::to_string(i) + ": keep the parser total and the rows thin.\n";
    saveWorkCardPictures(
        "user-message",
        [&] {
            auto bubble = std::make_unique<UserMessageBubble>();
            // The action does nothing, but it has to be there: without one the message would have
            // no revert button to draw.
            bubble->bind(
                "Please fix the failing parser test and keep the change small.", {image, notes},
                worktree.rootPath(), [] {}, cardPalette());
            return bubble;
        },
        640);
    saveWorkCardPictures(
        "user-message-hovered",
        [&] {
            auto bubble = std::make_unique<UserMessageBubble>();
            bubble->bind(
                "Revert shows while the pointer is over the message.", {}, worktree.rootPath(), [] {},
                cardPalette());
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(bubble.get(), &enter);
            // The fade needs the clock, so it is run to its end inside the factory; otherwise the
            // picture would show the button still transparent.
            clock.advance(200ms);
            return bubble;
        },
        640);
    // Sixteen lines, more than the twelve a collapsed message shows, so the picture has the
    // shortened text and the toggle.
    saveWorkCardPictures(
        "user-message-long",
        [&] {
            auto bubble = std::make_unique<UserMessageBubble>();
            bubble->bind(longText, {}, worktree.rootPath(), {}, cardPalette());
            return bubble;
        },
        640);
}

// The transcript list recycles one card for another item: nothing of the first may show.
TEST_F(WorkCards, ARecycledCardShowsOnlyItsNewContent) {
    using Block = GitCommandSummary::Block;
    GitBlockCard git;
    // The first content fills the commit, the step list, the output and the disclosure, so that
    // the second, which has none of them, must clear each one.
    git.bind(
        Block{{{0, "Stage", "plus.circle"}, {1, "Commit", "checkmark.seal"}}, Block::Commit{"S", "B", false}},
        std::string("git commit"), std::string("out"), std::nullopt, cardPalette());
    settle(git);
    const int full = git.height();
    git.bind(Block{{{0, "Push", "arrow.up.circle"}}, std::nullopt}, std::nullopt, std::nullopt, std::nullopt,
             cardPalette());
    settle(git);
    EXPECT_FALSE(git.commitSection()->isVisible());
    EXPECT_FALSE(git.stepList()->isVisible());
    EXPECT_FALSE(git.outputRow()->isVisible());
    EXPECT_EQ(git.disclosure(), nullptr);
    EXPECT_LT(git.height(), full);

    WorkCardsScratchWorktree worktree;
    const auto notes = worktree.write("0a1b2c3d-notes.txt", "notes");
    const auto other = worktree.write("0a1b2c3d-other.txt", "other");
    std::string longText;
    for (int i = 0; i < 30; ++i)
        longText += "line\n";
    UserMessageBubble bubble;
    bubble.bind(
        longText, {notes, other}, worktree.rootPath(), [] {}, cardPalette());
    settle(bubble);
    // Expanded before the next bind, so that the collapsed state found afterwards comes from the
    // new content and was not there already.
    bubble.setExpanded(true);
    // The second file stays in the message, but the root is gone. Its preview must drop the
    // address it had under the first binding and keep its name.
    bubble.bind("Short now", {other}, std::nullopt, {}, cardPalette());
    settle(bubble);
    EXPECT_FALSE(bubble.isExpanded()) << "another message starts collapsed";
    EXPECT_FALSE(bubble.expandToggle()->isVisible());
    EXPECT_EQ(bubble.revertButton(), nullptr);
    ASSERT_EQ(bubble.previews().size(), 1u);
    EXPECT_EQ(bubble.previews()[0]->displayName(), "other.txt");
    EXPECT_TRUE(bubble.previews()[0]->url().isEmpty()) << "no root any more: nothing opens";
    EXPECT_EQ(bubble.textLabel()->text(), "Short now");
    EXPECT_EQ(bubble.heightForWidth(workCardWidth), bubble.height());
}

TEST_F(WorkCards, CardsTakeTheColoursOfTheAppearanceWhenItChanges) {
    CommandStepsCard steps;
    steps.bind(threeSteps(), std::nullopt, std::nullopt, cardPalette());
    AnsweredQuestionCard question;
    question.bind(twoAnswered(), cardPalette());
    settle(steps);
    settle(question);
    // Dark first and then light, so the same cards have to change colours more than once. They are
    // neither bound nor settled again in between: the new colours must come from the change of
    // appearance itself.
    for (const bool dark : {true, false}) {
        testing::ScopedAppearance appearance(dark);
        // The change reaches the widgets as posted events; the question card recolours after.
        QApplication::processEvents();
        QApplication::processEvents();
        const QColor primary = qColor(AppTheme::primaryText().resolved(dark));
        const auto rows = steps.findChildren<StepRow*>();
        ASSERT_EQ(rows.size(), 3);
        EXPECT_EQ(rows[2]->label()->palette().color(QPalette::WindowText), primary) << dark;
        // Guards the loop below, which would check nothing if no label carried the chosen answer.
        bool found = false;
        for (const QLabel* label : question.findChildren<QLabel*>())
            if (label->text() == "Parser") {
                found = true;
                EXPECT_EQ(label->palette().color(QPalette::WindowText), primary) << dark;
            }
        EXPECT_TRUE(found);
    }
}

} // namespace
} // namespace morvane
