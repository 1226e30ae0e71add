#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPalette>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <memory>
#include <string>

#include "QtSupport/QtTestSupport.h"
#include "SessionDetailView/AnimatedEllipsis.h"
#include "SessionDetailView/JumpToBottomButton.h"
#include "SessionDetailView/TranscriptScrollClock.h"
#include "SessionDetailView/WorkingIndicator.h"
#include "Theme/AppPalette.h"
#include "Theme/ThemeQt.h"
#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/BusySpinner.h"

namespace morvane {
namespace {

using std::chrono::milliseconds;

// 1 January 2001, UTC, plus `ms`.
std::chrono::system_clock::time_point sinceReference(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(978307200) + milliseconds(ms));
}

// A window of the column's surface holding `view`, for the pictures.
struct Surface {
    QWidget window;
    explicit Surface(QWidget* view, int width = 320) {
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(16, 12, 16, 12);
        view->setParent(&window);
        column->addWidget(view, 0, Qt::AlignLeft);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, qColor(AppTheme::background().resolved(isDarkAppearance())));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        window.resize(width, window.sizeHint().height());
        window.show();
        QApplication::processEvents();
    }
};

class TranscriptScrollWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        AnimationTimer::setReducesMotion(false);
    }
    std::string picture(const std::string& state) const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("TranscriptScrollWidgets/") + info->name() + "." + state;
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    std::int64_t wallMs = 0;
    AnimatedEllipsis::WallClock wall = [this] { return sinceReference(wallMs); };
};

TEST_F(TranscriptScrollWidgetsTest, JumpButtonCallsItsActionOncePerPressOnTheCircle) {
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        int calls = 0;
        auto* button = new JumpToBottomButton([&] { ++calls; });
        button->setColours(AppPalette::make(ColorVisionMode::standard, false));
        Surface surface(button, 120);
        EXPECT_EQ(button->toolTip(), QStringLiteral("Jump to the latest message"));
        EXPECT_EQ(button->size(), QSize(40, 40));

        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        EXPECT_EQ(calls, 1);
        // The corner is outside the circle.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));
        EXPECT_EQ(calls, 1);
        testing::saveViewPNG(surface.window, picture(dark ? "dark" : "light"));
    }
}

TEST_F(TranscriptScrollWidgetsTest, WorkingLineReplacesOnlyAFinalEllipsisByDots) {
    struct Case {
        std::string state, text, shown;
        bool dots;
    };
    const Case cases[] = {
        {"working", "Working\u2026", "Working", true},
        {"download", "Downloading sandbox image 42%\u2026", "Downloading sandbox image 42%", true},
        {"full-stops", "Working...", "Working...", false},
        {"agent-text", "Running <b>odd</b>\u2026", "Running <b>odd</b>", true},
    };
    for (const Case& c : cases) {
        auto* line = new WorkingIndicator(nullptr, wall);
        line->setText(c.text);
        Surface surface(line);
        EXPECT_EQ(line->label()->text().toStdString(), c.shown) << c.state;
        EXPECT_EQ(line->label()->textFormat(), Qt::PlainText);
        EXPECT_EQ(line->ellipsis()->isVisible(), c.dots) << c.state;
        EXPECT_TRUE(line->spinner()->isVisible());
        testing::saveViewPNG(surface.window, picture(c.state));
    }
}

TEST_F(TranscriptScrollWidgetsTest, AWorkingLineChangesItsTextInPlace) {
    auto* line = new WorkingIndicator(nullptr, wall);
    line->setText("Working...");
    Surface surface(line);
    EXPECT_FALSE(line->ellipsis()->isVisible());
    line->setText("Reading\u2026");
    EXPECT_EQ(line->label()->text(), QStringLiteral("Reading"));
    EXPECT_TRUE(line->ellipsis()->isVisible());
}

TEST_F(TranscriptScrollWidgetsTest, EllipsisFramesFollowTheWallClockEveryTick) {
    wallMs = 1000 * 400 + 150; // step 0, 150 ms into the tick
    auto* line = new WorkingIndicator(nullptr, wall);
    line->setText("Working\u2026");
    Surface surface(line);
    AnimatedEllipsis& dots = *line->ellipsis();
    for (int frame = 0; frame < 5; ++frame) {
        const int step = frame % 4;
        EXPECT_EQ(dots.step(), step) << frame;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(dots.dotOpacity(i), i < step ? 1.0 : 0.2) << frame << " dot " << i;
        if (frame < 4) testing::saveViewPNG(surface.window, picture("step" + std::to_string(step)));
        wallMs += 400;
        clock.advance(milliseconds(400));
    }
    // The step is the clock's, not the count of ticks: a clock that jumped shows where it is.
    wallMs += 2 * 400;
    clock.advance(milliseconds(400));
    EXPECT_EQ(dots.step(), 3);
}

