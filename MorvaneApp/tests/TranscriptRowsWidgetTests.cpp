/*
 * Drives the transcript's row widgets as a list would and checks what they then show. A test
 * creates a row, gives it to a Host, whose window owns it and lays it out, binds input data,
 * presses or expands, and reads back texts, symbols, flags and heights. Rows are bound again and
 * again because a list recycles them, so much of what is checked is which state survives a new
 * bind and which is dropped. The fixture holds what the tests share: the application's style and
 * palette and a clock moved by hand. A separate set of builders makes sample rows that are saved
 * as PNG files in both appearances, where a test checks that the file exists and leaves the look
 * to a person.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/AppPalette.h"
#include "Theme/ThemeQt.h"
#include "TranscriptRows/EventRowViews.h"
#include "TranscriptRows/LockLineRow.h"
#include "TranscriptRows/RowPieces.h"
#include "TranscriptRows/SkipToolCallButton.h"
#include "TranscriptRows/StatusRowViews.h"
#include "TranscriptRows/ToolCallRow.h"
#include "TranscriptRows/TruncatedOutputNote.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

// Built on first use and kept until the program ends, so the returned reference stays valid for
// whatever row it is bound to.
const AppPalette& rowPalette() {
    static const AppPalette p = AppPalette::make(ColorVisionMode::standard, false);
    return p;
}

// The application in one appearance, with the theme's icons findable and a hand-moved clock so
// that spinners never tick on their own.
class TranscriptRowsWidgets : public ::testing::Test {
protected:
    // The application has to exist before a style or palette can be set on it. Fusion is drawn by
    // Qt itself, so row sizes do not follow the desktop's native style. setStyle takes ownership
    // of the created style.
    static void SetUpTestSuite() {
        testing::ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    // The palette belongs to the application, not to a test, so it is put back to light both
    // before and after. A test that ends in dark mode, even through a failed assertion, does not
    // pass it on to the next one.
    void SetUp() override { setDark(false); }
    void TearDown() override { setDark(false); }
    static void setDark(bool dark) { QApplication::setPalette(themePalette(dark)); }

    // The order of these two members matters. Members are built top to bottom and destroyed bottom
    // to top, so the override starts after the clock exists and ends before the clock is gone.
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock{clock};
};

// A window of the transcript's width holding one row, as a list would lay it out.
struct Host {
    // Adding the row to the layout makes it a child of this window, which deletes it. That is why
    // tests create rows with plain new and never delete them, and why a row pointer must not
    // outlive its Host.
    QWidget window;
    QVBoxLayout* column;
    // The side margins take 24 pixels, so the default 560 leaves the row 536 and a window of 260
    // leaves 236. Those are the widths tests pass to heightForWidth, and they must change together
    // with the margins.
    explicit Host(QWidget* row, int width = 560) {
        window.setAutoFillBackground(true);
        column = new QVBoxLayout(&window);
        column->setContentsMargins(12, 10, 12, 10);
        column->addWidget(row);
        // The stretch takes spare height below the row, so a window that is too tall for a moment
        // does not pull the row beyond what it needs.
        column->addStretch(1);
        window.setFixedWidth(width);
        window.show();
        relayout();
    }
    // As a list places a row: at the height it measures for the width.
    void relayout() {
        // Handling events lets pending layout requests and resizes take effect before measuring.
        // The second pass measures again once the first resize has been handled, for content whose
        // height settles only after it has its width.
        for (int pass = 0; pass < 2; ++pass) {
            QApplication::processEvents();
            const int width = window.width();
            // Wrapping content needs a height computed for this exact width; without it the plain
            // size hint is enough. Both totals include the layout's margins, so the result can be
            // used as the window height directly.
            window.resize(width, column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                                             : column->totalSizeHint().height());
        }
        QApplication::processEvents();
    }
};

// Makes a tool input with a single field: input("command", "ls") gives an object whose "command"
// is "ls".
JSONValue input(std::string_view key, std::string value) {
    JSONObject o;
    o.set(std::string(key), JSONValue(std::move(value)));
    return JSONValue(std::move(o));
}

// Describes a finished call with no result, which tests then alter field by field. The default id
// "call-1" is the one contentResult and the lock maps use, and a test that wants the row to see a
// different call passes another id. The root is cut from paths in the header, so
// "/work/tree/src/main.cpp" reads "src/main.cpp".
ToolCallRowInput rowInput(std::string name, JSONValue in, std::string id = "call-1") {
    ToolCallRowInput input;
    input.call = std::make_shared<const ToolCall>(
        ToolCall{.toolCallID = std::move(id), .name = std::move(name), .input = std::move(in)});
    input.worktreeRoot = "/work/tree";
    input.finished = true;
    input.palette = rowPalette();
    return input;
}

// The id is fixed to rowInput's default. The content is taken as a JSON value, and isError is kept
// apart from it, so the same text can be tried both as output and as an error.
std::shared_ptr<const ToolResult> contentResult(JSONValue content, bool isError = false) {
    return std::make_shared<const ToolResult>(
        ToolResult{.toolCallID = "call-1", .content = std::move(content), .isError = isError});
}

// Sends a real mouse press through the header instead of calling setExpanded, so the row's own
// decision whether a press may open it is part of the test. The point is near the left end,
// halfway down.
void clickHeader(ToolCallRow& row) {
    QTest::mouseClick(row.headerArea(), Qt::LeftButton, {}, QPoint(40, row.headerArea()->height() / 2));
}

TEST_F(TranscriptRowsWidgets, ARunningCallShowsItsSpinnerAndSkipOnlyWhileItMaySkip) {
    auto* row = new ToolCallRow;
    Host host(row);
    int skips = 0;
    ToolCallRowInput running = rowInput("mcp__morvane__host_exec", input("command", "make test"));
    running.finished = false;
    // A non-null onSkip is what offers the button, while finished being false is what gives the
    // spinner. The two are varied separately below.
    running.onSkip = [&] { ++skips; };
    row->bind(running);
    EXPECT_TRUE(row->showsSkipButton());
    EXPECT_TRUE(row->showsSpinner());
    EXPECT_EQ(row->toolSymbol(), "desktopcomputer");
    EXPECT_EQ(row->detailText(), "make test");

    // Two quick presses skip once; the button then reads "Skipping…" and stays pressed while
    // the call is still listed as running.
    QTest::mouseClick(row->skipButton(), Qt::LeftButton);
    QTest::mouseClick(row->skipButton(), Qt::LeftButton);
    EXPECT_EQ(skips, 1);
    EXPECT_EQ(row->skipButton()->text(), QString::fromUtf8("Skipping\u2026"));
    EXPECT_FALSE(row->skipButton()->isEnabled());
    EXPECT_FALSE(row->isExpanded()) << "the skip press is not a tap on the header";
    row->bind(running);
    EXPECT_TRUE(row->skipButton()->skipped());

    // Still running but with no skip action and under a new id: the spinner stays, the button
    // goes, and the "Skipping…" state of the first call is not carried over to this one.
    ToolCallRowInput noSkip = running;
    noSkip.onSkip = nullptr;
    noSkip.call = std::make_shared<const ToolCall>(
        ToolCall{.toolCallID = "call-2", .name = "Bash", .input = input("command", "ls")});
    row->bind(noSkip);
    EXPECT_FALSE(row->showsSkipButton());
    EXPECT_TRUE(row->showsSpinner());

    noSkip.finished = true;
    row->bind(noSkip);
    EXPECT_FALSE(row->showsSkipButton());
    EXPECT_FALSE(row->showsSpinner());
}

// Three stages of one call: no result, an empty result, and an empty result marked as an error.
// The first two have nothing to open, so there is no chevron; the third opens because the failure
// itself is worth showing.
TEST_F(TranscriptRowsWidgets, OnlyAResultWithTextOrAnErrorOpens) {
    auto* row = new ToolCallRow;
    Host host(row);
    ToolCallRowInput read = rowInput("Read", input("file_path", "/work/tree/src/main.cpp"));
    row->bind(read);
    EXPECT_EQ(row->headerText(), "Read");
    EXPECT_EQ(row->detailText(), "src/main.cpp");
    EXPECT_FALSE(row->showsChevron());

    read.result = contentResult(JSONValue(""));
    row->bind(read);
    EXPECT_FALSE(row->showsChevron());
    // A press on a header without a chevron must be ignored, not remembered: the row would
    // otherwise spring open once a result arrives.
    clickHeader(*row);
    EXPECT_FALSE(row->isExpanded());

    read.result = contentResult(JSONValue(""), true);
    row->bind(read);
    EXPECT_TRUE(row->showsChevron());
    // Measured while closed, at the 536 pixels the row has inside the default Host, to compare
    // with the open height at the same width.
    const int collapsed = row->heightForWidth(536);
    clickHeader(*row);
    ASSERT_TRUE(row->isExpanded());
    EXPECT_EQ(row->resultSymbol(), "exclamationmark.triangle.fill");
    EXPECT_TRUE(row->resultInErrorStyle());
    // The error has no text, yet the open row is taller than the closed one, because the symbol
    // and its line still take space.
    EXPECT_EQ(row->resultText(), "");
    EXPECT_GT(row->heightForWidth(536), collapsed);
    clickHeader(*row);
    EXPECT_FALSE(row->isExpanded());
}

TEST_F(TranscriptRowsWidgets, FencedOutputIsMarkdownUnlessItIsAnError) {
    auto* row = new ToolCallRow;
    Host host(row);
    ToolCallRowInput bash = rowInput("Bash", input("command", "cat notes.md"));
    bash.result = contentResult(JSONValue("Notes\n```\nmake\n```"));
    row->bind(bash);
    row->setExpanded(true);
    // The result view appears only with expansion, so the window is laid out again before
    // visibility and heights are read.
    host.relayout();
    EXPECT_TRUE(row->resultIsMarkdown());
    EXPECT_FALSE(row->resultInErrorStyle());
    ASSERT_NE(row->resultMarkdown(), nullptr);
    EXPECT_TRUE(row->resultMarkdown()->isVisible());
    EXPECT_EQ(row->resultMarkdown()->blockCount(), 2) << "a text and a code block";
    EXPECT_EQ(row->resultText(), "Notes\nmake") << "the fences are markup, not text";
    EXPECT_EQ(row->heightForWidth(row->width()), row->height());

    // Same call and same text with only the error flag changed, so the flag alone decides between
    // markdown and plain text.
    bash.result = contentResult(JSONValue("Notes\n```\nmake\n```"), true);
    row->bind(bash);
    row->setExpanded(true);
    host.relayout();
    EXPECT_FALSE(row->resultIsMarkdown());
    EXPECT_TRUE(row->resultInErrorStyle());
    // There is no markdown view for plain output, so code that uses resultMarkdown has to check
    // for null first.
    EXPECT_EQ(row->resultMarkdown(), nullptr);
    EXPECT_EQ(row->resultText(), "Notes\n```\nmake\n```") << "an error shows every character";
    EXPECT_EQ(row->heightForWidth(row->width()), row->height());
}

TEST_F(TranscriptRowsWidgets, AnInterruptedCallReadsAsStoppedNotAsAnError) {
    auto* row = new ToolCallRow;
    Host host(row);
    ToolCallRowInput bash = rowInput("Bash", input("command", "sleep 100"));
    // The marker text wins over the error flag. Although isError is true, the row gets the stop
    // symbol and the ordinary style, and the marker is replaced by the app's own note.
    bash.result = contentResult(JSONValue("[Request interrupted by user for tool use]"), true);
    row->bind(bash);
    row->setExpanded(true);
    EXPECT_EQ(row->resultSymbol(), "stop.circle");
    EXPECT_EQ(row->resultText(), QString::fromUtf8(std::string(TranscriptDisplay::interruptedNote).c_str()));
    EXPECT_FALSE(row->resultInErrorStyle());
}

TEST_F(TranscriptRowsWidgets, ExpansionBelongsToTheCallAndLongOutputIsAnnounced) {
    auto* row = new ToolCallRow;
    Host host(row);
    // Records what expandedChanged reports, to tell a change asked for on the open call from the
    // silent reset when the row is recycled.
    std::vector<bool> heard;
    QObject::connect(row, &ToolCallRow::expandedChanged, [&](bool expanded) { heard.push_back(expanded); });
    ToolCallRowInput bash = rowInput("Bash", input("command", "cat big.log"));
    // The row renders at most 100000 characters. Of these 101000, 1000 are left over, which the
    // note rounds to "1 KB more". The text is plain ASCII, so bytes and QString characters count
    // the same.
    bash.result = contentResult(JSONValue(std::string(101000, 'x')));
    row->bind(bash);
    row->setExpanded(true);
    EXPECT_EQ(row->resultText().size(), 100000);
    // The number is formatted with the current locale, as digit grouping differs between locales
    // and a fixed "100,000" would fail on some machines.
    EXPECT_TRUE(row->truncationNote().contains(QLocale().toString(100000)))
        << row->truncationNote().toStdString();
    EXPECT_TRUE(row->truncationNote().contains("1 KB more not rendered"))
        << row->truncationNote().toStdString();

    row->bind(bash); // the same call, rebound: still open
    EXPECT_TRUE(row->isExpanded());
    ToolCallRowInput other = bash;
    other.call = std::make_shared<const ToolCall>(
        ToolCall{.toolCallID = "call-9", .name = "Bash", .input = input("command", "ls")});
    other.result = contentResult(JSONValue("a\nb"));
    row->bind(other); // recycled for another call: starts collapsed
    EXPECT_FALSE(row->isExpanded());
    EXPECT_TRUE(row->truncationNote().isEmpty());
    // One entry for the whole test: rebinding the same call changed nothing, and collapsing for
    // another call sent no signal. A listener that stores expansion per call is therefore not told
    // that the old call was closed.
    EXPECT_EQ(heard, std::vector<bool>{true});
}

TEST_F(TranscriptRowsWidgets, LockLinesFollowTheSetting) {
    auto* row = new ToolCallRow;
    Host host(row);
    // Keyed by tool call id, so "call-1" has to match the bound call. The first line has no paths
    // and reads "no files"; the second has three, of which two are named and the rest counted as
    // "+1 more".
    const LockLinesByToolCall locks = {
        {"call-1",
         {{NoteLock::State::waiting, {}}, {NoteLock::State::acquired, {"a.txt", "b.txt", "c.txt"}}}}};
    ToolCallRowInput edit = rowInput("Edit", input("file_path", "/work/tree/a.txt"));
    // The input holds a pointer to the map, not a copy, so the map has to outlive the binds that
    // use it.
    edit.lockLines = &locks;
    row->bind(edit);
    EXPECT_EQ(row->lockLineTexts(), (QStringList{QString::fromUtf8("Waiting for lock \u00b7 no files"),
                                                 QString::fromUtf8("Locked \u00b7 a.txt, b.txt +1 more")}));
    // The lock data is still attached here, so the empty list comes from the setting and not from
    // missing data.
    edit.settings.showLockEvents = false;
    row->bind(edit);
    EXPECT_TRUE(row->lockLineTexts().isEmpty());
}

TEST_F(TranscriptRowsWidgets, ALongLockLineKeepsItsStartAndEnd) {
    auto* line = new LockLineRow;
    Host host(line, 260);
    // Together the two paths are far wider than the 236 pixels the row has, so the label must cut.
    // It cuts in the middle: the state word at the start and the last file name at the end both
    // stay readable.
    std::vector<std::string> paths = {"src/a/very/long/folder/name/that/goes/on/first.cpp",
                                      "src/another/long/folder/second_file_name.cpp"};
    line->bind({NoteLock::State::acquired, paths});
    const QString shown = line->label().shownText();
    EXPECT_TRUE(shown.startsWith("Locked")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("name.cpp")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("\u2026"))) << shown.toStdString();
    EXPECT_EQ(line->icon().symbol(), "lock.fill");
}

// The store's lines for the summary tests.
struct FixedLines final : ToolCallDisplay::SummaryLineSource {
    // Empty means that no summary has arrived yet, which a row shows as pending. Tests set it
    // later and bind again to make the row read it.
    std::optional<std::string> line;
    // Gives the same answer whatever it is asked about, so a test controls the header through the
    // one field above.
    std::optional<std::string> bashBlockLine(const std::string&) const override { return line; }
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t) const override {
        return std::nullopt;
    }
};

TEST_F(TranscriptRowsWidgets, ABashCallWaitsForItsLineThenShowsIt) {
    auto* row = new ToolCallRow;
    Host host(row);
    FixedLines lines;
    ToolCallRowInput bash = rowInput("Bash", input("command", "make"));
    bash.summaryLines = &lines;
    row->bind(bash);
    // The source exists but has no line yet. That differs from having no source: the row shows a
    // placeholder for a line that is expected.
    EXPECT_EQ(row->headerKind(), ToolCallDisplay::HeaderText::Kind::pending);
    EXPECT_FALSE(row->isFading()) << "a new call shows its line at once";
    lines.line = "Built the app";
    row->bind(bash);
    EXPECT_EQ(row->headerKind(), ToolCallDisplay::HeaderText::Kind::summary);
    EXPECT_EQ(row->headerText(), "Built the app");
    EXPECT_TRUE(row->isFading()) << "the line that replaces the placeholder fades in";
    // The clock moves by hand, so the fade can be checked exactly: still running after 150 ms and
    // over after 250 ms in total. Its length may change within those limits without breaking the
    // test.
    clock.advance(std::chrono::milliseconds(150));
    EXPECT_TRUE(row->isFading());
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(row->isFading());
    row->bind(bash);
    EXPECT_FALSE(row->isFading()) << "an unchanged line does not fade again";
    // The source still has its line, but a call inside a group shows its plain label instead of
    // the summary.
    bash.place.inGroup = true;
    row->bind(bash);
    EXPECT_EQ(row->headerKind(), ToolCallDisplay::HeaderText::Kind::label);
}

TEST_F(TranscriptRowsWidgets, ASummaryLineDrawsItsInlineMarkdownOnOneLine) {
    auto* row = new ToolCallRow;
    Host host(row);
    FixedLines lines;
    lines.line = "Ran **make** in `build/dev` and then [read the log](https://example.org/log)";
    ToolCallRowInput bash = rowInput("Bash", input("command", "make"));
    bash.summaryLines = &lines;
    row->bind(bash);
    host.relayout();
    // Only the markers go: the asterisks, the backticks and the link's address. The words between
    // them stay.
    EXPECT_EQ(row->summaryShownText(), "Ran make in build/dev and then read the log");
    // Kept to show that the narrow row, 236 pixels wide in a window of 260, is exactly as tall, so
    // the text was shortened and not wrapped.
    const int oneLine = row->heightForWidth(536);

    // Narrow, it keeps both ends and loses its middle, still on one line.
    host.window.setFixedWidth(260);
    host.relayout();
    const QString shown = row->summaryShownText();
    EXPECT_TRUE(shown.startsWith("Ran")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("log")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("\u2026"))) << shown.toStdString();
    EXPECT_EQ(row->heightForWidth(236), oneLine);

    // Block syntax in a line stays as written.
    lines.line = "# Not a heading";
    row->bind(bash);
    host.relayout();
    EXPECT_EQ(row->summaryShownText(), "# Not a heading");
}

TEST_F(TranscriptRowsWidgets, TheSignInRowShowsItsDetailsOnRequest) {
    auto* row = new AuthErrorRow;
    Host host(row);
    row->bind(rowPalette(), "line 1\nline 2\nline 3\nline 4\nline 5\nline 6", nullptr);
    // isHidden tells whether the button itself was hidden, whereas isVisible would also be false
    // if a parent were not shown. A null log-in action hides the button.
    EXPECT_TRUE(row->loginButton()->isHidden());
    EXPECT_EQ(row->detailsButton()->text(), "Details");
    EXPECT_TRUE(row->rawMessage().isHidden());
    QTest::mouseClick(row->detailsButton(), Qt::LeftButton);
    EXPECT_EQ(row->detailsButton()->text(), "Hide details");
    EXPECT_FALSE(row->rawMessage().isHidden());
    // The message has six short lines that need no wrapping at 400 pixels, so without the limit it
    // would take about six line heights and fail the comparison with four.
    const QFontMetrics metrics(row->rawMessage().font());
    EXPECT_LE(row->rawMessage().heightForWidth(400), metrics.lineSpacing() * 4) << "cut to four lines";

    int logins = 0;
    // The row was left with its details open, so this bind shows both that a new error closes them
    // and that a log-in action brings the button back.
    row->bind(rowPalette(), "HTTP 401", [&] { ++logins; });
    EXPECT_FALSE(row->showingDetails()) << "a new error starts with its details hidden";
    QTest::mouseClick(row->loginButton(), Qt::LeftButton);
    EXPECT_EQ(logins, 1);
}

TEST_F(TranscriptRowsWidgets, GuestAndStallRowsOfferOnlyTheActionsTheyWereGiven) {
    auto* vm = new VMMonitorNoteRow;
    Host vmHost(vm);
    // With no action to run, the button is hidden rather than shown disabled. The icon name is
    // passed in by the caller and used as it is.
    vm->bind(rowPalette(), "The guest is ready", "display", nullptr);
    EXPECT_TRUE(vm->openButton()->isHidden());
    EXPECT_EQ(vm->icon().symbol(), "display");
    int opened = 0;
    vm->bind(rowPalette(), "The guest is ready", "display", [&] { ++opened; });
    QTest::mouseClick(vm->openButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);

    auto* stall = new ProcessStallRow;
    Host stallHost(stall);
    std::vector<std::string> pressed;
    auto kill = [&] { pressed.push_back("kill"); };
    auto dismiss = [&] { pressed.push_back("dismiss"); };
    // The number is the process count shown on the button and the flag after it says whether the
    // stall is already settled.
    stall->bind(rowPalette(), "npm test looks stuck", 3, false, kill, dismiss);
    EXPECT_EQ(stall->killButton()->text(), "Kill (3 processes)");
    QTest::mouseClick(stall->killButton(), Qt::LeftButton);
    // This press still gets through after Kill, because a press only calls its action. The row
    // turns into its settled form when it is bound with the flag set.
    QTest::mouseClick(stall->keepWaitingButton(), Qt::LeftButton);
    EXPECT_EQ(pressed, (std::vector<std::string>{"kill", "dismiss"}));

    // A count of zero drops the bracketed part, so the button never reads "Kill (0 processes)".
    stall->bind(rowPalette(), "npm test looks stuck", 0, false, kill, dismiss);
    EXPECT_EQ(stall->killButton()->text(), "Kill");
    // Being settled outweighs the actions: both are given here, yet the kill button is gone.
    stall->bind(rowPalette(), "npm test looks stuck", 3, true, kill, dismiss);
    EXPECT_TRUE(stall->showsResolved());
    EXPECT_TRUE(stall->killButton()->isHidden());
    // Without a dismiss action both buttons disappear, even though kill was given. The row does
    // not offer half of the choice.
    stall->bind(rowPalette(), "npm test looks stuck", 3, false, kill, nullptr);
    EXPECT_FALSE(stall->showsResolved());
    EXPECT_TRUE(stall->killButton()->isHidden());
    EXPECT_TRUE(stall->keepWaitingButton()->isHidden());
}

// Events built here differ in their kind alone, so the view a row picks can only follow from the
// kind.
AgentEvent eventOf(AgentEvent::Kind kind, std::uint64_t seq = 3) {
    return AgentEvent{.sessionID = SessionID("chat"), .seq = seq, .at = Date(), .kind = std::move(kind)};
}

TEST_F(TranscriptRowsWidgets, AnEventRowPicksItsViewAndReusesItWhenRebound) {
    auto* view = new EventRowView;
    Host host(view);
    std::vector<std::pair<std::string, bool>> resolved;
    EventRowActions actions;
    actions.onResolveStall = [&](const std::string& id, bool kill) { resolved.emplace_back(id, kill); };

    // bind returns whether the event draws anything, and current gives the view that was chosen.
    // The cast checks the type of that view as well as its presence.
    ASSERT_TRUE(view->bind(eventOf(kind::TurnCompleted{TurnCompleted{}}), rowPalette(), {}, actions));
    auto* label = dynamic_cast<StatusLabelRow*>(view->current());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Turn completed");

    ASSERT_TRUE(
        view->bind(eventOf(kind::Error{AgentError{.message = "HTTP 401"}}), rowPalette(), {}, actions));
    auto* auth = dynamic_cast<AuthErrorRow*>(view->current());
    ASSERT_NE(auth, nullptr);
    EXPECT_TRUE(auth->loginButton()->isHidden()) << "no log-in action was given";
    // The earlier view is hidden, not deleted, so the label pointer stays valid and can be
    // compared again when the row goes back to a label.
    EXPECT_TRUE(label->isHidden());

    ASSERT_TRUE(view->bind(eventOf(kind::Error{AgentError{.message = "SyntaxError at line 401"}}),
                           rowPalette(), {}, actions));
    EXPECT_EQ(view->current(), label) << "the label row is recycled";
    EXPECT_EQ(label->text(), "SyntaxError at line 401");

    ProcessStallNote stall{.id = "st1", .pidCount = 2};
    ASSERT_TRUE(view->bind(eventOf(kind::Note{NoteEvent{.text = "stuck", .processStall = stall}}),
                           rowPalette(), {}, actions));
    auto* stallRow = dynamic_cast<ProcessStallRow*>(view->current());
    ASSERT_NE(stallRow, nullptr);
    // The event row connects the stall's buttons to onResolveStall: it adds the note's id and
    // passes true for kill, giving the pair "st1" and true.
    QTest::mouseClick(stallRow->killButton(), Qt::LeftButton);
    EXPECT_EQ(resolved, (std::vector<std::pair<std::string, bool>>{{"st1", true}}));

    // A complete answer is markdown; a streamed fragment draws nothing.
    ASSERT_TRUE(view->bind(eventOf(kind::AssistantText{TextChunk{.text = "## Done\n```\nmake\n```"}}),
                           rowPalette(), {}, actions));
    auto* answer = dynamic_cast<MarkdownText*>(view->current());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->blockCount(), 2);
    EXPECT_EQ(answer->blockText(0), "Done");
    EXPECT_EQ(answer->blockText(1), "make");
    host.relayout();
    // The event row adds no height of its own around the view it holds; an extra margin here would
    // make the list's measurement too large.
    EXPECT_EQ(view->heightForWidth(view->width()), answer->heightForWidth(answer->width()));
    EXPECT_FALSE(view->bind(eventOf(kind::AssistantText{TextChunk{.text = "## Do", .isPartial = true}}),
                            rowPalette(), {}, actions));

    // Complete thinking text is refused too, since ThinkingRow draws it. With no current view the
    // height is 0, so a list that keeps the row leaves no gap for it.
    EXPECT_FALSE(view->bind(eventOf(kind::Thinking{TextChunk{.text = "hmm"}}), rowPalette(), {}, actions));
    EXPECT_EQ(view->current(), nullptr);
    EXPECT_EQ(view->heightForWidth(500), 0);
}

TEST_F(TranscriptRowsWidgets, AThinkingPassageOfBlanksDrawsNothing) {
    auto* row = new ThinkingRow;
    Host host(row);
    // The text is trimmed at both ends before it is judged, so blanks, tabs and line breaks count
    // as empty. The next bind must bring the hidden row back.
    row->bind(" \n\t ");
    EXPECT_TRUE(row->isHidden());
    EXPECT_EQ(row->heightForWidth(500), 0);
    row->bind("  Considering the options\n");
    EXPECT_FALSE(row->isHidden());
    EXPECT_EQ(row->text(), "Considering the options");
}

// --- Pictures of every row kind, light and dark, for a person to look at ---

struct Picture {
    // Becomes part of the file name, so it has to be unique: two pictures with the same kind would
    // write to the same file.
    std::string kind;
    // Builds a new widget without a parent at each call, and the caller must give it an owner.
    // Building late means that the row is made under the palette set at that moment.
    std::function<QWidget*()> make;
};

// The returned functions keep pointers into keep and a reference to locks, so the caller must hold
// both until the last row made from them is gone. Any earlier content of locks is replaced.
std::vector<Picture> pictures(std::vector<std::unique_ptr<FixedLines>>& keep, LockLinesByToolCall& locks) {
    std::vector<Picture> all;
    auto tool = [&](std::string kind, std::function<void(ToolCallRow&)> setUp) {
        // setUp is copied into the inner function because the parameter itself is gone by the time
        // the picture is made.
        all.push_back({std::move(kind), [setUp] {
                           auto* row = new ToolCallRow;
                           setUp(*row);
                           return row;
                       }});
    };
    tool("tool-collapsed", [](ToolCallRow& row) {
        ToolCallRowInput in =
            rowInput("Read", input("file_path", "/work/tree/src/TranscriptRows/ToolCallRow.cpp"));
        in.result = contentResult(JSONValue("#include <QWidget>"));
        row.bind(in);
    });
    tool("tool-expanded", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Bash", input("command", "ls -la /work/tree/src"));
        in.result = contentResult(JSONValue(
            "total 24\ndrwxr-xr-x  5 dev dev 4096 Dec 17 .\n-rw-r--r--  1 dev dev  812 Dec 17 main.cpp"));
        in.settings.summarizeToolCalls = false;
        row.bind(in);
        // Opening has to follow bind. An unbound row has no result to open, and binding a new call
        // collapses the row.
        row.setExpanded(true);
    });
    tool("tool-fenced-output", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Bash", input("command", "cat NOTES.md"));
        in.settings.summarizeToolCalls = false;
        in.result = contentResult(JSONValue("## Build\nRun **both** steps:\n```sh\ncmake --preset dev\n"
                                            "cmake --build --preset dev\n```\n- then `ctest`"));
        row.bind(in);
        row.setExpanded(true);
    });
    tool("tool-error", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Bash", input("command", "make test"));
        in.settings.summarizeToolCalls = false;
        in.result = contentResult(JSONValue("make: *** [test] Error 2"), true);
        row.bind(in);
        row.setExpanded(true);
    });
    tool("tool-interrupted", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Grep", input("pattern", "TODO|FIXME"));
        in.result = contentResult(JSONValue("[Request interrupted by user for tool use]"), true);
        row.bind(in);
        row.setExpanded(true);
    });
    tool("tool-truncated", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("WebFetch", input("url", "https://example.org/a/long/page"));
        std::string text;
        // Adds 48 characters at a time until at least 101500 are reached, which gives 101520. That
        // is 1520 over the 100000 the row renders, so the truncation note appears.
        while (text.size() < 101500)
            text += "A line of a very long page that goes on and on. ";
        in.result = contentResult(JSONValue(text));
        row.bind(in);
        row.setExpanded(true);
    });
    tool("tool-running-skip", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("mcp__morvane__host_exec", input("command", "npm run build"));
        in.finished = false;
        // Does nothing when pressed, but it is not null, and that is what makes the button appear.
        in.onSkip = [] {};
        row.bind(in);
    });
    keep.push_back(std::make_unique<FixedLines>());
    // Taken now because keep.back() means another object after the next push. The pointer survives
    // the vector's growth, since only the unique_ptr moves and not the lines it owns.
    FixedLines* pending = keep.back().get();
    tool("tool-pending-summary", [pending](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Bash", input("command", "cmake --build build"));
        in.summaryLines = pending;
        in.finished = false;
        row.bind(in);
    });
    keep.push_back(std::make_unique<FixedLines>());
    keep.back()->line = "Built the app with `cmake` and ran **all** its tests";
    FixedLines* ready = keep.back().get();
    tool("tool-summary", [ready](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Bash", input("command", "cmake --build build && ctest"));
        in.summaryLines = ready;
        in.result = contentResult(JSONValue("100% tests passed"));
        row.bind(in);
    });
    // Filled before any picture is made; the function below reads it by reference when it runs.
    // One line for each of the waiting, acquired and released states goes into a single picture.
    locks = {{"call-1",
              {{NoteLock::State::waiting, {"src/a.cpp"}},
               {NoteLock::State::acquired, {"src/a.cpp", "src/b.cpp", "src/c.cpp"}},
               {NoteLock::State::released, {"src/a.cpp"}}}}};
    tool("tool-lock-lines", [&locks](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Edit", input("file_path", "/work/tree/src/a.cpp"));
        in.lockLines = &locks;
        row.bind(in);
    });
    tool("tool-in-group", [](ToolCallRow& row) {
        ToolCallRowInput in = rowInput("Grep", input("pattern", "isAuthError"));
        in.place.inGroup = true;
        in.result = contentResult(JSONValue("src/a.cpp:12"));
        row.bind(in);
    });
    all.push_back({"skip-button-skipped", [] {
                       auto* b = new SkipToolCallButton;
                       b->bind(rowPalette(), [] {});
                       // click works on a button that is not yet on screen, so the picture starts
                       // in the pressed state.
                       b->click();
                       return b;
                   }});
    all.push_back(
        {"auth-error-details", [] {
             auto* row = new AuthErrorRow;
             row->bind(rowPalette(),
                       "API Error: 401 {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\"}}",
                       [] {});
             row->detailsButton()->click();
             return row;
         }});
    all.push_back({"vm-monitor-note", [] {
                       auto* row = new VMMonitorNoteRow;
                       row->bind(rowPalette(), "The Linux guest is up and its desktop is ready.", "display",
                                 [] {});
                       return row;
                   }});
    all.push_back({"process-stall", [] {
                       auto* row = new ProcessStallRow;
                       row->bind(
                           rowPalette(), "npm test has printed nothing for 5 minutes.", 3, false, [] {},
                           [] {});
                       return row;
                   }});
    // Same text, count and actions as the picture before, with only the flag changed, so the two
    // files can be compared side by side.
    all.push_back({"process-stall-resolved", [] {
                       auto* row = new ProcessStallRow;
                       row->bind(
                           rowPalette(), "npm test has printed nothing for 5 minutes.", 3, true, [] {},
                           [] {});
                       return row;
                   }});
    all.push_back(
        {"event-labels", [] {
             // Many event kinds share one picture, stacked without margins. The column owns its
             // children, so handing it to a Host is enough to clean them all up.
             auto* column = new QWidget;
             auto* layout = new QVBoxLayout(column);
             layout->setContentsMargins(0, 0, 0, 0);
             const std::vector<AgentEvent::Kind> kinds = {
                 kind::SessionStarted{SessionStarted{.model = "claude-opus"}},
                 kind::FileChange{FileChange{.path = "src/main.cpp", .kind = FileChange::ChangeKind::update}},
                 kind::ApprovalRequested{ApprovalRequest{.title = "Run make install"}},
                 kind::ApprovalResolved{ApprovalResolved{.decidedBy = "Pat's laptop \u00b7 ab12cd34"}},
                 kind::Usage{Usage{.inputTokens = 1200, .outputTokens = 50, .costUSD = 0.0123}},
                 kind::RateLimit{RateLimit{.status = "allowed", .rateLimitType = "five_hour"}},
                 kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::completed}},
                 kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::interrupted}},
                 kind::Error{AgentError{.message = "SyntaxError at line 401"}},
                 kind::ToolResult{ToolResult{.content = "done: 3 files changed"}},
                 kind::Note{NoteEvent{.text = "Autoship: merged into main"}},
                 kind::Raw{Raw{JSONValue::object({{"subtype", "compact"}})}},
             };
             for (const AgentEvent::Kind& k : kinds) {
                 auto* view = new EventRowView(column);
                 // The result of bind is not used: a kind that draws nothing would simply take no
                 // height in the column.
                 view->bind(eventOf(k), rowPalette(), {}, {});
                 layout->addWidget(view);
             }
             // Added by hand because an event row draws nothing for thinking text.
             auto* thinking = new ThinkingRow(column);
             thinking->bind("The failing test reads a port number; that is no sign-in error.");
             layout->addWidget(thinking);
             return column;
         }});
    return all;
}

TEST_F(TranscriptRowsWidgets, EveryRowKindIsPicturedInBothAppearances) {
    for (bool dark : {false, true}) {
        // Set before the rows are built, so that they are created, laid out and saved under the
        // same palette.
        setDark(dark);
        // Declared outside the inner loop so that the lines and locks outlive each Host, and with
        // it the row that points to them.
        std::vector<std::unique_ptr<FixedLines>> keep;
        LockLinesByToolCall locks;
        for (const Picture& picture : pictures(keep, locks)) {
            QWidget* row = picture.make();
            Host host(row);
            host.relayout();
            // The measured height is what the row takes when laid out at that width.
            EXPECT_GE(row->height(), 1) << picture.kind;
            const auto file = testing::saveViewPNG(
                host.window, std::string("TranscriptRows/") + picture.kind + (dark ? "-dark" : "-light"));
            // Proves that the picture was written; its pixels are not compared with anything. The
            // path is printed on failure.
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
        }
    }
}

TEST_F(TranscriptRowsWidgets, ARowsMeasuredHeightIsTheHeightItIsLaidOutAt) {
    auto* row = new ToolCallRow;
    Host host(row);
    ToolCallRowInput bash = rowInput("Bash", input("command", "ls"));
    bash.result = contentResult(JSONValue("one\ntwo\nthree\nfour"));
    row->bind(bash);
    row->setExpanded(true);
    host.relayout();
    // The window was sized from the measured height, so a difference here would mean that the row
    // measures one height and is given another, which in a list shows as cut text or a gap.
    EXPECT_EQ(row->heightForWidth(row->width()), row->height());
}

} // namespace
} // namespace morvane
