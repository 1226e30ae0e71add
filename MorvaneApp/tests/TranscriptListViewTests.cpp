/*
 * Drives a shown TranscriptListView through its public calls and checks which rows it binds,
 * measures, estimates and moves. The row kinds defined here count calls by row id, compute heights
 * by arithmetic so that 20,000 rows stay cheap, or open and close through the list's own view
 * state. A test hands rows over, scrolls or resizes, then compares counters and row rectangles
 * with what it worked out itself. Rectangles are in viewport coordinates, so a row above the view
 * has a negative top. Tests of movement replace the animation clock and advance it by hand.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../bench/TranscriptBenchCorpus.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/ThemeQt.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "TranscriptRows/TranscriptRows.h"
#include "Views/PlainTranscriptRows.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

constexpr int corpusRowCount = 10000;

// The first 10,000 plain rows of the benchmarks' transcript, as the open chat shows them.
const std::vector<TranscriptListRow>& corpusRows() {
    // Built once on first use and handed out by const reference, so a test that edits rows works
    // on a copy. Row ids are the same in each test, which lets a test replace a row and keep its
    // id.
    static const std::vector<TranscriptListRow> rows = [] {
        std::vector<AgentEvent> oneTurn;
        benchcorpus::addTurn(oneTurn, 0);
        // The rows one turn yields are counted rather than assumed, so the loop below can work out
        // how many turns to add. That loop ends because this number is above zero.
        const std::size_t perTurn = plainTranscriptRows(shareEvents(oneTurn), {}, "/work/project").size();
        std::vector<AgentEvent> events;
        // Adds one turn more than the rounded-up quotient. If a turn gave 7 rows, turns 0 to 1,429
        // would be added, 10,010 rows in all, and turn 1,430 would stop the loop because 10,010 is
        // not below 10,007.
        for (std::size_t turn = 0; turn * perTurn < corpusRowCount + perTurn; ++turn)
            benchcorpus::addTurn(events, int(turn));
        std::vector<TranscriptListRow> all =
            plainTextTranscriptRows(plainTranscriptRows(shareEvents(std::move(events)), {}, "/work/project"));
        // Cuts the surplus. Were there fewer rows than this, resize would instead pad the list
        // with default-made rows.
        all.resize(corpusRowCount);
        return all;
    }();
    return rows;
}

// Rows whose height follows their text and the width as wrapped text does, cheap to measure, so
// that a long list shows what is measured and what only estimated.
struct WrappedRow {
    // The length stands for the text: no string is stored, and two rows made apart with the same
    // number compare equal.
    int characters = 0;
    friend bool operator==(const WrappedRow&, const WrappedRow&) = default;
};

// Height is a pure function of the row and the width, so a test can work out the expected height
// through heightAt without raising the measures counter.
class WrappedKind : public TranscriptRowKind {
public:
    static constexpr const char* name = "wrapped";
    static int heightAt(int characters, int width) {
        // At least one character fits a line, which keeps the line count below from dividing by
        // zero at widths under 8.
        const int perLine = std::max(1, width / 8);
        // Rounds the line count up. At width 240 a line holds 30 characters, so 61 characters take
        // (61 + 29) / 30 = 3 lines and 68 pixels. One to 30 characters take 28 pixels, the least a
        // non-empty row can have.
        return 20 * ((characters + perLine - 1) / perLine) + 8;
    }
    int measures = 0;
    int measure(const TranscriptListRow& row, int width, const TranscriptRowState&) override {
        ++measures;
        // The value is dereferenced unchecked, so a row under this kind's name must carry a
        // WrappedRow.
        return heightAt(row.valueAs<WrappedRow>()->characters, width);
    }
    QWidget* createWidget(QWidget* parent) override { return new QLabel(parent); }
    // The label shows the number alone and has no say in the row's height, which the list takes
    // from measure.
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState) override {
        static_cast<QLabel&>(widget).setText(QString::number(row.valueAs<WrappedRow>()->characters));
    }
};

// Row i has 20 to 400 characters, in a pattern that does not repeat within a screen.
std::vector<TranscriptListRow> wrappedRows(int count) {
    std::vector<TranscriptListRow> rows;
    rows.reserve(std::size_t(count));
    // 7919 and 381 share no factor, so the lengths run through all 381 values before repeating:
    // rows 0, 1 and 2 have 20, 319 and 237 characters. The product stays within an int for the
    // 20,000 rows used here, with 158,372,081 for the last.
    for (int i = 0; i < count; ++i)
        rows.push_back(TranscriptListRow::of("w" + std::to_string(i), WrappedKind::name,
                                             WrappedRow{20 + (i * 7919) % 381}));
    return rows;
}

// Plain rows that count what the list asks of them, by row id.
class CountingPlainTextKind : public PlainTextRowKind {
public:
    using PlainTextRowKind::PlainTextRowKind;
    // operator[] adds an id at zero, so size is the number of distinct ids asked about and total
    // the number of calls. When both are 300, each of 300 ids was measured exactly once. Rows that
    // share an id share a count.
    std::map<std::string, int> measures, binds;
    // Called after the set-up steps of a test, so that what follows counts from zero.
    void forget() {
        measures.clear();
        binds.clear();
    }
    int total(const std::map<std::string, int>& counts) const {
        int sum = 0;
        for (const auto& [id, n] : counts)
            sum += n;
        return sum;
    }
    int measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) override {
        ++measures[row.id];
        return PlainTextRowKind::measure(row, width, state);
    }
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) override {
        ++binds[row.id];
        PlainTextRowKind::bind(widget, row, state);
    }
};

// A row with a title that opens and closes its body: view state the list must keep.
struct DisclosureRow {
    QString title, body;
    friend bool operator==(const DisclosureRow&, const DisclosureRow&) = default;
};

// The button does not touch the body. It flips a flag in the row's state, the list answers by
// measuring and binding the row again, and showRow then draws the new state. Because widgets pass
// from row to row, nothing about being open is remembered here apart from the state handed in. The
// class has no Q_OBJECT, so the tests find it with dynamic_cast.
class DisclosureWidget : public QWidget {
public:
    explicit DisclosureWidget(QWidget* parent)
        : QWidget(parent), toggle(new QPushButton(this)), body(new QLabel(this)) {
        body->setTextFormat(Qt::PlainText);
        body->setWordWrap(true);
        // state is empty until the first showRow, so a click needs a widget that has already been
        // bound to a row.
        QObject::connect(toggle, &QPushButton::clicked, this,
                         [this] { state->setFlag("expanded", !state->flag("expanded")); });
    }
    // Sets title, body text and visibility on each call, whichever row the widget showed before.
    // Leaving one out would let the last row's look show through.
    void showRow(const DisclosureRow& row, TranscriptRowState rowState) {
        state = std::move(rowState);
        const bool open = state->flag("expanded");
        toggle->setText((open ? QStringLiteral("\u25BE ") : QStringLiteral("\u25B8 ")) + row.title);
        body->setText(row.body);
        body->setVisible(open);
    }
    // At the closed height of 28 the body gets 0 pixels, at the open height of 88 it gets 60. The
    // max keeps the body's height from going negative while the widget is smaller than its header.
    void resizeEvent(QResizeEvent*) override {
        toggle->setGeometry(0, 0, width(), headerHeight);
        body->setGeometry(0, headerHeight, width(), std::max(0, height() - headerHeight));
    }
    static constexpr int headerHeight = 28;
    static constexpr int bodyHeight = 60;
    QPushButton* toggle;
    QLabel* body;
    // Optional because the widget is created before it has a row, and each bind replaces the value
    // with the new row's state.
    std::optional<TranscriptRowState> state;
};

class DisclosureKind : public TranscriptRowKind {
public:
    static constexpr const char* name = "disclosure";
    std::map<std::string, int> measures;
    // Ignores the width, so a row is 28 high when closed and 88 when open however wide the list
    // is. Reading the flag from the state gives the height without a widget.
    int measure(const TranscriptListRow& row, int, const TranscriptRowState& state) override {
        ++measures[row.id];
        return DisclosureWidget::headerHeight + (state.flag("expanded") ? DisclosureWidget::bodyHeight : 0);
    }
    QWidget* createWidget(QWidget* parent) override { return new DisclosureWidget(parent); }
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) override {
        static_cast<DisclosureWidget&>(widget).showRow(*row.valueAs<DisclosureRow>(), std::move(state));
    }
};

// All rows made here share one body, so two with the same id and different titles are the same row
// with changed content, which is how a test renames one.
TranscriptListRow disclosure(std::string id, QString title) {
    return TranscriptListRow::of(
        std::move(id), DisclosureKind::name,
        DisclosureRow{std::move(title), QStringLiteral("The body of the disclosure.")});
}

class TranscriptListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        view = std::make_unique<TranscriptListView>(nullptr);
        auto kind = std::make_unique<CountingPlainTextKind>(view->font());
        // The view takes ownership of both kinds, and the raw pointers kept here are usable as
        // long as it holds them. Each is read before its unique_ptr is moved from.
        plain = kind.get();
        view->registerKind(PlainTextRowKind::name, std::move(kind));
        auto disclosures = std::make_unique<DisclosureKind>();
        disclosureKind = disclosures.get();
        view->registerKind(DisclosureKind::name, std::move(disclosures));
        view->resize(760, 600);
        view->show();
        // A list that is not shown lays nothing out, so the tests need the window exposed before
        // they read rectangles and widgets.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    QScrollBar& bar() { return *view->verticalScrollBar(); }
    // Counts rows that overlap the range, taking the lower edge as bottom plus 1 because QRect's
    // bottom is the last pixel inside. For the range 0 to 600, a row at top -30 with height 30
    // ends at 0 and is left out, while one at top 599 is counted.
    std::int64_t rowsMeeting(int from, int to) {
        std::int64_t meeting = 0;
        for (int i = 0; i < view->count(); ++i) {
            const QRect rect = view->rowRect(i);
            if (rect.bottom() + 1 > from && rect.top() < to) ++meeting;
        }
        return meeting;
    }
    // Every row in view has a widget where the list placed it; widgets are only for the rows
    // in view and the margin.
    void expectWidgetsForTheBandOnly() {
        // Rows in the margin may have a widget or not; rows in view must have one, and rows beyond
        // the margin must not. The comparison with liveRowCount at the end catches a widget
        // counted as live that no row answers for. Geometry is compared exactly, so this is for
        // moments when no width glide is under way.
        const int margin = view->listGeometry().margin;
        const int height = view->viewport()->height();
        int withWidgets = 0;
        for (int i = 0; i < view->count(); ++i) {
            const QRect rect = view->rowRect(i);
            const bool inView = rect.bottom() + 1 > 0 && rect.top() < height;
            const bool inBand = rect.bottom() + 1 > -margin && rect.top() < height + margin;
            QWidget* widget = view->widgetForRow(i);
            if (inView) {
                // This ASSERT leaves the helper and not the test, so a caller that loops has to
                // look at HasFailure itself to stop early.
                ASSERT_NE(widget, nullptr) << "row " << i << " is in view";
                EXPECT_TRUE(widget->isVisible());
                EXPECT_EQ(widget->geometry(), rect) << "row " << i;
            }
            if (widget) {
                EXPECT_TRUE(inBand) << "row " << i << " at " << rect.top() << " has a widget";
                ++withWidgets;
            }
        }
        EXPECT_EQ(withWidgets, view->liveRowCount());
    }

    std::unique_ptr<TranscriptListView> view;
    CountingPlainTextKind* plain = nullptr;
    DisclosureKind* disclosureKind = nullptr;
};

TEST_F(TranscriptListViewTest, LiveWidgetsStayWithinTheViewAndItsMarginWhileScrollingEndToEnd) {
    view->setRows(corpusRows());
    ASSERT_EQ(view->count(), corpusRowCount);
    EXPECT_TRUE(view->isAtEnd()) << "a list opens at its end";

    // The band is the view plus its margin on both sides. Its row count, taken at the end of the
    // list, sets the scale for the measuring limits here and after the resize.
    const int bandRows = int(
        rowsMeeting(-view->listGeometry().margin, view->viewport()->height() + view->listGeometry().margin));
    EXPECT_GT(bandRows, 0);
    EXPECT_LE(plain->total(plain->measures), 2 * bandRows) << "only the rows near the view are measured";
    EXPECT_LT(view->liveRowCount(), 100);

    bar().setValue(0);
    int steps = 0;
    // Half a page per step, so each stop overlaps the one before and no row is jumped over. The
    // maximum is read again each time because measuring replaces estimates and can change it; the
    // loop ends once y equals the maximum after the move.
    for (int y = 0;; y = std::min(y + bar().pageStep() / 2, bar().maximum())) {
        bar().setValue(y);
        expectWidgetsForTheBandOnly();
        if (::testing::Test::HasFailure()) return;
        ++steps;
        if (y == bar().maximum()) break;
    }
    EXPECT_GT(steps, 100) << "the whole transcript was scrolled through";
    EXPECT_EQ(plain->total(plain->measures), corpusRowCount) << "each row measured once as it came near";
    // Together with the total above, this rules out one row measured twice while another is
    // missed.
    EXPECT_EQ(plain->measures.size(), std::size_t(corpusRowCount));
    EXPECT_EQ(view->estimatedRowCount(), 0);
    EXPECT_LT(view->peakLiveRowCount(), 100);
    EXPECT_LE(view->createdWidgetCount(), view->peakLiveRowCount() + 32)
        << "widgets are reused as rows scroll in and out, not made per row";

    // A narrower list measures the rows near the view again at its new width, estimates the
    // others from them, and the rows wrap taller.
    const std::int64_t before = view->rowRect(view->count() - 1).bottom() - view->rowRect(0).top();
    view->resize(240, 600);
    QApplication::processEvents();
    // The counter still holds the 10,000 measurements of the scroll, so the new width has an
    // allowance of four bands.
    EXPECT_LE(plain->total(plain->measures), corpusRowCount + 4 * bandRows);
    EXPECT_GT(view->rowRect(view->count() - 1).bottom() - view->rowRect(0).top(), before);
    expectWidgetsForTheBandOnly();
}

TEST_F(TranscriptListViewTest, AnExpandedRowScrolledAwayAndBackStaysExpanded) {
    std::vector<TranscriptListRow> rows = corpusRows();
    // The new rows take over the ids of the rows they replace, and view state is kept by id.
    rows[3] = disclosure(rows[3].id, QStringLiteral("Opened by the user"));
    rows[4] = disclosure(rows[4].id, QStringLiteral("Left closed"));
    view->setRows(rows);
    bar().setValue(0);
    auto* opened = dynamic_cast<DisclosureWidget*>(view->widgetForRow(3));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(view->rowRect(3).height(), DisclosureWidget::headerHeight) << "a row starts collapsed";
    // Row 5 is the first row below both disclosures and shows whether opening row 3 pushes the
    // rest down: that row goes from 28 to 88 high, so this one has to move by 60.
    const int belowBefore = view->rowRect(5).top();
    const int topBefore = view->rowRect(3).top();

    // The click is handled before mouseClick returns, so the new rectangles can be read at once
    // without running the event loop.
    QTest::mouseClick(opened->toggle, Qt::LeftButton);
    EXPECT_EQ(view->rowRect(3).height(), DisclosureWidget::headerHeight + DisclosureWidget::bodyHeight);
    EXPECT_EQ(view->rowRect(5).top(), belowBefore + DisclosureWidget::bodyHeight)
        << "the rows below move down";
    EXPECT_TRUE(opened->body->isVisible());
    EXPECT_EQ(view->rowRect(3).top(), topBefore) << "the row keeps its place";
    testing::saveViewPNG(*view, "transcript-list-expanded");

    // The pointer in opened must not be read for row 3 after this scroll, which is why the widget
    // is looked up again below.
    bar().setValue(bar().maximum());
    EXPECT_EQ(view->widgetForRow(3), nullptr) << "the row's widget went to other rows";
    bar().setValue(0);
    auto* again = dynamic_cast<DisclosureWidget*>(view->widgetForRow(3));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->body->isVisible()) << "the row came back expanded";
    EXPECT_TRUE(again->toggle->text().startsWith(QStringLiteral("\u25BE")));
    auto* closed = dynamic_cast<DisclosureWidget*>(view->widgetForRow(4));
    ASSERT_NE(closed, nullptr);
    EXPECT_FALSE(closed->body->isVisible()) << "its neighbour did not take its state";

    // A row of the card's own stream changes: the card is measured again, and the change is
    // kept under the card's id and the row's.
    const int measuresBefore = disclosureKind->measures[rows[3].id];
    // Sets a flag on a state nested under the row's, as a card with rows of its own would. A
    // disclosure's height does not depend on it; the checks are that a nested change reaches the
    // list and is stored under the path of both ids, not under the child's id alone.
    again->state->child("tool-child").setFlag("expanded", true);
    EXPECT_EQ(disclosureKind->measures[rows[3].id], measuresBefore + 1);
    EXPECT_TRUE(view->viewState().flag({rows[3].id, "tool-child"}, "expanded"));
    EXPECT_FALSE(view->viewState().flag({"tool-child"}, "expanded"));

    // The item changes (a new list with another title): rebound, still expanded.
    rows[3] = disclosure(rows[3].id, QStringLiteral("Opened by the user, renamed"));
    view->setRows(rows);
    // Looked up again rather than reused, since new rows may give this one another widget.
    again = dynamic_cast<DisclosureWidget*>(view->widgetForRow(3));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->toggle->text().endsWith(QStringLiteral("renamed")));
    EXPECT_TRUE(again->body->isVisible());

    // Another chat starts with every row as first shown.
    view->reset();
    // The ids are the same as before the reset, so a row still open here would mean that its state
    // had outlived the chat.
    view->setRows(rows);
    bar().setValue(0);
    EXPECT_EQ(view->rowRect(3).height(), DisclosureWidget::headerHeight);
}

TEST_F(TranscriptListViewTest, ANewListBindsAndMeasuresOnlyTheRowsThatChanged) {
    view->setRows(corpusRows());
    bar().setValue(bar().maximum() / 2);
    int firstInView = 0;
    // Stops at the first row whose last pixel is at 0 or below, the topmost row at least partly in
    // view.
    while (view->rowRect(firstInView).bottom() < 0)
        ++firstInView;
    // Two rows below the anchor, so a change in this row's height cannot by itself move the anchor
    // whose top is compared.
    const int inView = firstInView + 2;
    ASSERT_NE(view->widgetForRow(inView), nullptr);

    struct Case {
        const char* name;
        std::function<void(std::vector<TranscriptListRow>&)> change;
        int measures, binds;
    };
    // Keeps the id and replaces the text, which makes it the same row with other content.
    auto retitled = [](TranscriptListRow row, const char* text) {
        return PlainTextRowKind::row(row.id, {QString::fromUtf8(text), PlainTextRow::Tone::primary});
    };
    const std::vector<Case> cases = {
        // Equal by value, not by being the same object.
        {"every row made anew, equal", [](auto&) {}, 0, 0},
        {"one row in view changed",
         [&](auto& rows) {
             rows[std::size_t(inView)] = retitled(rows[std::size_t(inView)], "Changed in view");
         },
         1, 1},
        // Far from the view, its old height stands in until it comes near.
        {"one row far above the view changed",
         [&](auto& rows) { rows[10] = retitled(rows[10], "Changed far away"); }, 0, 0},
        {"the same text in the other tone",
         [&](auto& rows) {
             auto* value = rows[std::size_t(inView)].template valueAs<PlainTextRow>();
             rows[std::size_t(inView)] = PlainTextRowKind::row(
                 rows[std::size_t(inView)].id,
                 {value->text, value->tone == PlainTextRow::Tone::primary ? PlainTextRow::Tone::secondary
                                                                          : PlainTextRow::Tone::primary});
         },
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the unchanged corpus, so one case's edit does not carry into
        // the next.
        view->setRows(corpusRows());
        std::vector<TranscriptListRow> rows;
        // Builds new row objects from copied values, so the list has to compare contents to find
        // them equal.
        for (const TranscriptListRow& row : corpusRows())
            rows.push_back(PlainTextRowKind::row(row.id, *row.valueAs<PlainTextRow>()));
        c.change(rows);
        // Cleared after the baseline rows are in, so that undoing the previous case's change is
        // not counted.
        plain->forget();
        const int top = view->rowRect(firstInView).top();
        view->setRows(std::move(rows));
        EXPECT_EQ(plain->total(plain->measures), c.measures);
        EXPECT_EQ(plain->total(plain->binds), c.binds);
        if (c.binds == 1) {
            EXPECT_EQ(plain->binds.count(view->row(inView).id), 1u) << "the changed row";
        }
        EXPECT_EQ(view->rowRect(firstInView).top(), top) << "the first row in view keeps its place";
    }

    // A row inserted far above the view: estimated, nothing in view rebound, nothing in view
    // moves; it is measured once it comes near.
    std::vector<TranscriptListRow> rows = corpusRows();
    view->setRows(rows);
    const std::string anchorID = view->row(firstInView).id;
    const int top = view->rowRect(firstInView).top();
    // Goes in at index 5, above the anchor, so each row after it gains one index and the anchor is
    // found at firstInView + 1 below.
    rows.insert(rows.begin() + 5,
                PlainTextRowKind::row(
                    "inserted", {QStringLiteral("A note that arrived late"), PlainTextRow::Tone::secondary}));
    plain->forget();
    view->setRows(rows);
    EXPECT_EQ(plain->total(plain->measures), 0);
    EXPECT_EQ(plain->total(plain->binds), 0);
    EXPECT_EQ(view->row(firstInView + 1).id, anchorID);
    EXPECT_EQ(view->rowRect(firstInView + 1).top(), top);
    bar().setValue(0);
    // An id without an entry reads as 0 here, so the check also fails if the row was not measured
    // at all.
    EXPECT_EQ(plain->measures["inserted"], 1);
    EXPECT_EQ(plain->binds["inserted"], 1);
}

// A tail handed on its own leaves the rows before it alone (no measure, no bind, the same
// widgets) and ends exactly as the whole list handed to a second list does.
TEST_F(TranscriptListViewTest, ATailReplacedLeavesTheRowsBeforeItAndEndsAsTheWholeListWould) {
    TranscriptListView whole(nullptr);
    // The second list uses the plain kind without counters, so its work does not show up in the
    // counts of the first.
    whole.registerKind(PlainTextRowKind::name, std::make_unique<PlainTextRowKind>(whole.font()));
    whole.resize(view->size());
    whole.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&whole));

    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 300);
    view->setRows(rows);
    whole.setRows(rows);
    ASSERT_EQ(view->distanceFromEnd(), 0);
    // Row 290 lies before the tail, and its flag has to survive the replacement.
    view->viewState().setFlag({rows[290].id}, "opened", true);
    // Remembers which widget serves which row before the tail; rows without a widget are left out.
    std::map<int, QWidget*> widgets;
    for (int i = 0; i < 296; ++i)
        if (QWidget* widget = view->widgetForRow(i)) widgets[i] = widget;
    ASSERT_GT(widgets.size(), 5u);

    // From row 296 on: one row changed, one continues unchanged, two are new, and one of them
    // repeats the id of a row kept before the tail.
    std::vector<TranscriptListRow> next(rows.begin(), rows.begin() + 296);
    // The new tail has four rows, at 296 to 299, so the count stays 300 while old rows 298 and 299
    // give way to the two new ones.
    next.push_back(PlainTextRowKind::row(rows[296].id, {QStringLiteral("Rewritten while it streamed.")}));
    next.push_back(rows[297]);
    next.push_back(PlainTextRowKind::row("new-1", {QStringLiteral("A new reply at the end.")}));
    next.push_back(PlainTextRowKind::row(rows[5].id, {QStringLiteral("A row whose id came before.")}));
    plain->forget();
    // One list gets the start index and the four tail rows, the other all 300 rows, and from here
    // on the two have to agree.
    view->replaceRowsFrom(296, std::vector<TranscriptListRow>(next.begin() + 296, next.end()));
    whole.setRows(next);

    EXPECT_EQ(view->lastReplacedFrom(), 296);
    for (const auto& [id, n] : plain->measures)
        EXPECT_TRUE(id == rows[296].id || id == "new-1" || id == rows[5].id) << id << " measured again";
    // Row 297 was handed over again with equal content and is not among the three. The new row at
    // 299 is counted under the id it shares with row 5, which is why the loop above lets that id
    // through.
    EXPECT_EQ(plain->measures.size(), 3u);
    for (const auto& [index, widget] : widgets)
        EXPECT_EQ(view->widgetForRow(index), widget) << "row " << index << " keeps its widget";
    EXPECT_TRUE(view->viewState().flag({rows[290].id}, "opened"));
    ASSERT_EQ(view->count(), whole.count());
    for (int i = 0; i < whole.count(); ++i) {
        EXPECT_EQ(view->row(i).id, whole.row(i).id) << i;
        EXPECT_TRUE(view->row(i).sameContent(whole.row(i))) << i;
        EXPECT_EQ(view->rowRect(i), whole.rowRect(i)) << i;
    }
    EXPECT_EQ(view->contentHeight(), whole.contentHeight());
    EXPECT_EQ(view->distanceFromEnd(), 0) << "the list at its end follows the new tail";
    ASSERT_NE(view->widgetForRow(view->count() - 1), nullptr) << "a repeated id gets a row of its own";
    EXPECT_TRUE(view->widgetForRow(view->count() - 1)->isVisible());

    // A start past the end appends; a shorter tail drops the rows after it.
    view->replaceRowsFrom(10000, {PlainTextRowKind::row("new-2", {QStringLiteral("Appended.")})});
    // 10,000 is past the 300 rows, so the row lands at index 300 and the count becomes 301.
    EXPECT_EQ(view->count(), whole.count() + 1);
    EXPECT_EQ(view->row(view->count() - 1).id, "new-2");
    view->replaceRowsFrom(200, {});
    EXPECT_EQ(view->count(), 200);
    // The other list gets the same 200 rows whole, so equal content heights show that shortening
    // leaves nothing of the dropped rows behind.
    whole.setRows(std::vector<TranscriptListRow>(rows.begin(), rows.begin() + 200));
    EXPECT_EQ(view->contentHeight(), whole.contentHeight());
    EXPECT_EQ(view->distanceFromEnd(), 0);
}

TEST_F(TranscriptListViewTest, TheListFollowsTheEndOnlyWhileTheUserIsThere) {
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 200);
    view->setRows(rows);
    ASSERT_TRUE(view->isAtEnd());
    rows.push_back(PlainTextRowKind::row("reply", {QStringLiteral("A new reply at the end.")}));
    // The list is at its end when this row arrives, so it has to move down by what the row adds in
    // order to stay there.
    view->setRows(rows);
    EXPECT_TRUE(view->isAtEnd());
    EXPECT_EQ(bar().value(), bar().maximum());
    EXPECT_TRUE(view->widgetForRow(view->count() - 1)->isVisible());

    bar().setValue(bar().maximum() / 3);
    // Read back from the bar rather than computed, so the comparison after the new row is with the
    // place the list really took.
    const int value = bar().value();
    rows.push_back(PlainTextRowKind::row("reply-2", {QStringLiteral("Another reply.")}));
    view->setRows(rows);
    EXPECT_FALSE(view->isAtEnd());
    EXPECT_EQ(bar().value(), value) << "a user reading further up is not moved";

    view->scrollToEnd();
    EXPECT_TRUE(view->isAtEnd());
}

TEST_F(TranscriptListViewTest, ScrollToEndLandsOnTheLastRowAndReportsTheGeometry) {
    std::vector<int> distances;
    std::vector<qint64> heights;
    // Connected before the first setRows, so that the reports of the first layout are caught too.
    QObject::connect(view.get(), &TranscriptListView::distanceFromEndChanged,
                     [&](int distance) { distances.push_back(distance); });
    QObject::connect(view.get(), &TranscriptListView::contentHeightChanged,
                     [&](qint64 height) { heights.push_back(height); });
    view->setRows(corpusRows());
    ASSERT_FALSE(heights.empty());
    EXPECT_EQ(heights.back(), view->contentHeight());
    // The bar's range is the part of the content that does not fit. With content 5,000 high in a
    // view of 600 the maximum is 4,400, which is also the distance from the end when the list is
    // at its top.
    EXPECT_EQ(view->contentHeight(), bar().maximum() + view->viewport()->height());

    bar().setValue(0);
    ASSERT_FALSE(distances.empty());
    EXPECT_EQ(distances.back(), bar().maximum());
    const std::size_t heightReports = heights.size();

    view->scrollToEnd();
    EXPECT_EQ(view->distanceFromEnd(), 0);
    EXPECT_EQ(distances.back(), 0);
    EXPECT_EQ(heights.size(), heightReports) << "scrolling leaves the content's height alone";
    const QRect last = view->rowRect(view->count() - 1);
    // At the end, the last row's lower edge and the bottom padding fill the viewport exactly. A
    // row whose last pixel is 587, with a padding of 12, gives 587 + 1 + 12 = 600.
    EXPECT_EQ(last.bottom() + 1 + view->listGeometry().bottomPadding, view->viewport()->height());
    ASSERT_NE(view->widgetForRow(view->count() - 1), nullptr);
    EXPECT_TRUE(view->widgetForRow(view->count() - 1)->isVisible());
}

TEST_F(TranscriptListViewTest, HoldingTheEndFollowsNewRowsFromAnywhere) {
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 200);
    view->setRows(rows);
    bar().setValue(bar().maximum() / 3);
    // Holding is switched on a third of the way down, so the next rows take the list to its end
    // from a place where it would otherwise stay.
    view->setHoldsEnd(true);
    rows.push_back(PlainTextRowKind::row("reply", {QStringLiteral("A reply while the list settles.")}));
    view->setRows(rows);
    EXPECT_EQ(view->distanceFromEnd(), 0);

    // With the hold released the list keeps the user's place again. The last check confirms that
    // this place was beyond the distance at which the list would follow the end anyway.
    view->setHoldsEnd(false);
    bar().setValue(bar().maximum() / 3);
    const int value = bar().value();
    rows.push_back(PlainTextRowKind::row("reply-2", {QStringLiteral("Another reply.")}));
    view->setRows(rows);
    EXPECT_EQ(bar().value(), value);
    EXPECT_GT(view->distanceFromEnd(), view->listGeometry().followThreshold);
}

TEST_F(TranscriptListViewTest, AHiddenListReportsOnceShownAtItsEnd) {
    view->hide();
    std::vector<qint64> heights;
    QObject::connect(view.get(), &TranscriptListView::contentHeightChanged,
                     [&](qint64 height) { heights.push_back(height); });
    view->setRows(corpusRows());
    EXPECT_TRUE(heights.empty()) << "nothing is laid out while hidden";
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Exactly one report is allowed, so the first layout has to settle on its height before the
    // signal goes out.
    ASSERT_EQ(heights.size(), 1u);
    EXPECT_EQ(heights.back(), view->contentHeight());
    EXPECT_EQ(view->distanceFromEnd(), 0);
}

TEST_F(TranscriptListViewTest, ANewTextSizeMeasuresAndDrawsEveryRowAgainInIt) {
    const std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 300);
    view->setRows(rows);
    bar().setValue(0);
    const int before = view->rowRect(0).height();
    plain->forget();
    QFont larger = view->font();
    // Scales the point size, which Qt gives as -1 for a font set in pixels, so the view's font has
    // to be sized in points.
    larger.setPointSizeF(larger.pointSizeF() * 1.6);
    view->setFont(larger);
    EXPECT_GT(view->rowRect(0).height(), before);
    ASSERT_NE(view->widgetForRow(0), nullptr);
    EXPECT_EQ(view->widgetForRow(0)->font(), larger) << "the widget draws in the font it was measured in";
    // The counters were cleared just before the font changed, so the binds it caused must equal
    // the number of rows that have widgets.
    EXPECT_EQ(plain->total(plain->binds), view->liveRowCount());
    // The rows far from the view are measured in the new font as they come near, each once.
    for (int y = 0;; y = std::min(y + bar().pageStep(), bar().maximum())) {
        bar().setValue(y);
        if (y == bar().maximum()) break;
    }
    EXPECT_EQ(plain->measures.size(), 300u);
    // Rows measured during the font change and rows measured by the scroll add up to 300 calls
    // over 300 ids, so no row was measured in both.
    EXPECT_EQ(plain->total(plain->measures), 300);
}

TEST_F(TranscriptListViewTest, RowsOfAnUnknownKindTakeNoRoomAndTheOthersStillDraw) {
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 5);
    // No kind is registered under this name. The rows after it gain one index, so row 3 below is
    // the corpus's row 2.
    rows.insert(rows.begin() + 2, TranscriptListRow::of("odd", "notRegistered", 42));
    view->setRows(rows);
    bar().setValue(0);
    EXPECT_EQ(view->rowRect(2).height(), 0);
    EXPECT_EQ(view->widgetForRow(2), nullptr);
    EXPECT_NE(view->widgetForRow(3), nullptr);
}

// 20,000 rows: opening, resizing and jumping to either end measure about a screenful each, and
// the ends land exactly on the first and the last row.
TEST_F(TranscriptListViewTest, ALongListMeasuresOnlyTheRowsNearTheViewAndLandsExactlyAtItsEnds) {
    auto owned = std::make_unique<WrappedKind>();
    // Valid for as long as the view keeps the kind, since ownership moves to it on the next line.
    WrappedKind& kind = *owned;
    view->registerKind(WrappedKind::name, std::move(owned));
    const std::vector<TranscriptListRow> rows = wrappedRows(20000);
    const int margin = view->listGeometry().margin;
    // The most rows the band can hold: every row is at least 28 high.
    const int bandMost = (view->viewport()->height() + 2 * margin) / (28 + view->listGeometry().spacing) + 2;
    const auto expectExactEnd = [&] {
        EXPECT_EQ(view->distanceFromEnd(), 0);
        EXPECT_TRUE(view->isAtEnd());
        const QRect last = view->rowRect(view->count() - 1);
        EXPECT_EQ(last.bottom() + 1 + view->listGeometry().bottomPadding, view->viewport()->height());
        // The last row has 20 + 287 = 307 characters. At a row width of 480, for example, 60 fit a
        // line and the row takes 6 lines, which is 128 pixels.
        EXPECT_EQ(last.height(), WrappedKind::heightAt(20 + ((19999 * 7919) % 381), view->rowWidth()));
        ASSERT_NE(view->widgetForRow(view->count() - 1), nullptr);
        EXPECT_EQ(view->widgetForRow(view->count() - 1)->geometry(), last);
    };

    struct Step {
        const char* name;
        std::function<void()> act;
        bool atEnd;
    };
    // The order matters: each step starts from where the one before left the list, so a resize
    // made at the end has to keep the end, and each jump to the top starts from there.
    const std::vector<Step> steps = {
        {"open", [&] { view->setRows(rows); }, true},
        {"narrower", [&] { view->resize(500, 600); }, true},
        {"to the top", [&] { bar().setValue(0); }, false},
        {"back to the end", [&] { view->scrollToEnd(); }, true},
        {"wider", [&] { view->resize(900, 500); }, true},
        {"to the top again", [&] { bar().setValue(0); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Each step is counted alone, so a cheap step cannot hide a costly one.
        kind.measures = 0;
        step.act();
        QApplication::processEvents();
        EXPECT_LE(kind.measures, 2 * bandMost) << "about a screenful measured";
        EXPECT_GT(view->estimatedRowCount(), 15000) << "the rest only estimated";
        EXPECT_EQ(view->contentHeight(), bar().maximum() + view->viewport()->height())
            << "the scroll bar spans the estimated content";
        expectWidgetsForTheBandOnly();
        if (step.atEnd) {
            expectExactEnd();
        } else {
            EXPECT_EQ(bar().value(), 0);
            EXPECT_EQ(view->rowRect(0).top(), view->listGeometry().topPadding);
            // Row 0 has 20 characters, which is one line and 28 pixels at a row width of 160 or
            // more.
            EXPECT_EQ(view->rowRect(0).height(), WrappedKind::heightAt(20, view->rowWidth()));
        }
    }

    // A width seen before takes the heights kept at it: nothing is measured again.
    view->resize(500, 600);
    QApplication::processEvents();
    // The steps above stopped at the top at both widths, 500 and 900, so the rows near it already
    // have a height for each. The counter is cleared after this first switch and covers the second
    // alone.
    bar().setValue(0);
    kind.measures = 0;
    view->resize(900, 500);
    QApplication::processEvents();
    EXPECT_EQ(kind.measures, 0);
}

// The estimates are corrected as rows are measured, but what the user sees stays put: the first
// row in view keeps its offset through a jump, a row above it that grows, and its own change.
TEST_F(TranscriptListViewTest, CorrectionsAndChangesKeepTheFirstRowInViewInPlace) {
    auto owned = std::make_unique<WrappedKind>();
    WrappedKind& kind = *owned;
    view->registerKind(WrappedKind::name, std::move(owned));
    std::vector<TranscriptListRow> rows = wrappedRows(20000);
    view->setRows(rows);

    // A jump into the middle: the rows there carry estimates until they are measured.
    bar().setValue(bar().maximum() / 2);
    expectWidgetsForTheBandOnly();
    int first = 0;
    {
        const auto rowAt = [&](int y) {
            for (int i = 0; i < view->count(); ++i)
                if (view->rowRect(i).bottom() >= y) return i;
            return -1;
        };
        // The topmost row whose last pixel is at 0 or below, found by walking the list from its
        // start.
        first = rowAt(0);
    }
    // More than 5,000 rows above leave room for the case that changes a row 3,000 further up.
    ASSERT_GT(first, 5000);
    // The offset all cases are held to. It is not read again between them, so a small drift in one
    // case would still show in the next.
    const int top = view->rowRect(first).top();
    EXPECT_EQ(
        view->rowRect(first).height(),
        WrappedKind::heightAt(rows[std::size_t(first)].valueAs<WrappedRow>()->characters, view->rowWidth()));

    struct Case {
        const char* name;
        int row; // relative to the first row in view
        int characters;
    };
    // The cases build on each other, because rows keeps each change. At a row width of 720 a line
    // holds 90 characters, so the row just above goes to 34 lines, 688 pixels, and then to one
    // line, 28 pixels; the scroll value has to make up the 660 between them.
    const std::vector<Case> cases = {
        {"a row far above grows", -3000, 4000},
        {"the row just above grows", -1, 3000},
        {"the row just above shrinks", -1, 1},
        {"the first row in view itself grows", 0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t changed = std::size_t(first + c.row);
        rows[changed] = TranscriptListRow::of(rows[changed].id, WrappedKind::name, WrappedRow{c.characters});
        kind.measures = 0;
        view->setRows(rows);
        EXPECT_EQ(view->rowRect(first).top(), top);
        EXPECT_FALSE(view->isAtEnd());
        // Zero is allowed as well, because the row 3,000 up is outside the band and can go on with
        // an estimate.
        EXPECT_LE(kind.measures, 1) << "only a changed row near the view is measured";
        expectWidgetsForTheBandOnly();
    }
    // The last case gave this row 2,000 characters, so its height changed while its top stayed
    // put.
    EXPECT_EQ(view->rowRect(first).height(), WrappedKind::heightAt(2000, view->rowWidth()));
}

// The user's own scroll into rows not yet measured stays where the user took it, also while
// the list's owner holds the end (it hears of the new distance and lets go).
TEST_F(TranscriptListViewTest, AScrollIntoEstimatedRowsStaysWhereTheUserTookItWhileTheEndIsHeld) {
    view->registerKind(WrappedKind::name, std::make_unique<WrappedKind>());
    view->setRows(wrappedRows(20000));
    // The hold stays on for the whole test and nothing here lets go of it, so the list itself has
    // to tell a user's scroll from its own corrections.
    view->setHoldsEnd(true);
    std::vector<int> distances;
    QObject::connect(view.get(), &TranscriptListView::distanceFromEndChanged,
                     [&](int distance) { distances.push_back(distance); });
    // The middle comes first, where the rows have just estimates, and then the top. The maximum is
    // read on each pass, after the corrections of the one before.
    for (const double at : {0.5, 0.0}) {
        SCOPED_TRACE(at);
        bar().setValue(int(at * bar().maximum()));
        EXPECT_GT(view->distanceFromEnd(), view->listGeometry().followThreshold);
        ASSERT_FALSE(distances.empty());
        EXPECT_EQ(distances.back(), view->distanceFromEnd());
        expectWidgetsForTheBandOnly();
    }
    EXPECT_EQ(bar().value(), 0);
}

// A row that arrives in a list already shown fades in over 0.22 s on the views' clock; the
// first list of a chat appears at once.
TEST_F(TranscriptListViewTest, ARowArrivingInAShownListFadesIn) {
    // The clock is declared before the override that refers to it, so it is destroyed after it.
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock(clock);
    // Tells three cases apart: no value for a row without a widget, 1.0 for a widget without an
    // effect, and otherwise the effect's own opacity. An empty optional equals no number, so
    // comparing it also fails when the widget is missing.
    const auto opacity = [&](int index) -> std::optional<double> {
        QWidget* widget = view->widgetForRow(index);
        if (!widget) return std::nullopt;
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 40);
    view->setRows(rows);
    EXPECT_EQ(view->fadingRowCount(), 0) << "the first list appears at once";
    EXPECT_EQ(opacity(39), 1.0);

    rows.push_back(PlainTextRowKind::row("reply", {QStringLiteral("A reply that just arrived.")}));
    // Index 40 is the count of the first list, so this appends a row and replaces none.
    view->replaceRowsFrom(40, {rows.back()});
    EXPECT_EQ(view->fadingRowCount(), 1);
    EXPECT_EQ(opacity(40), 0.0);
    EXPECT_EQ(opacity(39), 1.0) << "the rows already shown stay as they are";
    // 112 ms is about half of the 220 ms fade, and the second advance brings it to 224 ms, just
    // past the end. The range from 0.3 to 0.7 leaves room for the curve the fade follows.
    clock.advance(std::chrono::milliseconds(112));
    ASSERT_TRUE(opacity(40));
    EXPECT_GT(*opacity(40), 0.3);
    EXPECT_LT(*opacity(40), 0.7);
    clock.advance(std::chrono::milliseconds(112));
    EXPECT_EQ(opacity(40), 1.0);
    EXPECT_EQ(view->widgetForRow(40)->graphicsEffect(), nullptr) << "a finished fade leaves no effect";
    EXPECT_EQ(view->fadingRowCount(), 0);
    EXPECT_EQ(clock.pending(), 0u) << "no timer runs once every fade is done";

    // A row scrolled out while it fades hands its widget on without the fade.
    rows.push_back(PlainTextRowKind::row("reply-2", {QStringLiteral("Another reply.")}));
    view->replaceRowsFrom(41, {rows.back()});
    ASSERT_EQ(view->fadingRowCount(), 1);
    bar().setValue(0);
    EXPECT_EQ(view->fadingRowCount(), 0);
    // Looks at all live widgets, because the one that was fading may now show some other row.
    for (int i = 0; i < view->count(); ++i)
        if (QWidget* widget = view->widgetForRow(i)) EXPECT_EQ(widget->graphicsEffect(), nullptr) << i;

    // Reduced motion: rows arrive as they are.
    AnimationTimer::setReducesMotion(true);
    // The list has to be back at its end, or the new row would be too far away to have a widget
    // and no opacity could be read.
    view->scrollToEnd();
    rows.push_back(PlainTextRowKind::row("reply-3", {QStringLiteral("A third reply.")}));
    view->replaceRowsFrom(42, {rows.back()});
    // The setting is static and outlasts the test, so it is put back before the checks and a
    // failure cannot leave it on for later tests.
    AnimationTimer::setReducesMotion(false);
    EXPECT_EQ(view->fadingRowCount(), 0);
    EXPECT_EQ(opacity(42), 1.0);
}

// Assistive technology reads each row's widget by what the row shows.
TEST_F(TranscriptListViewTest, RowsAreNamedForAssistiveTechnology) {
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 20);
    view->setRows(rows);
    for (int i = 0; i < view->count(); ++i) {
        QWidget* widget = view->widgetForRow(i);
        if (!widget || !widget->isVisible()) continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        const QString text = view->row(i).valueAs<PlainTextRow>()->text;
        // left returns the whole text when it is shorter than 200 characters, so one comparison
        // serves short and long rows.
        EXPECT_EQ(accessible->text(QAccessible::Name), text.left(200)) << i;
    }

    // The chat's items, as the detail column's rows name them.
    ToolCall call{"toolu_1", "Bash", JSONValue(nullptr)};
    TranscriptItem::ToolGroup group;
    // Three default-made calls are enough, as the expected name gives nothing but their number.
    group.calls.resize(3);
    const std::string longAnswer(500, 'x');
    // Wraps a text in a shared user event, the form in which an item carries what the user said.
    const auto said = [](std::string text) {
        AgentEvent event;
        event.kind = kind::UserText{TextChunk{"u1", std::move(text)}};
        return TranscriptItem::Event{std::make_shared<const AgentEvent>(std::move(event))};
    };
    // The limit of 200 characters applies to the text after the prefix: 500 letters come out as
    // the prefix and 200 of them, for answers and for the user's own words alike.
    const struct {
        TranscriptItem item;
        QString name;
    } cases[] = {
        {TranscriptItem::Assistant{"a1", "The lexer drops\\nthe last token.", false},
         QStringLiteral("Answer: The lexer drops\\nthe last token.")},
        {TranscriptItem::Assistant{"a2", "Two\nlines", false}, QStringLiteral("Answer: Two lines")},
        {TranscriptItem::Assistant{"a3", longAnswer, false},
         QStringLiteral("Answer: ") + QString(200, QLatin1Char('x'))},
        {TranscriptItem::Thinking{"t1", "Where is EOF handled?", false},
         QStringLiteral("Thinking: Where is EOF handled?")},
        {TranscriptItem::Tool{"toolu_1", std::make_shared<const ToolCall>(call), nullptr, false, {}},
         QStringLiteral("Tool call: Bash")},
        {group, QStringLiteral("3 tool calls")},
        {said("Why does the parser\ntest fail?"), QStringLiteral("You: Why does the parser test fail?")},
        {said(longAnswer), QStringLiteral("You: ") + QString(200, QLatin1Char('x'))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transcriptRowAccessibleName(c.item), c.name);
}

// The first row whose rect reaches into the viewport.
int firstRowInView(const TranscriptListView& view) {
    for (int i = 0; i < view.count(); ++i)
        if (view.rowRect(i).bottom() >= 0) return i;
    return -1;
}

// An animated scroll to the end glides there from where the list was, heading for the end as
// it moves; the owner hears at once that the list is on its way to the end. The user's own
// scroll stops it where the user put it, and reduced motion lands at once.
TEST_F(TranscriptListViewTest, AnAnimatedScrollToTheEndGlidesThereUntilTheUserScrolls) {
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock(clock);
    view->registerKind(WrappedKind::name, std::make_unique<WrappedKind>());
    view->setRows(wrappedRows(2000));
    std::vector<int> distances;
    QObject::connect(view.get(), &TranscriptListView::distanceFromEndChanged,
                     [&](int distance) { distances.push_back(distance); });
    bar().setValue(0);
    // Drops what the jump to the top reported, so the next entry comes from the glide.
    distances.clear();

    view->scrollToEnd(true);
    EXPECT_TRUE(view->glidesToEnd());
    EXPECT_EQ(bar().value(), 0) << "it starts from where it was";
    ASSERT_FALSE(distances.empty());
    EXPECT_EQ(distances.back(), 0) << "reported at the end it heads for";
    clock.advance(TranscriptListView::endGlide / 2);
    // Both values are read after the clock has moved, since rows measured on the way can change
    // the maximum.
    const double halfway = double(bar().value()) / double(bar().maximum());
    EXPECT_GT(halfway, 0.3);
    EXPECT_LT(halfway, 0.7);
    expectWidgetsForTheBandOnly();
    // Goes 16 ms past the full duration, so the end does not hang on a tick falling exactly on it.
    clock.advance(TranscriptListView::endGlide / 2 + std::chrono::milliseconds(16));
    EXPECT_FALSE(view->glidesToEnd());
    EXPECT_EQ(view->distanceFromEnd(), 0);
    EXPECT_EQ(distances.back(), 0);
    expectWidgetsForTheBandOnly();

    bar().setValue(0);
    view->scrollToEnd(true);
    clock.advance(std::chrono::milliseconds(96));
    ASSERT_TRUE(view->glidesToEnd());
    // Halving gives a value other than the present one once the glide has left 0. That matters
    // because a scroll bar set to the value it already has reports no change, and the list would
    // not hear of a scroll.
    bar().setValue(bar().value() / 2);
    const int userAt = bar().value();
    EXPECT_FALSE(view->glidesToEnd());
    // Enough time for a glide still alive to reach the end, so an unchanged value shows that it
    // was stopped.
    clock.advance(TranscriptListView::endGlide);
    EXPECT_EQ(bar().value(), userAt) << "the glide stopped where the user took the list";
    EXPECT_EQ(distances.back(), view->distanceFromEnd());
    EXPECT_GT(distances.back(), view->listGeometry().followThreshold);

    AnimationTimer::setReducesMotion(true);
    // The list still sits where the user left it, so a distance of 0 afterwards is this call's
    // doing.
    view->scrollToEnd(true);
    AnimationTimer::setReducesMotion(false);
    EXPECT_FALSE(view->glidesToEnd());
    EXPECT_EQ(view->distanceFromEnd(), 0);
}

// While the owner lets it move and holds the end, a row that arrives keeps what is in view for
// a moment and carries the viewport down to it; otherwise the end is kept at once.
TEST_F(TranscriptListViewTest, ARowArrivingAtTheHeldEndIsGlidedTo) {
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock(clock);
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 40);
    view->setRows(rows);
    view->setHoldsEnd(true);
    // Both switches are needed: holding makes the list follow the end, and this one lets it glide
    // there instead of jumping.
    view->setAnimated(true);
    ASSERT_EQ(view->distanceFromEnd(), 0);
    const int before = bar().value();

    const QString reply = QStringLiteral("A reply that just arrived, long enough to wrap over a few lines at "
                                         "this width so that the end moves down by more than a line.");
    rows.push_back(PlainTextRowKind::row("reply", {reply}));
    view->replaceRowsFrom(40, {rows.back()});
    EXPECT_EQ(bar().value(), before) << "what was in view stays for a moment";
    EXPECT_GT(view->distanceFromEnd(), 0);
    EXPECT_TRUE(view->glidesToEnd());
    // True during the glide although the distance is still above 0, so being at the end here
    // includes being on the way to it.
    EXPECT_TRUE(view->isAtEnd());
    clock.advance(TranscriptListView::endGlide + std::chrono::milliseconds(16));
    EXPECT_FALSE(view->glidesToEnd());
    EXPECT_EQ(view->distanceFromEnd(), 0);
    EXPECT_EQ(view->rowRect(40).bottom() + 1 + view->listGeometry().bottomPadding,
              view->viewport()->height());

    // The hold stays on, so the next row differs from the one before in reaching the end without a
    // glide.
    view->setAnimated(false);
    rows.push_back(PlainTextRowKind::row("reply-2", {reply}));
    view->replaceRowsFrom(41, {rows.back()});
    EXPECT_FALSE(view->glidesToEnd());
    EXPECT_EQ(view->distanceFromEnd(), 0) << "kept at once";
}

// A new width lays the rows out there at once, and while the owner lets the list move their
// widgets glide from where they were drawn over 0.2 s, eased out; not otherwise.
TEST_F(TranscriptListViewTest, RowsGlideToTheirPlacesAtANewWidth) {
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock(clock);
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 40);
    view->setRows(rows);
    view->setAnimated(true);
    // The list opened at its end, so the last row is in view and has a widget to follow.
    const int last = view->count() - 1;
    QWidget* widget = view->widgetForRow(last);
    ASSERT_NE(widget, nullptr);
    const QRect was = widget->geometry();

    view->resize(520, 600);
    QApplication::processEvents();
    // rowRect gives the place the row is laid out at, and the widget's geometry where it is drawn
    // now. The two differ until the glide is over.
    const QRect target = view->rowRect(last);
    // The difference in width is the divisor below and must not be zero.
    ASSERT_NE(target.width(), was.width());
    EXPECT_EQ(view->distanceFromEnd(), 0) << "the rows are laid out at the new width at once";
    EXPECT_EQ(widget->geometry(), was) << "and drawn where they were";
    EXPECT_GT(view->glidingRowCount(), 0);

    clock.advance(std::chrono::milliseconds(96));
    const QRect mid = widget->geometry();
    // The share of the way covered, positive whether the row shrinks or grows. From 700 to 460, a
    // width of 540 gives -160 / -240, about 0.67.
    const double came = double(mid.width() - was.width()) / double(target.width() - was.width());
    EXPECT_GT(came, 0.5) << "eased out: more than half way at half the time";
    EXPECT_LT(came, 1.0);
    clock.advance(TranscriptListView::widthGlide);
    EXPECT_EQ(view->glidingRowCount(), 0);
    expectWidgetsForTheBandOnly();

    struct Case {
        const char* name;
        bool animated, reducesMotion;
    };
    const Case cases[] = {{"not animated", false, false}, {"reduced motion", true, true}};
    // The list's widths run 520, 760, 600, so each case really changes the width. A resize to the
    // present size would show nothing.
    int width = 760;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view->setAnimated(c.animated);
        AnimationTimer::setReducesMotion(c.reducesMotion);
        view->resize(width, 600);
        QApplication::processEvents();
        AnimationTimer::setReducesMotion(false);
        EXPECT_EQ(view->glidingRowCount(), 0);
        expectWidgetsForTheBandOnly();
        width = 600;
    }
}

// Left alone, the list measures the rows it only estimated, a bounded slice at a time, until
// the scroll bar spans the real heights: the thumb at the middle then shows the row they put
// there. Rows in view keep their place meanwhile, and a scroll, new rows or a press stop it
// until the list is quiet again.
TEST_F(TranscriptListViewTest, LeftAloneTheListMeasuresTheRestASliceAtATime) {
    auto owned = std::make_unique<WrappedKind>();
    WrappedKind& kind = *owned;
    view->registerKind(WrappedKind::name, std::move(owned));
    constexpr int count = 3000;
    const std::vector<TranscriptListRow> rows = wrappedRows(count);
    // The pass begins once the list has been left alone for this long, so a short time keeps the
    // waits below short.
    view->setIdleQuiet(std::chrono::milliseconds(100));
    view->setRows(rows);
    const TranscriptListView::Geometry& geometry = view->listGeometry();
    // Worked out with the kind's own formula at the present row width, without asking the list for
    // a rectangle or raising the counter.
    const auto realHeight = [&](int i) {
        return WrappedKind::heightAt(rows[std::size_t(i)].valueAs<WrappedRow>()->characters,
                                     view->rowWidth());
    };
    // There is one gap fewer than there are rows. Three rows of 28 with a spacing of 10 and
    // paddings of 12 would make 12 + 12 + 20 + 84 = 128.
    std::int64_t realContent = geometry.topPadding + geometry.bottomPadding + geometry.spacing * (count - 1);
    for (int i = 0; i < count; ++i)
        realContent += realHeight(i);
    const std::int64_t middle = (realContent - view->viewport()->height()) / 2;
    int expected = 0;
    // Walks down the real heights, with top as the place where the next row starts. Given a top
    // padding and a spacing of 10, heights of 50 and 70 and a middle of 100, the next row starts
    // at 70 and then at 150, which is past 100, so row 1 is expected.
    for (std::int64_t top = geometry.topPadding;; ++expected) {
        top += realHeight(expected) + geometry.spacing;
        if (top > middle) break;
    }
    // Waits for the pass to go on, running as few of its slices as the loop allows.
    const auto waitForThePass = [&] {
        // WaitForMoreEvents sleeps until something arrives, and this timer sees to it that
        // something does. The 400 turns bound the wait, at about 20 seconds if nothing but the
        // timer fires.
        QTimer wake;
        wake.start(50);
        for (int turn = 0; turn < 400 && !view->idleMeasuring(); ++turn)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return view->idleMeasuring();
    };
    const int estimated = view->estimatedRowCount();
    ASSERT_GT(estimated, count / 2);
    // Were the estimates right by chance, the pass would have nothing to correct and the check of
    // the middle row would prove little.
    ASSERT_NE(view->contentHeight(), realContent) << "the estimates put the middle elsewhere";

    for (int turn = 0; turn < 2; ++turn)
        QCoreApplication::processEvents();
    EXPECT_EQ(view->estimatedRowCount(), estimated) << "nothing before the list is quiet";
    ASSERT_TRUE(waitForThePass());
    // Taken after the wait, since the turn that started the pass may already have measured a
    // slice.
    const int leftAtStart = view->estimatedRowCount();
    ASSERT_GT(leftAtStart, 4 * TranscriptListView::idleSliceRows);
    const int endRow = view->count() - 1;
    const QRect endRect = view->rowRect(endRow);
    int slices = 0;
    // Each turn handles the events pending at that moment and may measure one slice at most. The
    // bound on slices ends the loop if the pass stalls.
    while (view->estimatedRowCount() > 0 && slices < count) {
        kind.measures = 0;
        QCoreApplication::processEvents();
        ++slices;
        ASSERT_LE(kind.measures, TranscriptListView::idleSliceRows) << "slice " << slices;
        // Compared with where the row stood at the start, so a slow drift over many slices is
        // caught as well as a jump.
        ASSERT_EQ(view->rowRect(endRow), endRect) << "the end stays in place, slice " << slices;
    }
    EXPECT_EQ(view->estimatedRowCount(), 0);
    // With 2,900 rows left and slices of 50, for example, at least 58 turns are needed; fewer
    // would mean that one turn ran several slices.
    EXPECT_GE(slices, leftAtStart / TranscriptListView::idleSliceRows)
        << "the loop was given back between slices";
    EXPECT_FALSE(view->idleMeasuring());
    EXPECT_EQ(view->contentHeight(), realContent);
    bar().setValue(bar().maximum() / 2);
    // With nothing estimated, the bar's maximum is the real content less the viewport, so half of
    // it is the middle worked out beforehand.
    EXPECT_EQ(bar().value(), middle);
    EXPECT_EQ(firstRowInView(*view), expected);

    // A new width starts over; each of these stops it at once, and it goes on once quiet.
    struct Case {
        const char* name;
        std::function<void()> act;
        // True when the action itself moves the rows, in which case their place is not compared.
        bool scrolls;
    };
    const std::vector<Case> cases = {
        {"a scroll", [&] { bar().setValue(bar().value() - 40); }, true},
        {"new rows", [&] { view->setRows(rows); }, false},
        {"a press", [&] { QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(5, 5)); }, false},
    };
    // The pass has finished at the first width, so a new one is needed to have estimated rows
    // again.
    view->resize(600, 600);
    QApplication::processEvents();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pass has to be running before the action, or finding it stopped would show nothing.
        // From the second case on, this also checks that it went on after the interruption before.
        ASSERT_TRUE(waitForThePass());
        const int first = firstRowInView(*view);
        const int top = view->rowRect(first).top();
        c.act();
        EXPECT_FALSE(view->idleMeasuring());
        // Read after the action, which may measure rows itself. The two turns that follow must
        // leave this number alone.
        const int left = view->estimatedRowCount();
        ASSERT_GT(left, 0);
        for (int turn = 0; turn < 2; ++turn)
            QCoreApplication::processEvents();
        EXPECT_EQ(view->estimatedRowCount(), left);
        if (!c.scrolls) {
            EXPECT_EQ(view->rowRect(first).top(), top) << "what is in view stays put";
        }
    }
    EXPECT_TRUE(waitForThePass());
}

// A long transcript at its top, its middle and its end, and after a resize.
TEST_F(TranscriptListViewTest, PicturesOfALongTranscript) {
    view->setRows(corpusRows());
    bar().setValue(0);
    // The pictures are saved and not compared with anything here; what this test checks itself is
    // the band after the resize.
    testing::saveViewPNG(*view, "transcript-list-long-top");
    bar().setValue(bar().maximum() / 2);
    testing::saveViewPNG(*view, "transcript-list-long-middle");
    view->scrollToEnd();
    testing::saveViewPNG(*view, "transcript-list-long-end");
    view->resize(420, 600);
    QApplication::processEvents();
    expectWidgetsForTheBandOnly();
    testing::saveViewPNG(*view, "transcript-list-long-resized");
}

TEST_F(TranscriptListViewTest, PictureOfTheListLightAndDark) {
    std::vector<TranscriptListRow> rows(corpusRows().begin(), corpusRows().begin() + 12);
    rows.push_back(PlainTextRowKind::row(
        "long", {QStringLiteral("A long reply that wraps over several lines at this width, with a path "
                                "/work/project/src/some/deeply/nested/folder/with/a/long/name/File.cpp and a "
                                "second line.\nThe second line starts here."),
                 PlainTextRow::Tone::primary}));
    // Goes in near the top, so the long reply stays last and the scroll to the end shows it. The
    // disclosure is drawn closed, as no flag has been set for its id.
    rows.insert(rows.begin() + 4, disclosure("disclosure", QStringLiteral("A row of another kind")));
    // The second pass hands over equal rows, so the dark picture depends on the list redrawing for
    // the new palette alone.
    for (bool dark : {false, true}) {
        view->setPalette(themePalette(dark));
        view->setRows(rows);
        view->scrollToEnd();
        QApplication::processEvents();
        testing::saveViewPNG(*view, dark ? "transcript-list-dark" : "transcript-list-light");
    }
}

} // namespace
} // namespace morvane