TEST_F(TranscriptScrollWidgetsTest, HiddenDotsStopTicking) {
    auto* line = new WorkingIndicator(nullptr, wall);
    line->setText("Working\u2026");
    Surface surface(line);
    const std::size_t withDots = clock.pending();
    line->setText("Done.");
    EXPECT_LT(clock.pending(), withDots);
    surface.window.hide();
    EXPECT_EQ(clock.pending(), 0u);
}

// The list, its jump button and the scroll rules wired as the detail column wires them.
struct FollowingList {
    TranscriptListView list;
    AnimationTimerScrollClock pauses;
    int jumps = 0;
    JumpToBottomButton* jump = new JumpToBottomButton(
        [this] {
            ++jumps;
            list.scrollToEnd();
        },
        &list);
    TranscriptScrollController scroll{
        pauses, {.scrollToEnd = [this](bool) { list.scrollToEnd(); }, .stateChanged = [this] { apply(); }}};
    std::vector<TranscriptListRow> rows;
    TranscriptFollowInputs inputs;

    FollowingList() {
        list.registerKind(PlainTextRowKind::name, std::make_unique<PlainTextRowKind>(list.font()));
        QObject::connect(&list, &TranscriptListView::distanceFromEndChanged,
                         [this](int distance) { scroll.scrollGeometryChanged(distance); });
        QObject::connect(&list, &TranscriptListView::contentHeightChanged,
                         [this](qint64 height) { scroll.contentHeightChanged(double(height)); });
        list.resize(760, 500);
        apply();
    }
    void apply() {
        list.setHoldsEnd(scroll.state().isScrolledToBottom);
        jump->setVisible(scroll.jumpButtonShown());
        const QSize size = jump->sizeHint();
        jump->setGeometry((list.width() - size.width()) / 2, list.height() - 12 - size.height(), size.width(),
                          size.height());
    }
    void addRows(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string id = "row-" + std::to_string(rows.size());
            rows.push_back(PlainTextRowKind::row(
                id, {QString::fromStdString(id + ": a line of the transcript that takes some room.")}));
        }
        list.setRows(rows);
        inputs.eventCount = rows.size();
        scroll.inputsChanged(inputs);
    }
    void open(int n) {
        scroll.chatOpened();
        addRows(n);
        list.show();
        QApplication::processEvents();
    }
};

TEST_F(TranscriptScrollWidgetsTest, AnOpenedChatShowsAtItsEndAndTheJumpButtonBringsItBack) {
    FollowingList f;
    f.open(300);
    EXPECT_FALSE(f.scroll.state().revealed);
    clock.advance(milliseconds(80));
    EXPECT_TRUE(f.scroll.state().revealed) << "the height held still";
    EXPECT_EQ(f.list.distanceFromEnd(), 0);
    clock.advance(milliseconds(400));
    EXPECT_FALSE(f.scroll.state().settling);
    EXPECT_FALSE(f.jump->isVisible());
    testing::saveViewPNG(f.list, picture("at-end"));

    // Scrolled away: new rows leave the reader where they are, the button shows.
    f.list.verticalScrollBar()->setValue(f.list.verticalScrollBar()->maximum() / 2);
    const int value = f.list.verticalScrollBar()->value();
    EXPECT_TRUE(f.jump->isVisible());
    f.addRows(3);
    EXPECT_EQ(f.list.verticalScrollBar()->value(), value);
    testing::saveViewPNG(f.list, picture("scrolled-away"));

    QTest::mouseClick(f.jump, Qt::LeftButton, {}, f.jump->rect().center());
    EXPECT_EQ(f.jumps, 1);
    EXPECT_EQ(f.list.distanceFromEnd(), 0);
    EXPECT_TRUE(f.scroll.state().isScrolledToBottom);
    EXPECT_FALSE(f.jump->isVisible());

    // At the end again, new rows are followed; a message sent from far up comes back down.
    f.addRows(3);
    EXPECT_EQ(f.list.distanceFromEnd(), 0);
    f.list.verticalScrollBar()->setValue(0);
    ++f.inputs.scrollToBottomRequest;
    f.scroll.inputsChanged(f.inputs);
    EXPECT_EQ(f.list.distanceFromEnd(), 0);
}

TEST_F(TranscriptScrollWidgetsTest, FollowingStopsBeyond24FromTheEnd) {
    FollowingList f;
    f.open(300);
    clock.advance(milliseconds(450));
    QScrollBar& bar = *f.list.verticalScrollBar();
    bar.setValue(bar.maximum() - 24);
    EXPECT_TRUE(f.scroll.state().isScrolledToBottom);
    f.addRows(1);
    EXPECT_EQ(f.list.distanceFromEnd(), 0);
    bar.setValue(bar.maximum() - 25);
    EXPECT_FALSE(f.scroll.state().isScrolledToBottom);
    f.addRows(1);
    EXPECT_GT(f.list.distanceFromEnd(), 24);
}

