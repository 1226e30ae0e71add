/*
 * Checks that the row heights fastTranscriptRowHeight works out from text alone equal the heights
 * a real TranscriptRowView settles at. Small helpers build transcript items, transcriptListRows
 * turns them into rows, and expectSameHeights measures those rows both ways and counts the
 * answers, so a test can also tell whether the fast path answered at all or left the row to its
 * view. Both measures read the fixture's environment and its view state, so an environment is
 * changed through useEnvironment, which rebuilds the view with it. Other tests go through
 * TranscriptItemRowKind, whose bind count shows which of the two ways it took.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../bench/TranscriptBenchItems.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowMeasure.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptRows/EventRowViews.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextStyles.h"

namespace morvane {
namespace {

// The corpus test asserts this exact number of items, so a generator that stops short fails there
// instead of quietly testing less.
constexpr std::size_t measuredItemCount = 10000;
// A row answered at all of these widths adds 3 to the count from expectSameHeights, which is why
// many tests compare that count with std::size(widths) times their number of items.
constexpr int widths[] = {300, 700, 1200};

std::vector<TranscriptItem> measuredCorpus() {
    return benchcorpus::projectedItems(measuredItemCount);
}

// Session, sequence number and time are the same for each event built here, so two events differ
// in their kind alone. The event is filled in while still mutable and then moved behind a pointer
// to const.
TranscriptItem eventItem(AgentEvent::Kind kind) {
    AgentEvent event;
    event.sessionID = SessionID("chat");
    event.seq = 1;
    event.at = Date::fromReferenceSeconds(700000000);
    event.kind = std::move(kind);
    return TranscriptItem::event(std::make_shared<const AgentEvent>(std::move(event)));
}

TranscriptItem note(std::string text) {
    return eventItem(kind::Note{NoteEvent{.text = std::move(text)}});
}
// Gives the result as an event of its own, not as part of a Tool item, so it is measured as a
// plain result line.
TranscriptItem toolResult(std::string text, bool isError = false) {
    return eventItem(kind::ToolResult{ToolResult{"call-1", JSONValue(std::move(text)), isError}});
}
TranscriptItem thinking(std::string text) {
    return TranscriptItem::Thinking{"think-1", std::move(text), false};
}

// No output leaves the result pointer null, while an empty string gives a result with empty text;
// the cases below need both. Finished is passed separately and is not derived from the output.
TranscriptItem toolWithOutput(std::string id, std::string name, std::string_view input,
                              std::optional<std::string> output, bool finished = true, bool isError = false) {
    // The id is copied, not moved, because the result and the item's own id still need it further
    // down.
    auto call = std::make_shared<const ToolCall>(ToolCall{id, std::move(name), JSONValue::parse(input)});
    std::shared_ptr<const ToolResult> result;
    if (output) result = std::make_shared<const ToolResult>(ToolResult{id, JSONValue(*output), isError});
    return TranscriptItem::Tool{"tool-" + id, std::move(call), std::move(result), finished, {}};
}

// An entry whose result is the text "ok". An unfinished entry gets a null result instead, so the
// two fields cannot contradict each other.
TranscriptToolEntry okEntry(std::string id, std::string name, std::string_view input, bool finished = true) {
    auto call = std::make_shared<const ToolCall>(ToolCall{id, std::move(name), JSONValue::parse(input)});
    auto result = std::make_shared<const ToolResult>(ToolResult{id, JSONValue("ok"), false});
    return {std::move(call), finished ? std::move(result) : nullptr, finished, {}};
}

// Needs at least one entry, since the group's id comes from the first call. Braced initializers
// are evaluated left to right, so that id is built before entries is moved away.
TranscriptItem group(std::vector<TranscriptToolEntry> entries) {
    return TranscriptItem::ToolGroup{"toolgroup-" + entries.front().call->toolCallID, 7, std::move(entries)};
}

TranscriptItem userMessage(std::string text) {
    return eventItem(kind::UserText{TextChunk{"u1", std::move(text)}});
}
// Puts the text through the same augmentation as a message sent with one attached file, so the row
// is recognised as a bubble with an attachment.
std::string withAttachment(std::string_view text) {
    return AttachmentMaterializer::augment(text, {".morvane/attachments/0123abcd-screenshot.png"});
}

// Joins the words with single spaces and adds none at the ends: three times "ab" gives "ab ab ab",
// 8 characters. The spaces are where a line may wrap, so a count of one gives a text without any.
std::string repeated(std::string_view word, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        if (i) text += ' ';
        text += word;
    }
    return text;
}

// Holds what both measures share: the environment, the view state, the row surroundings and one
// measuring view that is bound to row after row.
class TranscriptRowMeasureTest : public ::testing::Test {
protected:
    // The application has to exist before any widget is made, and the icon search path is set
    // before the first view is built. Creating the view therefore comes last.
    void SetUp() override {
        testing::ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
        // The list's own measuring view: shown, never on screen.
        useEnvironment({});
    }

    // The view and the fast path both read `environment` from here on.
    void useEnvironment(TranscriptRowEnvironment given) {
        // Stored first because the view is built from it. A second call replaces the view as well,
        // so no widget built for the earlier environment is left to measure with.
        environment = std::move(given);
        view = std::make_unique<TranscriptRowView>(environment);
        // Has to be set before show(): the view then goes through showing and layout as a visible
        // widget does, but no window appears.
        view->setAttribute(Qt::WA_DontShowOnScreen);
        // Keeps this window from counting among those whose closing ends the application.
        view->setAttribute(Qt::WA_QuitOnClose, false);
        view->show();
    }

    // A handle onto the fixture's state under the item's id, not a separate copy. A flag set
    // through one handle is seen by the next handle for the same id, and it stays set until it is
    // written again.
    TranscriptRowState rowState(const TranscriptItemRow& row) {
        return TranscriptRowState(state, {row.input.item.id()});
    }
    // Binds, lays out at one width and unbinds, so the view carries no row over into the next
    // measurement. Tests that try many widths for one row pay for a bind each time.
    int viewHeight(const TranscriptItemRow& row, int width) {
        view->bind(row, rowState(row));
        const int height = view->settledHeight(width);
        view->unbind();
        return height;
    }

    // Every row of `items` the fast path answers for must agree with the view at each width;
    // answers how many rows it answered for. The view is bound once per row and laid out at each
    // width in turn, as a shown row is when the list is resized: binding costs more than a
    // layout, and a height left over from the width before would show as a difference.
    int expectSameHeights(const std::vector<TranscriptItem>& items, const std::string& what,
                          const LockLines& locks = {}, const TranscriptRowActions& actions = {}) {
        // Counts answers, one for a row at a width: a single row answered at 300, 700 and 1200
        // adds 3, and a row answered at two of them adds 2.
        int answered = 0;
        for (const TranscriptListRow& listRow : transcriptListRows(items, actions, surroundings, locks)) {
            const auto& row = *listRow.valueAs<TranscriptItemRow>();
            // The fast heights are collected before the view is touched, so a row the fast path
            // declines costs no bind.
            std::vector<std::pair<int, int>> fastHeights;
            for (const int width : widths)
                if (const std::optional<int> fast =
                        fastTranscriptRowHeight(row, rowState(row), width, &environment))
                    fastHeights.emplace_back(width, *fast);
            // Declining is no failure here. A caller that expects an answer has to check the
            // returned count, or a fast path that never answers would pass unnoticed.
            if (fastHeights.empty()) continue;
            answered += int(fastHeights.size());
            view->bind(row, rowState(row));
            // The widths run in rising order, so apart from the first one the view is laid out
            // here after having been narrower.
            for (const auto& [width, fast] : fastHeights)
                EXPECT_EQ(fast, view->settledHeight(width))
                    << what << ": row " << listRow.id << " at " << width;
            view->unbind();
        }
        return answered;
    }

    // A named empty set of actions, so that a test can put its address in a list beside that of a
    // filled one.
    const TranscriptRowActions noActions;
    // Declared before the override that refers to it: members are built in this order and
    // destroyed in reverse, so the clock outlives its use. Time moves by hand, so no animation
    // changes a height between two measurements.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    // The project path matches the start of most file paths in the tool inputs below.
    TranscriptRowSurroundings surroundings{std::string("/work/project"), std::nullopt, {}, {}};
    TranscriptViewState state;
    // Declared before the view, so the view is destroyed first.
    TranscriptRowEnvironment environment;
    std::unique_ptr<TranscriptRowView> view;
};

TEST_F(TranscriptRowMeasureTest, EveryCorpusRowMeasuredFromItsTextIsAsHighAsItsView) {
    const std::vector<TranscriptItem> items = measuredCorpus();
    ASSERT_EQ(items.size(), measuredItemCount);
    // Event rows are counted apart from the rest, because the overall count could stay above zero
    // with the fast path answering for no event at all.
    std::size_t events = 0, answeredEvents = 0;
    for (const TranscriptListRow& listRow : transcriptListRows(items, {}, surroundings)) {
        if (!listRow.valueAs<TranscriptItemRow>()->input.item.is<TranscriptItem::Event>()) continue;
        ++events;
        // Called without an environment, which the fast path accepts as well; the comparison in
        // expectSameHeights passes one.
        if (fastTranscriptRowHeight(*listRow.valueAs<TranscriptItemRow>(),
                                    rowState(*listRow.valueAs<TranscriptItemRow>()), 700))
            ++answeredEvents;
    }
    EXPECT_GT(expectSameHeights(items, "corpus"), 0);
    // The status labels and result lines among the events are answered without a view.
    EXPECT_GT(answeredEvents, events / 2);
}

TEST_F(TranscriptRowMeasureTest, EdgeCasesMeasureAsTheirViews) {
    // No space in 400 letters, so a line can break only inside the word.
    const std::string longWord(400, 'x');
    struct Case {
        const char* name;
        TranscriptItem item;
    };
    // Texts where a measure by hand easily departs from the label: nothing at all, breaks of
    // different kinds, words longer than a line, and texts beyond a row's line limit. The six
    // short lines appear once as an error and once as a note, because only the note is cut.
    const std::vector<Case> cases = {
        {"empty note", note("")},
        {"empty result", toolResult("")},
        {"one long word", note(longWord)},
        {"long word in a result", toolResult("path: /" + longWord + " ok")},
        {"long word between words", note("before " + longWord + " after and more words")},
        {"newlines", note("one\ntwo\n\nfour\n")},
        {"carriage returns", note("one\r\ntwo\rthree")},
        {"note over its three lines", note(repeated("wrapping", 200))},
        {"error over three lines, shown whole",
         eventItem(kind::Error{AgentError{.message = repeated("failed", 200)}})},
        {"error of many short lines", eventItem(kind::Error{AgentError{.message = "a\nb\nc\nd\ne\nf"}})},
        {"note of many short lines", note("a\nb\nc\nd\ne\nf")},
        {"result over its four lines", toolResult(repeated("output", 300))},
        {"error result", toolResult("compile failed:\n" + repeated("error", 40), true)},
        {"tabs", note("col\tcol\tcol\t" + repeated("tab", 30))},
        {"wide characters", note(repeated("\xe6\xbc\xa2\xe5\xad\x97", 120))},
        {"thinking, long and unclamped", thinking(repeated("considering", 300))},
        {"thinking with paragraphs", thinking("First.\n\nSecond " + repeated("idea", 50))},
        {"thinking of blanks only", thinking("  \n\t ")},
        {"thinking tokens", TranscriptItem::ThinkingTokens{"tok-1", 12400, 2100, 4.5}},
        {"event drawing no row", eventItem(kind::ToolCallInputDelta{{"call-1", "{"}})},
        {"finished read with output",
         toolWithOutput("r1", "Read", R"({"file_path":"/work/project/src/a.cpp"})", "int a;")},
        {"running read",
         toolWithOutput("r2", "Read", R"({"file_path":"/work/project/src/b.cpp"})", std::nullopt, false)},
        {"finished call without output",
         toolWithOutput("r3", "Read", R"({"file_path":"/work/project/c.cpp"})", "")},
        {"failed edit",
         toolWithOutput("e1", "Edit", R"({"file_path":"/work/project/d.cpp"})", "no match", true, true)},
        {"tool without detail", toolWithOutput("m1", "Mystery", "{}", "done")},
        {"very long detail",
         toolWithOutput("r4", "Read", R"({"file_path":"/work/project/)" + longWord + R"("})", "x")},
    };
    for (const Case& c : cases) {
        std::vector<TranscriptItem> one{c.item};
        // The count has to be above zero for each case, so the event that draws no row must get a
        // height from the fast path as well.
        EXPECT_GT(expectSameHeights(one, c.name), 0) << c.name << " is measured from its text";
    }
}

// Text a pixel or two either side of where it wraps: a width taken a few pixels wrong (a
// margin, the spacing, the symbol's column) shows here and nowhere else.
TEST_F(TranscriptRowMeasureTest, TextJustNarrowerOrWiderThanItsLabelMeasuresAsItsView) {
    // Takes the layout and the font from the row classes themselves, so the probe text follows
    // when a margin or a font changes there.
    struct Row {
        const char* name;
        SymbolTextLayout spec;
        QFont font;
        std::function<TranscriptItem(std::string)> make;
    };
    const std::vector<Row> rows = {
        {"note", StatusLabelRow::layoutSpec, StatusLabelRow::textFont(), note},
        {"result", ToolResultRow::layoutSpec, ToolResultRow::textFont(),
         [](std::string text) { return toolResult(std::move(text)); }},
        {"thinking", ThinkingRow::layoutSpec, ThinkingRow::textFont(), thinking},
    };
    for (const Row& row : rows)
        for (const int width : widths) {
            // Resolving fills in what the row's font leaves unset from the application font.
            // Without it the letters would be counted in another size than the label draws.
            const QFontMetrics metrics(row.font.resolve(QApplication::font()));
            // The width left for symbol spacing and text once both margins and the symbol's column
            // are taken off.
            const int label = width - row.spec.margins.left() - row.spec.margins.right() - row.spec.column;
            // Narrow letters, then a word that wraps once the line is too wide.
            std::string text = " end";
            // Letters are added at the front, so the space before "end" stays the one place to
            // wrap. The loop ends with the text just wider than the room less the spacing, close
            // to the edge under test.
            while (metrics.horizontalAdvance(QString::fromStdString(text)) <= label - row.spec.spacing)
                text.insert(0, "i");
            // Twice the spacing in steps of one narrow letter: with a spacing of 8 that is 16
            // letters, enough to pass the edge whether or not the spacing is counted.
            for (int step = 0; step < 2 * row.spec.spacing; ++step) {
                text.insert(0, "i");
                const std::vector<TranscriptItem> one{row.make(text)};
                // The returned count is not looked at, so this test checks agreement alone; that
                // such rows are answered at all is checked by the edge cases above.
                expectSameHeights(one,
                                  std::string(row.name) + " of " + std::to_string(text.size()) + " letters");
            }
        }
}

// A note is cut at three lines; an error shows all of its lines, whatever it says at its end.
TEST_F(TranscriptRowMeasureTest, AnErrorIsMeasuredWholeWhereANoteIsCut) {
    const std::string text = repeated("failed", 200);
    const std::vector<TranscriptItem> rows = {note(text),
                                              eventItem(kind::Error{AgentError{.message = text}})};
    const std::vector<TranscriptListRow> listRows = transcriptListRows(rows, {}, surroundings);
    // The rows are picked by index below, so each of the two items has to give exactly one row.
    ASSERT_EQ(listRows.size(), 2u);
    const QFont font = StatusLabelRow::textFont().resolve(QApplication::font());
    const int lines = QFontMetrics(font).lineSpacing();
    for (const int width : widths) {
        // Adds the width to any failure message from this round of the loop.
        SCOPED_TRACE(width);
        const std::optional<int> cut =
            fastTranscriptRowHeight(*listRows[0].valueAs<TranscriptItemRow>(),
                                    rowState(*listRows[0].valueAs<TranscriptItemRow>()), width);
        const std::optional<int> whole =
            fastTranscriptRowHeight(*listRows[1].valueAs<TranscriptItemRow>(),
                                    rowState(*listRows[1].valueAs<TranscriptItemRow>()), width);
        // Both optionals are dereferenced right below, so a missing answer ends the test here.
        ASSERT_TRUE(cut && whole);
        // The same padding of the row around both.
        const int padding = *cut - StatusLabelRow::layoutSpec.heightForWidth(rowText(text), font, width);
        EXPECT_EQ(
            *whole - padding,
            StatusLabelRow::layoutFor(EventRows::Tone::danger).heightForWidth(rowText(text), font, width));
        // Asks for more than one full line beyond the note, so a difference of a few pixels in
        // padding cannot pass for an error shown whole.
        EXPECT_GT(*whole, *cut + lines) << "the error takes more than the note's three lines";
    }
    expectSameHeights(rows, "a note and an error of the same text");
}

// A message with an attachment and this authentication error get no height from the fast path. An
// empty optional is the right answer for them: a number would be used in place of the view's.
TEST_F(TranscriptRowMeasureTest, RowsOnlyTheirViewCanMeasureAreLeftToIt) {
    const std::vector<TranscriptItem> items = {
        userMessage(withAttachment("Why does the parser test fail?")),
        eventItem(
            kind::Error{AgentError{.message = "API Error: 401 authentication_error: invalid x-api-key"}}),
    };
    for (const TranscriptListRow& listRow : transcriptListRows(items, {}, surroundings))
        EXPECT_FALSE(fastTranscriptRowHeight(*listRow.valueAs<TranscriptItemRow>(),
                                             rowState(*listRow.valueAs<TranscriptItemRow>()), 700))
            << listRow.id;
}

TEST_F(TranscriptRowMeasureTest, AnOpenedOrSkippableToolCallIsMeasuredByItsView) {
    const std::vector<TranscriptItem> items = {
        toolWithOutput("r1", "Read", R"({"file_path":"/work/a.cpp"})", "int a;")};
    TranscriptRowActions actions;
    // The callback does nothing; that it is set is enough for the running call to get its skip
    // button, which the fast path does not measure.
    actions.onSkip = [](const ToolCall&) {};
    const auto running = transcriptListRows(
        std::vector<TranscriptItem>{toolWithOutput("v1", "mcp__morvane__linux_vm_exec",
                                                   R"({"command":"make"})", std::nullopt, false)},
        actions, surroundings);
    EXPECT_FALSE(fastTranscriptRowHeight(*running[0].valueAs<TranscriptItemRow>(),
                                         rowState(*running[0].valueAs<TranscriptItemRow>()), 700))
        << "its skip button";

    const auto rows = transcriptListRows(items, {}, surroundings);
    const auto& row = *rows[0].valueAs<TranscriptItemRow>();
    // The kind keeps its own view and counts how often it had to bind it, which tells the two ways
    // of measuring apart from outside.
    TranscriptItemRowKind kind{TranscriptRowEnvironment{}};
    // Measured before the flag is set below. The count of 0 that follows shows this height came
    // from the text.
    const int closed = kind.measure(rows[0], 700, rowState(row));
    EXPECT_EQ(kind.measureBindCount(), 0);
    // Another handle onto the same stored state, so setting the flag opens the row for later
    // handles with this id too.
    TranscriptRowState opened = rowState(row);
    opened.setFlag("expanded", true);
    EXPECT_FALSE(fastTranscriptRowHeight(row, opened, 700));
    // With the fast path declining, the kind falls back to its view. The greater height shows that
    // the flag reached it, and the count of 1 that it was bound just once.
    EXPECT_GT(kind.measure(rows[0], 700, opened), closed) << "the open result is measured";
    EXPECT_EQ(kind.measureBindCount(), 1);
}

// Four kinds of text row come first and the one with an attachment last, so the bind count can be
// checked at 0 after the first four and at 1 after the fifth.
TEST_F(TranscriptRowMeasureTest, TheKindMeasuresTextRowsWithoutBindingItsView) {
    TranscriptItemRowKind kind{TranscriptRowEnvironment{}};
    const std::vector<TranscriptItem> items = {
        note("Worktree ready"), toolResult("int main();"), userMessage("Hello"),
        TranscriptItem::Assistant{"m1", "The lexer **drops** the last token.", true},
        userMessage(withAttachment("Hello"))};
    const std::vector<TranscriptListRow> rows = transcriptListRows(items, {}, surroundings);
    // A state stored under an id that no row here has, so no flag is set and the rows measure as
    // closed.
    const TranscriptRowState none(state, {"x"});
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(kind.measure(rows[i], 700, none), viewHeight(*rows[i].valueAs<TranscriptItemRow>(), 700))
            << rows[i].id;
    EXPECT_EQ(kind.measureBindCount(), 0);
    EXPECT_EQ(kind.measure(rows[4], 700, none), viewHeight(*rows[4].valueAs<TranscriptItemRow>(), 700));
    EXPECT_EQ(kind.measureBindCount(), 1) << "a bubble with attachments is measured by its view";
}

// Each bubble collapsed and opened, with and without its revert button: the clamp, "Show more"
// and the revert button each add their own height.
TEST_F(TranscriptRowMeasureTest, MessageBubblesMeasureAsTheirViews) {
    // Puts breaks between the lines only, so a count of 12 gives eleven line breaks and a count of
    // 13 gives twelve. The cases below rest on that difference.
    auto lines = [](int count, std::string_view word = "line") {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += (i ? "\n" : "") + std::string(word) + " " + std::to_string(i + 1);
        return text;
    };
    const std::string longWord(400, 'x');
    struct Case {
        const char* name;
        std::string text;
    };
    // A message can be long by its characters or by its line breaks, and the cases sit around both
    // limits. Repeating "w" 351 times gives 351 letters and 350 spaces, 701 characters that fit on
    // few lines when the row is wide.
    const std::vector<Case> cases = {
        {"one word", "Hi"},
        {"the corpus message", "Fix the totals and add a test."},
        {"a wrapping paragraph", repeated("wrapping", 60)},
        {"long by its characters, clamped", repeated("paragraph", 120)},
        {"long by its characters, on twelve lines or fewer", repeated("w", 351)},
        {"eleven line breaks: not long", lines(12)},
        {"twelve line breaks: long, its thirteenth line hidden", lines(13)},
        {"twelve lines, the last one wrapping", lines(11) + "\n" + repeated("tail", 80)},
        {"forty lines", lines(40)},
        {"forty wrapping lines", lines(40, repeated("wide", 30))},
        {"one long word", longWord},
        {"blank lines and trailing spaces", "first   \n\n\n   last  "},
        {"tabs and carriage returns", "a\tb\r\nc\rd"},
        {"wide characters", repeated("\xe6\xbc\xa2\xe5\xad\x97", 150)},
    };
    // An empty callback will do: the revert button depends on whether the action is set, and
    // nothing here presses it.
    const TranscriptRowActions revert{.onRevert = [](std::uint64_t) {}};
    // 14 texts, each closed and opened, with and without the button, make 56 rounds of three
    // widths.
    for (const Case& c : cases)
        for (const bool expanded : {false, true})
            for (const TranscriptRowActions* actions : {&noActions, &revert}) {
                const std::vector<TranscriptItem> one{userMessage(c.text)};
                // The handle is a temporary, but the flag lands in the fixture's state, where
                // expectSameHeights finds it by the item's id. False is written as well, since a
                // true left by an earlier round would otherwise hold for an item with the same id.
                TranscriptRowState(state, {one[0].id()}).setFlag("expanded", expanded);
                const std::string what = std::string(c.name) + (expanded ? ", opened" : ", closed") +
                                         (actions == &revert ? ", revertible" : "");
                // Exactly three answers are required, so a bubble left to its view at a single
                // width fails here even if the other heights agree.
                EXPECT_EQ(expectSameHeights(one, what, {}, *actions), int(std::size(widths)))
                    << what << " is measured from its text";
            }
}

// Text a pixel or two either side of the width where the bubble stops growing and starts to
// wrap, and of the twelfth line's end: insets, the free space before the bubble or the clamp
// taken a pixel wrong shows here.
TEST_F(TranscriptRowMeasureTest, BubbleTextAtTheEdgeOfWrappingMeasuresAsItsView) {
    // The font the application gives to labels, which can differ from its general font.
    const QFontMetrics metrics(QApplication::font("QLabel"));
    for (const int width : widths) {
        std::string text = " end";
        // Up to a few pixels short of the room beside the free space and within the insets.
        while (metrics.horizontalAdvance(QString::fromStdString(text)) < width - 40 - 2 * 10 - 8)
            text.insert(0, "i");
        // Sixteen more letters carry the text past the last 8 pixels, so both sides of the edge
        // are measured one letter at a time.
        for (int step = 0; step < 16; ++step) {
            text.insert(0, "i");
            const std::vector<TranscriptItem> one{userMessage(text)};
            EXPECT_EQ(expectSameHeights(one, "bubble of " + std::to_string(text.size()) + " letters"),
                      int(std::size(widths)));
            // The same line as the twelfth of a long message: the clamp falls just before or
            // just after its wrapped end.
            std::string twelve;
            for (int i = 0; i < 12; ++i)
                twelve += std::to_string(i) + "\n";
            const std::vector<TranscriptItem> clamped{userMessage(twelve + text)};
            // Opened and closed are both tried because the clamp applies to the closed bubble
            // alone, while the opened one shows where the text really wraps.
            for (const bool expanded : {false, true}) {
                TranscriptRowState(state, {clamped[0].id()}).setFlag("expanded", expanded);
                EXPECT_EQ(
                    expectSameHeights(clamped, "twelfth line of " + std::to_string(text.size()) + " letters"),
                    int(std::size(widths)));
            }
        }
    }
}

// Measures markdown answers block by block, including unfinished ones such as an open code fence,
// since an answer is also drawn while it is still arriving.
TEST_F(TranscriptRowMeasureTest, AnswersMeasureAsTheirViews) {
    // The last cell is long enough to wrap, so the row's height depends on how the width is shared
    // among the three columns.
    const std::string table = "| Name | Total | Note |\n|---|---:|---|\n| apples | 12 | fresh |\n"
                              "| pears | 7 | " +
                              repeated("a long cell that wraps", 12) + " |\n";
    struct Case {
        const char* name;
        std::string markdown;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"blanks only", "  \n\n  "},
        {"one word", "Done."},
        {"long paragraphs",
         repeated("The totals are summed twice.", 40) + "\n\n" + repeated("**Fixed** it `here`.", 30)},
        {"headings", "# Title\n\n## Part " + repeated("long", 40) + "\n\n### Small\n\nText."},
        {"lists", "- one\n- two " + repeated("wrapping", 50) +
                      "\n  - nested\n\n1. first\n2. second\n"
                      "- [ ] open task\n- [x] done task"},
        {"a quote and a rule", "> quoted " + repeated("words", 40) + "\n\n---\n\nafter"},
        {"a code block",
         "Run:\n\n```cpp\nint main() {\n    return " + repeated("0", 300) + ";\n}\n```\nDone."},
        {"an empty code block", "```\n```"},
        {"an open fence, still streaming", "```python\nprint(1)\n"},
        {"a table", table},
        {"a table of one row", "| only | header |\n|---|---|"},
        {"a table wider than any width", "| " + repeated("column |", 40) + "\n|" + repeated("---|", 40)},
        {"links and raw html",
         "See <b>bold</b> [docs](https://example.com) and https://example.org/" + repeated("path", 30)},
        {"a long word", std::string(500, 'y')},
        {"wide characters", repeated("\xe6\xbc\xa2\xe5\xad\x97", 200)},
    };
    for (const Case& c : cases) {
        // The same markdown is measured as an assistant item and as a bare event, because the two
        // are drawn with different padding.
        const std::vector<TranscriptItem> items{
            TranscriptItem::Assistant{"m1", c.markdown, true},
            // The answer drawn from its event: padded, and without a copy button.
            eventItem(kind::AssistantText{TextChunk{"m2", c.markdown}})};
        const int answered = expectSameHeights(items, c.name);
        // With one row to an item there are six answers at most, and three are enough: one of the
        // two forms may be left to its view, but not both.
        EXPECT_GE(answered, int(std::size(widths))) << c.name << " is measured from its markdown";
    }
}

// The user's new text size reaches the bubble's label and the answer's fonts: a measure made in
// the fonts of before would be wrong by the difference.
TEST_F(TranscriptRowMeasureTest, MessagesAndAnswersMeasureInTheApplicationsNewFont) {
    const std::vector<TranscriptItem> items = {
        userMessage("Fix the totals and add a test."), userMessage(repeated("long", 400)),
        TranscriptItem::Assistant{"m1", "# Totals\n\n" + repeated("The sum is wrong.", 20), true}};
    // Kept for the end of the test, as the font belongs to the whole application.
    const QFont before = QApplication::font();
    EXPECT_EQ(expectSameHeights(items, "in the first font"), int(items.size() * std::size(widths)));
    std::vector<int> first;
    for (const TranscriptListRow& listRow : transcriptListRows(items, {}, surroundings))
        first.push_back(fastTranscriptRowHeight(*listRow.valueAs<TranscriptItemRow>(),
                                                rowState(*listRow.valueAs<TranscriptItemRow>()), 700)
                            .value_or(0));
    QFont larger = before;
    // Scaling works on the point size, which Qt reports as -1 for a font sized in pixels, so the
    // application font has to be set in points.
    larger.setPointSizeF(before.pointSizeF() * 1.5);
    QApplication::setFont(larger);
    // Builds a fresh view after the font change, so its labels are made in the larger font.
    useEnvironment({});
    EXPECT_EQ(expectSameHeights(items, "in a larger font"), int(items.size() * std::size(widths)));
    // Both loops walk the rows of the same items in the same order, so the index pairs a row with
    // its earlier height. Each row has to grow, the one-line message included.
    std::size_t i = 0;
    for (const TranscriptListRow& listRow : transcriptListRows(items, {}, surroundings))
        EXPECT_GT(fastTranscriptRowHeight(*listRow.valueAs<TranscriptItemRow>(),
                                          rowState(*listRow.valueAs<TranscriptItemRow>()), 700)
                      .value_or(0),
                  first[i++])
            << listRow.id;
    // Later tests in the process would measure in the larger font without this. The checks since
    // the change are EXPECTs, which do not return early, so this line is reached even when one
    // fails.
    QApplication::setFont(before);
}

// Gives one fixed sentence for any block of shell commands and no lines for tool families, so
// groups of shell calls have their text ready without a model.
struct FixedModelLines final : ToolGroup::ModelLines {
    std::optional<std::string> bashBlockLine(const std::string&) const override {
        return "Built the project and ran its tests";
    }
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t) const override {
        return std::nullopt;
    }
};

// Runs the corpus's groups through three settings. The count need only be above zero, since a
// group that still waits for a line is left to its card and adds nothing.
TEST_F(TranscriptRowMeasureTest, EveryClosedCorpusToolGroupOfReadyLinesIsAsHighAsItsCard) {
    std::vector<TranscriptItem> groups;
    // The corpus is a temporary that lives until the loop ends, so its groups can be moved out
    // instead of copied.
    for (TranscriptItem& item : measuredCorpus())
        if (item.is<TranscriptItem::ToolGroup>()) groups.push_back(std::move(item));
    ASSERT_FALSE(groups.empty());
    // Without the model's lines, with them, and with summaries turned off.
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    EXPECT_GT(expectSameHeights(groups, "corpus group"), 0);
    // The environment holds the address of defaults, not a copy, so defaults has to exist for as
    // long as this environment is measured with.
    useEnvironment({.modelLines = std::make_shared<FixedModelLines>(), .defaults = &defaults});
    EXPECT_GT(expectSameHeights(groups, "corpus group with model lines"), 0);
    // Changed in place with no new environment: both measures reach the setting through the stored
    // pointer and have to notice the new value.
    defaults.set(ToolGroup::summarizeToolCallsKey, false);
    EXPECT_GT(expectSameHeights(groups, "corpus group without summaries"), 0);
}

// Covers which closed groups the fast path answers for and which it declines. A line still pending
// or a call still running makes it decline, and a lock alone does not.
TEST_F(TranscriptRowMeasureTest, ClosedToolGroupsMeasureAsTheirCards) {
    const std::string longPath = "/work/project/" + repeated("directory", 40) + "/file.cpp";
    // Lock lines are found by tool call id, so they show only in groups holding the entry e1. This
    // one is still waiting.
    const LockLines lock{{"e1", {{NoteLock::State::waiting, {"/work/project/src/a.cpp"}}}}};
    // The states are listed in the order they happened: waiting and then acquired, so the lock is
    // held. The next one goes from acquired to released and draws no glyph.
    const LockLines held{
        {"e1", {{NoteLock::State::waiting, {"src/a.cpp"}}, {NoteLock::State::acquired, {"src/a.cpp"}}}}};
    const LockLines released{
        {"e1", {{NoteLock::State::acquired, {"src/a.cpp"}}, {NoteLock::State::released, {"src/a.cpp"}}}}};
    struct Case {
        const char* name;
        TranscriptItem item;
        LockLines locks;
        // True asks for an answer at all three widths, false for none at all.
        bool measuredFromText;
    };
    // Two reads fold into one line, while a read and a search take two. Two shell commands stay
    // pending because the default environment has no model lines for them. The long path is made
    // of words with spaces, so it wraps before it clamps.
    const std::vector<Case> cases = {
        {"one line",
         group({okEntry("r1", "Read", R"({"file_path":"/work/project/a.cpp"})"),
                okEntry("r2", "Read", R"({"file_path":"/work/project/b.cpp"})")}),
         {},
         true},
        {"two lines",
         group({okEntry("r1", "Read", R"({"file_path":"/work/project/a.cpp"})"),
                okEntry("g1", "Grep", R"({"pattern":"TODO|FIXME"})")}),
         {},
         true},
        {"a long line that clamps",
         group({okEntry("r1", "Read", R"({"file_path":")" + longPath + R"("})"),
                okEntry("g1", "Grep", R"({"pattern":")" + repeated("needle", 60) + R"("})")}),
         {},
         true},
        {"a pending line",
         group({okEntry("b1", "Bash", R"({"command":"make"})"),
                okEntry("b2", "Bash", R"({"command":"make test"})")}),
         {},
         false},
        {"a lock waited for",
         group({okEntry("g1", "Grep", R"({"pattern":"TODO"})"),
                okEntry("e1", "Edit", R"({"file_path":"/work/project/src/a.cpp"})")}),
         lock, true},
        {"a lock held",
         group({okEntry("g1", "Grep", R"({"pattern":"TODO"})"),
                okEntry("e1", "Edit", R"({"file_path":"/work/project/src/a.cpp"})")}),
         held, true},
        {"a lock released: no glyph",
         group({okEntry("g1", "Grep", R"({"pattern":"TODO"})"),
                okEntry("e1", "Edit", R"({"file_path":"/work/project/src/a.cpp"})")}),
         released, true},
        {"a lock beside a long line that clamps",
         group({okEntry("e1", "Edit", R"({"file_path":")" + longPath + R"("})"),
                okEntry("g1", "Grep", R"({"pattern":")" + repeated("needle", 60) + R"("})")}),
         lock, true},
        {"a lock and a pending line",
         group({okEntry("e1", "Edit", R"({"file_path":"/work/project/src/a.cpp"})"),
                okEntry("b1", "Bash", R"({"command":"make"})"),
                okEntry("b2", "Bash", R"({"command":"make test"})")}),
         lock, false},
        {"a running call",
         group({okEntry("r1", "Read", R"({"file_path":"/work/project/a.cpp"})"),
                okEntry("r2", "Read", R"({"file_path":"/work/project/b.cpp"})", false)}),
         {},
         false},
    };
    // Checks for exactly 3 or exactly 0, so a case answered at some widths only fails whichever
    // way it is marked.
    for (const Case& c : cases) {
        const std::vector<TranscriptItem> one{c.item};
        const int answered = expectSameHeights(one, c.name, c.locks);
        if (c.measuredFromText)
            EXPECT_EQ(answered, int(std::size(widths))) << c.name << " is measured from its text";
        else
            EXPECT_EQ(answered, 0) << c.name << " is left to its card";
    }
}

// The corpus's groups as the open chat draws them: with the lock lines its notes fold into,
// so that the group holding the turn's edit shows the lock's glyph.
TEST_F(TranscriptRowMeasureTest, EveryClosedCorpusToolGroupWithItsLockIsAsHighAsItsCard) {
    // Built from the corpus's events instead of its finished items, since the projection that
    // gives the items also collects the lock lines they need.
    std::vector<AgentEvent> events;
    for (int turn = 0; turn < 40; ++turn)
        benchcorpus::addTurn(events, turn);
    TranscriptProjection::ItemsWithLockLines projected =
        TranscriptProjection::items(shareEvents(std::move(events)), "/work/project");
    ASSERT_FALSE(projected.lockLines.empty());
    std::vector<TranscriptItem> groups;
    // Only the groups are moved out of the projection. Its lock lines stay where they are, because
    // the context and the measurements below still read them.
    for (TranscriptItem& item : projected.items)
        if (item.is<TranscriptItem::ToolGroup>()) groups.push_back(std::move(item));
    const ToolGroup::Context context{.lockLines = &projected.lockLines};
    std::size_t locked = 0;
    // Asks the rule for a group's heading whether it carries a lock. Without this count the
    // comparison could pass on groups that show no glyph.
    for (const TranscriptItem& item : groups)
        if (ToolGroup::head(item.as<TranscriptItem::ToolGroup>()->calls, context).lock) ++locked;
    ASSERT_GT(locked, 0u) << "the corpus's groups carry its lock";
    // Two empty sides would also be equal, but the locked count above zero has already shown that
    // there are groups.
    EXPECT_EQ(expectSameHeights(groups, "corpus group with its lock", projected.lockLines),
              int(groups.size() * std::size(widths)))
        << "every closed group is measured from its text";

    // With lock events hidden the glyph goes, and the measure with it.
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    // The lock lines are still passed in below, so the setting alone has to make both measures
    // leave the glyph out.
    defaults.set(ToolGroup::showLockEventsKey, false);
    useEnvironment({.defaults = &defaults});
    EXPECT_EQ(expectSameHeights(groups, "corpus group, locks hidden", projected.lockLines),
              int(groups.size() * std::size(widths)));
}

// The lock's glyph takes room from the first line alone: a line a pixel either side of the
// room left beside it, the glyph's width or its spacing taken wrong, shows here.
TEST_F(TranscriptRowMeasureTest, ALockedGroupsFirstLineAtEveryWidthMeasuresAsItsCard) {
    // The repeated word brings spaces into the file name, which gives the first line places to
    // wrap. The edit is the first entry, so its lock stands beside that line.
    const LockLines waiting{{"e1", {{NoteLock::State::waiting, {"src/" + repeated("module", 12) + ".cpp"}}}}};
    const std::vector<TranscriptItem> one{group(
        {okEntry("e1", "Edit", R"({"file_path":"/work/project/src/)" + repeated("module", 12) + R"(.cpp"})"),
         okEntry("g1", "Grep", R"({"pattern":"TODO"})")})};
    const auto rows = transcriptListRows(one, {}, surroundings, waiting);
    const auto& row = *rows[0].valueAs<TranscriptItemRow>();
    std::set<int> heights;
    // Here the text stays and the width moves, one pixel at a time over 501 widths, so no edge
    // between 260 and 760 can be stepped over.
    for (int at = 260; at <= 760; ++at) {
        const std::optional<int> fast = fastTranscriptRowHeight(row, rowState(row), at, &environment);
        ASSERT_TRUE(fast) << at;
        EXPECT_EQ(*fast, viewHeight(row, at)) << "at " << at;
        heights.insert(*fast);
    }
    // A single height would mean the line never wrapped in this range, and the comparisons would
    // say nothing about the room beside the glyph.
    EXPECT_GE(heights.size(), 2u) << "the first line wraps within the widths tried";
}

TEST_F(TranscriptRowMeasureTest, AnOpenToolGroupIsMeasuredByItsCard) {
    const std::vector<TranscriptItem> items{
        group({okEntry("r1", "Read", R"({"file_path":"/work/project/a.cpp"})"),
               okEntry("g1", "Grep", R"({"pattern":"TODO"})")})};
    const auto rows = transcriptListRows(items, {}, surroundings);
    const auto& row = *rows[0].valueAs<TranscriptItemRow>();
    TranscriptRowState opened = rowState(row);
    // The same handle is measured before and after the flag is set, so the flag alone accounts for
    // the lost answer.
    EXPECT_TRUE(fastTranscriptRowHeight(row, opened, 700, &environment));
    opened.setFlag("expanded", true);
    EXPECT_FALSE(fastTranscriptRowHeight(row, opened, 700, &environment));
}

// A subagent call: `input` its JSON, `output` its result (none: still running).
TranscriptItem subagentItem(std::string id, std::string_view input, std::optional<std::string> output,
                            std::vector<TranscriptItem> children = {}, bool isError = false) {
    // Passed as finished here and corrected just below, where the result decides: no output means
    // still running, and an empty output means finished with an empty report.
    TranscriptItem item = toolWithOutput(std::move(id), "Task", input, std::move(output), true, isError);
    auto* value = item.asMutable<TranscriptItem::Tool>();
    value->finished = bool(value->result);
    value->children = std::move(children);
    return item;
}

std::vector<TranscriptItem> oneChild() {
    return {TranscriptItem::Assistant{"sub-1", "Tests pass.", false}};
}

// The corpus's subagent calls are recognised by the tool name Task, and every one kept has to be
// answered at all three widths.
TEST_F(TranscriptRowMeasureTest, EveryClosedCorpusSubagentCardIsMeasuredFromItsText) {
    std::vector<TranscriptItem> cards;
    for (TranscriptItem& item : measuredCorpus())
        if (const auto* value = item.as<TranscriptItem::Tool>(); value && value->call->name == "Task")
            cards.push_back(std::move(item));
    ASSERT_FALSE(cards.empty());
    // Keeps the first 50 cards, at most 150 comparisons, since each card has to be bound to the
    // view.
    if (cards.size() > 50) cards.erase(cards.begin() + 50, cards.end());
    EXPECT_EQ(expectSameHeights(cards, "corpus subagent"), int(cards.size() * std::size(widths)));
}

TEST_F(TranscriptRowMeasureTest, ClosedSubagentCardsMeasureAsTheirCards) {
    const std::string longWord(300, 'x');
    struct Case {
        const char* name;
        TranscriptItem item;
    };
    // Cards with and without something to open, and texts that strain the kind's chip or the task.
    // In a raw string the \n stays two characters, and the JSON parser turns it into a line break,
    // so "one\ntwo" reaches the card as two lines.
    const std::vector<Case> cases = {
        {"running, nothing to open", subagentItem("s1", R"({"prompt":"Check the tests"})", std::nullopt)},
        {"running with a child",
         subagentItem("s2", R"({"prompt":"Check the tests"})", std::nullopt, oneChild())},
        {"done with a report", subagentItem("s3", R"({"prompt":"Check the tests"})", "All green")},
        {"done without report or children", subagentItem("s4", R"({"prompt":"Check"})", "")},
        {"failed", subagentItem("s5", R"({"prompt":"Check"})", "boom", oneChild(), true)},
        {"worker denied",
         subagentItem("s6", R"({"task":"Deploy"})", R"({"ok":false,"denied":true,"message":"no"})")},
        {"with its kind", subagentItem("s7", R"({"prompt":"Look","subagent_type":"Explore"})", "done")},
        {"a kind too long for the row",
         subagentItem("s8", R"({"prompt":"Look","subagent_type":")" + repeated("explorer", 60) + R"("})",
                      "done")},
        {"a kind of one long word",
         subagentItem("s9", R"({"prompt":"Look","subagent_type":")" + longWord + R"("})", "done")},
        {"a kind over lines", subagentItem("s10", R"({"prompt":"Look","subagent_type":"one\ntwo"})", "done")},
        {"no task: the fallback label", subagentItem("s11", R"({"prompt":"   "})", "done")},
        {"input not an object", subagentItem("s12", R"([1,2])", "done")},
        {"a task over its two lines",
         subagentItem("s13", R"({"prompt":")" + repeated("investigate", 120) + R"("})", "ok")},
        {"a task of one long word", subagentItem("s14", R"({"prompt":")" + longWord + R"("})", "ok")},
        {"a task of short lines", subagentItem("s15", R"({"prompt":"a\nb\nc\nd"})", "ok")},
        {"wide characters",
         subagentItem("s16",
                      R"({"prompt":")" + repeated("\xe6\xbc\xa2\xe5\xad\x97", 80) + R"(","subagent_type":")" +
                          "\xe6\xbc\xa2\xf0\x9d\x94\x84" + R"("})",
                      "ok")},
    };
    for (const Case& c : cases) {
        const std::vector<TranscriptItem> one{c.item};
        EXPECT_EQ(expectSameHeights(one, c.name), int(std::size(widths)))
            << c.name << " is measured from its text";
    }
}

// A task a pixel either side of where it wraps: a piece of the row's width taken wrong (a
// margin, the head's insets) shows here and nowhere else. (The title is one line, never higher
// than the chip beside it: the width it is given shows in no height.)
TEST_F(TranscriptRowMeasureTest, SubagentTaskJustNarrowerOrWiderThanItsRoomMeasuresAsItsCard) {
    // Uses the callout style for the probe, so the letters are counted in the font the task is
    // expected to be drawn in.
    const QFontMetrics task(TextStyles::font(TextStyle::callout));
    for (const int width : widths) {
        std::string text = "go";
        // 24 is what the card takes from the row's width on both sides together. At 300 the task
        // grows to at least 276 pixels, which just fills its line.
        while (task.horizontalAdvance(QString::fromStdString(text)) < width - 24)
            text.insert(0, "i");
        const std::vector<TranscriptItem> one{
            subagentItem("t", R"({"prompt":")" + text + R"("})", "done", oneChild())};
        const auto rows = transcriptListRows(one, {}, surroundings);
        const auto& row = *rows[0].valueAs<TranscriptItemRow>();
        std::set<int> heights;
        // Thirteen widths around the edge. The text stays the same, so a change of height comes
        // from the room alone.
        for (int at = width - 6; at <= width + 6; ++at) {
            const std::optional<int> fast = fastTranscriptRowHeight(row, rowState(row), at, &environment);
            ASSERT_TRUE(fast) << at;
            EXPECT_EQ(*fast, viewHeight(row, at)) << "a task of " << text.size() << " letters at " << at;
            heights.insert(*fast);
        }
        // Exactly two heights: the task on one line and the task on two. One height would mean the
        // edge was missed, and three that something else moved.
        EXPECT_EQ(heights.size(), 2u) << "the task wraps within the widths tried at " << width;
    }
}

// The first card has a child and a report to open onto, the second is still running with neither,
// so the same flag has to act on the first and be ignored by the second.
TEST_F(TranscriptRowMeasureTest, AnOpenSubagentCardIsMeasuredByItsCard) {
    const std::vector<TranscriptItem> items{
        subagentItem("o1", R"({"prompt":"Check the tests"})", "done", oneChild()),
        subagentItem("o2", R"({"prompt":"Check the tests"})", std::nullopt)};
    const auto rows = transcriptListRows(items, {}, surroundings);
    TranscriptItemRowKind kind{TranscriptRowEnvironment{}};
    const auto& expandable = *rows[0].valueAs<TranscriptItemRow>();
    TranscriptRowState opened = rowState(expandable);
    // The handle carries no flag yet, so this is the closed height, and the bind count of 0 shows
    // it was measured from the text.
    const int closed = kind.measure(rows[0], 700, opened);
    EXPECT_EQ(kind.measureBindCount(), 0);
    opened.setFlag("expanded", true);
    EXPECT_FALSE(fastTranscriptRowHeight(expandable, opened, 700, &environment));
    // The kind takes the same flagged state to its own view, which has to come out higher than the
    // closed card.
    EXPECT_GT(kind.measure(rows[0], 700, opened), closed) << "the open stream is measured";
    EXPECT_EQ(kind.measureBindCount(), 1);
    EXPECT_FALSE(fastTranscriptRowHeight(expandable, rowState(expandable), 120, &environment))
        << "a row too narrow for the title is left to the card";

    // Nothing to open onto: the card stays closed whatever the state says.
    const auto& bare = *rows[1].valueAs<TranscriptItemRow>();
    // Models a flag that says open for a card with nothing inside.
    TranscriptRowState stale = rowState(bare);
    stale.setFlag("expanded", true);
    const std::optional<int> fast = fastTranscriptRowHeight(bare, stale, 700, &environment);
    ASSERT_TRUE(fast);
    // The view is bound with the flag set as well, so the two agree only if both ignore it.
    view->bind(bare, stale);
    EXPECT_EQ(*fast, view->settledHeight(700));
    view->unbind();
}

// One subagent of several started at once: `output` its result (none: still running).
TranscriptToolEntry agent(std::string id, std::string_view input, std::optional<std::string> output,
                          bool withChild = false, bool isError = false) {
    auto call = std::make_shared<const ToolCall>(ToolCall{id, "Task", JSONValue::parse(input)});
    std::shared_ptr<const ToolResult> result;
    if (output) result = std::make_shared<const ToolResult>(ToolResult{id, JSONValue(*output), isError});
    // Read before the result is moved into the entry, because a shared pointer that was moved from
    // is empty.
    const bool finished = bool(result);
    return {std::move(call), std::move(result), finished,
            withChild ? oneChild() : std::vector<TranscriptItem>{}};
}

// A Devanagari syllable: a line holding it is a pixel higher than one of Latin letters alone,
// so a label's height tells whether the syllable's word reached its one line.
const std::string tallSyllable = "\xe0\xa4\xb9\xe0\xa4\xbf";

// Groups made up of subagent calls alone are drawn as one card with a line for each agent, and all
// these closed ones have to be answered at every width.
TEST_F(TranscriptRowMeasureTest, ClosedOrchestrationCardsMeasureAsTheirCards) {
    struct Case {
        const char* name;
        std::vector<TranscriptToolEntry> entries;
    };
    const std::vector<Case> cases = {
        {"two running",
         {agent("a1", R"({"prompt":"Check the tests"})", std::nullopt),
          agent("a2", R"({"prompt":"Read the docs"})", std::nullopt)}},
        {"done with children and reports",
         {agent("b1", R"({"prompt":"Check","subagent_type":"Explore"})", "ok", true),
          agent("b2", R"({"description":"Review"})", "All good")}},
        {"one failed, one running",
         {agent("c1", R"({"prompt":"Build"})", "boom", false, true),
          agent("c2", R"({"prompt":"Wait"})", std::nullopt)}},
        {"done without report or children", {agent("d1", R"({"prompt":"x"})", ""), agent("d2", R"({})", "")}},
        {"labels too long for a line",
         {agent("e1", R"({"prompt":")" + repeated("investigate", 80) + R"("})", "ok", true),
          agent("e2", R"({"prompt":")" + std::string(300, 'x') + R"("})", std::nullopt)}},
        {"a label over lines",
         {agent("f1", R"({"prompt":"one\ntwo\nthree"})", "ok"), agent("f2", "[1]", "ok")}},
        {"taller letters",
         {agent("g1", R"({"prompt":")" + tallSyllable + R"("})", "ok", true),
          agent("g2", R"({"prompt":"\u6f22\u5b57"})", std::nullopt)}},
    };
    std::vector<TranscriptToolEntry> many;
    // Mixes the conditions: agents 0, 3, 6 and 9 are still running, the others are done, and the
    // even ones have a child. Agent 0 is thus running with a child and agent 1 done without one.
    for (int i = 0; i < 12; ++i)
        many.push_back(agent("m" + std::to_string(i), R"({"prompt":"Part )" + std::to_string(i) + R"("})",
                             i % 3 ? std::optional<std::string>("ok") : std::nullopt, i % 2 == 0));
    std::vector<Case> all = cases;
    all.push_back({"twelve", many});
    for (const Case& c : all) {
        const std::vector<TranscriptItem> one{group(c.entries)};
        // A card counts as one row however many agents it lists, so the twelve agents also give
        // three answers.
        EXPECT_EQ(expectSameHeights(one, c.name), int(std::size(widths)))
            << c.name << " is measured from its text";
    }
}

// A label a pixel either side of the width its line holds: the glyph's column, the spacings, the
// chevron's width or the margins taken a pixel wrong show here.
TEST_F(TranscriptRowMeasureTest, OrchestrationLabelJustNarrowerOrWiderThanItsRoomMeasuresAsItsCard) {
    const QFontMetrics label(TextStyles::font(TextStyle::callout));
    // With a child the first agent's line gets a chevron, which takes room from the label, so the
    // edge lies at another width and both have to be tried.
    for (const bool opens : {false, true})
        for (const int width : widths) {
            // The taller word after a space: a line that ends before it is as high as Latin.
            std::string text = " " + tallSyllable;
            // Starts the label at 60 pixels less than the row, 240 at width 300. The widths below,
            // from 280 to 340, then go from too little room for the whole label to enough.
            while (label.horizontalAdvance(QString::fromStdString(text)) < width - 60)
                text.insert(0, "i");
            const std::vector<TranscriptItem> one{group(
                {agent("l1", R"({"prompt":")" + text + R"("})", "ok", opens), agent("l2", "{}", "ok")})};
            const auto rows = transcriptListRows(one, {}, surroundings);
            const auto& row = *rows[0].valueAs<TranscriptItemRow>();
            std::set<int> heights;
            // Sixty-one widths, reaching further up than down because the glyph, the spacings and
            // the chevron all take room from the label.
            for (int at = width - 20; at <= width + 40; ++at) {
                const std::optional<int> fast = fastTranscriptRowHeight(row, rowState(row), at, &environment);
                ASSERT_TRUE(fast) << at;
                EXPECT_EQ(*fast, viewHeight(row, at))
                    << (opens ? "with a chevron, " : "") << text.size() << " letters at " << at;
                heights.insert(*fast);
            }
            // The line has one height with the tall syllable cut off and another with it shown.
            // Seeing both proves that the widths crossed the edge.
            EXPECT_EQ(heights.size(), 2u) << "the label's last word reaches its line within the widths tried";
        }
}

TEST_F(TranscriptRowMeasureTest, AnOrchestrationCardWithAnOpenRowIsMeasuredByItsCard) {
    const std::vector<TranscriptItem> items{group({agent("o1", R"({"prompt":"Check"})", "ok", true),
                                                   agent("o2", R"({"prompt":"Read"})", std::nullopt)})};
    const auto rows = transcriptListRows(items, {}, surroundings);
    const auto& row = *rows[0].valueAs<TranscriptItemRow>();
    ASSERT_TRUE(fastTranscriptRowHeight(row, rowState(row), 700, &environment));
    // Nothing is open yet at this point, so the narrow width alone makes the fast path decline.
    EXPECT_FALSE(fastTranscriptRowHeight(row, rowState(row), 120, &environment))
        << "a row too narrow for the texts is left to the card";

    // A row with nothing to open onto stays closed whatever its state says.
    TranscriptRowState state = rowState(row);
    TranscriptRowState stale = state.child("o2");
    // Agent o2 is running and has no child, so there is nothing for the flag to open.
    stale.setFlag("expanded", true);
    // The flag was set on the child state, and the row's state is what is passed in: the measure
    // has to look up each agent's state from there.
    const std::optional<int> fast = fastTranscriptRowHeight(row, state, 700, &environment);
    ASSERT_TRUE(fast);
    view->bind(row, state);
    EXPECT_EQ(*fast, view->settledHeight(700));
    view->unbind();

    // Agent o1 has a child and a report, so the same flag does open it, and one open agent is
    // enough for the fast path to decline the whole card.
    TranscriptRowState opened = state.child("o1");
    opened.setFlag("expanded", true);
    EXPECT_FALSE(fastTranscriptRowHeight(row, state, 700, &environment));
    // Bound again after the flag was set, so the card is built with the agent open, and its height
    // is compared with the closed one from above.
    view->bind(row, state);
    EXPECT_GT(view->settledHeight(700), *fast) << "the open stream is measured";
    view->unbind();
}

// The glyphs, the chip and the fonts follow the application's text size: a size worked out once
// (the chip's) or a column scaled twice shows at any size but the standard one.
TEST_F(TranscriptRowMeasureTest, SubagentCardsMeasureAsTheirCardsAtALargerTextSize) {
    // Two single cards, one with a long task and a kind, one still running, and a group whose
    // three agents are done, running and failed.
    const std::vector<TranscriptItem> cards = {
        subagentItem("z1", R"({"prompt":")" + repeated("check", 30) + R"(","subagent_type":"Explore"})",
                     "done", oneChild()),
        subagentItem("z2", R"({"prompt":"Wait"})", std::nullopt),
        group({agent("z3", R"({"prompt":"Check"})", "ok", true),
               agent("z4", R"({"prompt":"Read"})", std::nullopt),
               agent("z5", R"({"prompt":"Fail"})", "boom", false, true)}),
    };
    // Measured at the standard size first, so anything worked out once and then kept is already in
    // place when the font changes.
    EXPECT_EQ(expectSameHeights(cards, "standard size"), int(cards.size() * std::size(widths)));
    const QFont standard = QApplication::font();
    QFont larger = standard;
    larger.setPointSizeF(standard.pointSizeF() * 1.35);
    // No new environment is made here, so the view created at the standard size is used again and
    // has to follow the change by itself.
    QApplication::setFont(larger);
    EXPECT_EQ(expectSameHeights(cards, "larger size"), int(cards.size() * std::size(widths)));
    // Puts the application's font back, since it is shared with the tests that run after this one.
    QApplication::setFont(standard);
}

} // namespace
} // namespace morvane
