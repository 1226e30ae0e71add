/*
 * Checks a TranscriptListView filled with projected transcript items rather than plain rows. The
 * fixture shows one 760 by 600 list per test, registers a TranscriptItemRowKind with it and keeps
 * a raw pointer to that kind, whose bind and measure counters the tests read before and after an
 * action. Rows come from transcriptListRows, which combines the items with the fixture's
 * surroundings, so a test changes one of the two and calls setRows again. Counts are compared as
 * differences, because the first setRows already binds and measures.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../bench/TranscriptBenchItems.h"
#include "GroupCards/ToolGroupRow.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "QtSupport/QtTestSupport.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

constexpr std::size_t corpusItemCount = 10000;

// The first 10,000 items of the benchmarks' transcript, as the open chat projects them.
const std::vector<TranscriptItem>& corpusItems() {
    // Built on the first call and shared by the tests in this process, so the list is const and a
    // test that edits items copies it first.
    static const std::vector<TranscriptItem> items = benchcorpus::projectedItems(corpusItemCount);
    return items;
}

class TranscriptItemListTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
        ASSERT_EQ(corpusItems().size(), corpusItemCount);
        view = std::make_unique<TranscriptListView>(nullptr);
        auto made = std::make_unique<TranscriptItemRowKind>(TranscriptRowEnvironment{});
        kind = made.get();
        view->registerKind(TranscriptItemRowKind::name, std::move(made));
        view->resize(760, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Reads surroundings at the time of the call, so changing that member and calling again yields
    // rows with the new value.
    std::vector<TranscriptListRow> rows(const std::vector<TranscriptItem>& items) {
        return transcriptListRows(items, {}, surroundings);
    }
    QScrollBar& bar() { return *view->verticalScrollBar(); }
    // The group of tool calls in view nearest the end.
    int lastToolGroupInView() {
        // Rows without a widget and rows of another type fail a cast and are passed over. A group
        // whose top is above the viewport is passed over too, since its head could not be clicked.
        for (int i = view->count() - 1; i >= 0; --i)
            if (auto* shown = dynamic_cast<TranscriptRowView*>(view->widgetForRow(i)))
                if (auto* group = dynamic_cast<ToolGroupRow*>(shown->current()))
                    if (group->isVisible() && view->rowRect(i).top() >= 0) return i;
        return -1;
    }
    ToolGroupRow* groupAt(int index) {
        auto* shown = dynamic_cast<TranscriptRowView*>(view->widgetForRow(index));
        return shown ? dynamic_cast<ToolGroupRow*>(shown->current()) : nullptr;
    }

    // The clock is declared before the override that refers to it, and both before the view, so
    // the view is destroyed while the override is still in place. kind points into an object the
    // view owns and must not be used once the view is gone.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    TranscriptRowSurroundings surroundings{std::string("/work/project"), std::nullopt, {}, {}};
    std::unique_ptr<TranscriptListView> view;
    TranscriptItemRowKind* kind = nullptr;
};

TEST_F(TranscriptItemListTest, ScrollingTenThousandItemsEndToEndKeepsWidgetsForTheViewAndItsMarginOnly) {
    view->setRows(rows(corpusItems()));
    ASSERT_EQ(view->count(), int(corpusItemCount));
    EXPECT_TRUE(view->isAtEnd());
    const int measured = kind->measureBindCount();
    EXPECT_LE(measured, int(corpusItemCount));

    const int margin = view->listGeometry().margin;
    const int height = view->viewport()->height();
    bar().setValue(0);
    int steps = 0;
    // The maximum is read afresh at each step, and the min makes the last step land on it exactly.
    // With a page of 600 and a maximum of 1,500 the values are 0, 600, 1,200 and 1,500, so the end
    // is checked before the loop breaks.
    for (int y = 0;; y = std::min(y + bar().pageStep(), bar().maximum())) {
        bar().setValue(y);
        for (int i = 0; i < view->count(); ++i) {
            QWidget* widget = view->widgetForRow(i);
            if (!widget) continue;
            const QRect rect = view->rowRect(i);
            // QRect::bottom is the last pixel inside, so the lower edge is bottom plus 1. A row 30
            // high whose top is at -margin - 30 ends exactly at -margin and counts as outside.
            ASSERT_TRUE(rect.bottom() + 1 > -margin && rect.top() < height + margin)
                << "row " << i << " at " << rect.top() << " has a widget";
            EXPECT_EQ(widget->geometry(), rect);
        }
        ++steps;
        if (y == bar().maximum()) break;
    }
    EXPECT_GT(steps, 50);
    EXPECT_LT(view->peakLiveRowCount(), 120);
    EXPECT_EQ(kind->measureBindCount(), measured) << "scrolling measures nothing again";
}

TEST_F(TranscriptItemListTest, ARowOpenedScrolledFarAwayAndBackIsStillOpen) {
    view->setRows(rows(corpusItems()));
    const int index = lastToolGroupInView();
    ASSERT_GE(index, 0);
    ToolGroupRow* group = groupAt(index);
    const int closedHeight = view->rowRect(index).height();
    QTest::mouseClick(group->headArea(), Qt::LeftButton);
    ASSERT_TRUE(group->viewState().expanded);
    EXPECT_GT(view->rowRect(index).height(), closedHeight) << "the list measured the opened row";

    // The index stays valid across the scroll because no new rows are handed in, but the widget
    // may not, so it is looked up again below.
    bar().setValue(0);
    EXPECT_EQ(view->widgetForRow(index), nullptr);
    view->scrollToEnd();
    ToolGroupRow* again = groupAt(index);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->viewState().expanded);
    EXPECT_EQ(view->rowRect(index).height(),
              static_cast<TranscriptRowView*>(view->widgetForRow(index))->heightForWidth(view->rowWidth()));
}

TEST_F(TranscriptItemListTest, OneChangedItemBindsAndMeasuresOneRowAgain) {
    // A copy, because asMutable edits the item in place and the corpus is shared.
    std::vector<TranscriptItem> items = corpusItems();
    view->setRows(rows(items));
    const int binds = kind->bindCount();
    const int measures = kind->measuredCount();
    const int measureBinds = kind->measureBindCount();

    // The newest answer grows, as a streamed one does.
    int changed = -1;
    for (int i = int(items.size()) - 1; i >= 0 && changed < 0; --i)
        if (auto* answer = items[std::size_t(i)].asMutable<TranscriptItem::Assistant>()) {
            answer->text += " And one more sentence.";
            changed = i;
        }
    ASSERT_GE(changed, 0);
    ASSERT_NE(view->widgetForRow(changed), nullptr) << "the answer is in view";
    view->setRows(rows(items));
    EXPECT_EQ(kind->bindCount(), binds + 1);
    EXPECT_EQ(kind->measuredCount(), measures + 1);
    EXPECT_EQ(kind->measureBindCount(), measureBinds) << "an answer measures from its markdown";

    // The same rows again, made afresh with new closures: nothing.
    TranscriptRowActions actions;
    actions.onLogin = [] {};
    view->setRows(transcriptListRows(items, actions, surroundings));
    // The baseline is taken after the login closure has first appeared, since its presence is
    // itself a change that may bind rows.
    const int withLogin = kind->bindCount();
    view->setRows(transcriptListRows(items, actions, surroundings));
    EXPECT_EQ(kind->bindCount(), withLogin) << "closures are compared by presence";
}

TEST_F(TranscriptItemListTest, AWidthMeasuredBeforeIsNotMeasuredAgain) {
    view->setRows(rows(corpusItems()));
    const int first = kind->measuredCount();
    view->resize(700, 600);
    // Handles events still queued for the resize, so the counter is read after the layout.
    QApplication::processEvents();
    const int narrower = kind->measuredCount() - first;
    EXPECT_GT(narrower, 0);
    EXPECT_LT(narrower, 200) << "only the rows near the view are measured at a new width";
    view->resize(760, 600);
    QApplication::processEvents();
    EXPECT_EQ(kind->measuredCount(), first + narrower) << "the first width's heights were kept";
}

TEST_F(TranscriptItemListTest, NewSurroundingsDrawEveryRowAgain) {
    view->setRows(rows(corpusItems()));
    const int binds = kind->bindCount();
    const int measures = kind->measuredCount();
    surroundings.settings.summarizeToolCalls = !surroundings.settings.summarizeToolCalls;
    view->setRows(rows(corpusItems()));
    EXPECT_GT(kind->bindCount(), binds) << "the rows in view are bound again";
    EXPECT_GT(kind->measuredCount(), measures) << "and the rows near the view are measured again";
    EXPECT_GE(view->estimatedRowCount(), int(corpusItemCount) / 2)
        << "the others wait with their old heights until they come near";
}

} // namespace
} // namespace morvane