// The list and the button floating over its bottom edge, as the detail column places them.
struct JumpOverList {
    QWidget holder;
    TranscriptListView* list = new TranscriptListView(&holder);
    JumpToBottomButton* jump = new JumpToBottomButton([] {}, &holder);

    JumpOverList() {
        list->registerKind(PlainTextRowKind::name, std::make_unique<PlainTextRowKind>(list->font()));
        std::vector<TranscriptListRow> rows;
        for (int i = 0; i < 40; ++i)
            rows.push_back(PlainTextRowKind::row(
                "row-" + std::to_string(i), {QStringLiteral("A line of the transcript, row %1.").arg(i)}));
        list->setRows(rows);
        list->setGeometry(0, 0, 420, 260);
        holder.resize(420, 260);
        QPalette palette = holder.palette();
        palette.setColor(QPalette::Window, qColor(AppTheme::background().resolved(isDarkAppearance())));
        holder.setPalette(palette);
        holder.setAutoFillBackground(true);
        jump->setColours(AppPalette::make(ColorVisionMode::standard, isDarkAppearance()));
        jump->setPresented(false, false);
        holder.show();
        QApplication::processEvents();
        const QRect port(list->viewport()->mapTo(&holder, QPoint(0, 0)), list->viewport()->size());
        const QSize size = jump->sizeHint();
        jump->setRestingGeometry(QRect(port.x() + (port.width() - size.width()) / 2,
                                       port.bottom() + 1 - JumpToBottomButton::bottomGap -
                                           JumpToBottomButton::diameter - JumpToBottomButton::shadowRoom,
                                       size.width(), size.height()));
        portBottom = port.bottom();
        list->verticalScrollBar()->setValue(0);
    }
    double opacity() const {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(jump->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }
    int portBottom = 0;
};

// The button comes up from below the list's bottom edge with a fade over 0.15 s, eased in and
// out, rests with no effect left on it, and leaves the same way; a slide turned back goes back
// from where it was, and reduced motion shows and hides it at once.
TEST_F(TranscriptScrollWidgetsTest, TheJumpButtonSlidesInFromTheBottomEdgeAndOutAgain) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        testing::ScopedAppearance appearance(dark);
        JumpOverList f;
        const QRect rest = f.jump->restingGeometry();
        EXPECT_EQ(f.portBottom - (rest.bottom() - JumpToBottomButton::shadowRoom), 12);

        f.jump->setPresented(true);
        ASSERT_TRUE(f.jump->isVisible());
        EXPECT_EQ(f.jump->geometry().top(), f.portBottom + 1) << "it starts just below the edge";
        EXPECT_EQ(f.opacity(), 0.0);
        clock.advance(milliseconds(80));
        const QRect mid = f.jump->geometry();
        EXPECT_GT(mid.top(), rest.top());
        EXPECT_LT(mid.top(), f.portBottom + 1);
        EXPECT_GT(f.opacity(), 0.3);
        EXPECT_LT(f.opacity(), 0.8);
        testing::saveViewPNG(f.holder, picture(dark ? "mid-slide-dark" : "mid-slide-light"));
        clock.advance(milliseconds(80));
        EXPECT_EQ(f.jump->geometry(), rest);
        EXPECT_EQ(f.jump->graphicsEffect(), nullptr) << "at rest it paints directly";
        testing::saveViewPNG(f.holder, picture(dark ? "at-rest-dark" : "at-rest-light"));

        f.jump->setPresented(false);
        EXPECT_TRUE(f.jump->isVisible()) << "it slides out";
        clock.advance(milliseconds(48));
        const int leaving = f.jump->geometry().top();
        EXPECT_GT(leaving, rest.top());
        f.jump->setPresented(true);
        EXPECT_EQ(f.jump->geometry().top(), leaving) << "turned back from where it was";
        clock.advance(milliseconds(48));
        EXPECT_EQ(f.jump->geometry(), rest);
        f.jump->setPresented(false);
        clock.advance(milliseconds(160));
        EXPECT_FALSE(f.jump->isVisible());
        EXPECT_EQ(clock.pending(), 0u) << "no timer runs once it is gone";

        AnimationTimer::setReducesMotion(true);
        f.jump->setPresented(true);
        EXPECT_EQ(f.jump->geometry(), rest);
        f.jump->setPresented(false);
        EXPECT_FALSE(f.jump->isVisible());
        AnimationTimer::setReducesMotion(false);
    }
}

} // namespace
} // namespace morvane
