// The home dashboard's activity grid and streak badge as the user sees and points at them, on
// fixed days: the current week with its hidden future, the shades, the hover bubble on either
// side of the day, and the badge's bolt from no streak to a long one.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSequentialAnimationGroup>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <string>

#include "Dashboard/ActivityGrid.h"
#include "Dashboard/StreakBadge.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace ActivityGridRules;

Date at(const char* iso) {
    const auto date = Date::parseISO8601(iso);
    EXPECT_TRUE(date) << iso;
    return date.value_or(Date());
}

// The dashboard card the views sit on, so the pictures show them as the user does.
class Card final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), qColor(AppTheme::background().resolved(isDarkAppearance())));
    }
};

std::string pictureName(const std::string& state) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name() + "." + state;
}

void moveMouse(QWidget& widget, QPointF point) {
    QMouseEvent move(QEvent::MouseMove, point, widget.mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&widget, &move);
}

class ActivityGridTest : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApplication(); }

    // Wednesday 7 January 2026 in UTC: the last column runs from Sunday the 4th, and Thursday to
    // Saturday are still to come.
    ActivityGrid::Calendar calendar() {
        return {[] { return Date::fromUnixSeconds(1767798000); }, date::locate_zone("UTC"), &formatter};
    }

    ActivityGrid::Data data() {
        ActivityGrid::Data d;
        // A few weeks of work of every size, one idle week, a freeze and a day of tokens only.
        for (int i = 0; i < 70; ++i) {
            if (i % 9 == 4 || (i >= 30 && i < 37)) continue;
            const Date day = today.addingSeconds(-86400.0 * i);
            d.activityByDay[day] = 1 + (i * 7) % 23;
            d.tokensByDay[day] = 1000 + ((i * 7919) % 40) * 1000;
        }
        d.activityByDay.erase(frozen);
        d.tokensByDay.erase(frozen);
        d.frozenDays = {frozen};
        d.activityByDay.erase(tokensOnly);
        d.tokensByDay[tokensOnly] = 2100;
        d.activityByDay[today] = 4;
        d.tokensByDay[today] = 12345;
        // Days yet to come never show, whatever the data says.
        d.activityByDay[today.addingSeconds(86400)] = 50;
        d.shading = {ActivityScale::of(d.tokensByDay), ActivityScale::of(d.activityByDay)};
        return d;
    }

    const ActivityDateFormatter formatter{"en_US", "UTC"};
    const Date today = at("2026-01-07T00:00:00Z");
    const Date frozen = at("2026-01-05T00:00:00Z");
    const Date tokensOnly = at("2026-01-06T00:00:00Z");
    const AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

TEST_F(ActivityGridTest, ShowsThePastWeeksAndTheBubbleOnEitherSideOfTheDay) {
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        Card card;
        auto* column = new QVBoxLayout(&card);
        column->setContentsMargins(16, 16, 16, 16);
        auto* grid = new ActivityGrid(data(), palette, calendar(), &card);
        column->addWidget(grid);
        card.resize(400 + 32, 130 + 32);
        card.show();
        processEventsUntil([&] { return grid->width() == 400; });
        EXPECT_EQ(grid->height(), 130);
        EXPECT_EQ(grid->weeks(), 21);
        saveViewPNG(card, pictureName(dark ? "dark" : "light"));

        // Monday of the last week, row 1, in the right half: below the day, extending left.
        const QRectF monday = grid->cellRect(20, 1);
        moveMouse(*grid, monday.center());
        ASSERT_TRUE(grid->hovered());
        EXPECT_EQ(grid->hovered()->date, frozen);
        EXPECT_EQ(grid->bubbleText(), QStringLiteral("Jan 5, 2026 · Streak freeze"));
        auto bubble = grid->bubbleRect();
        ASSERT_TRUE(bubble);
        EXPECT_DOUBLE_EQ(bubble->top(), monday.bottom() + ActivityGrid::gap);
        EXPECT_DOUBLE_EQ(bubble->right(), monday.right());
        saveViewPNG(card, pictureName(std::string(dark ? "dark" : "light") + ".frozen"));

        // A day in row 5 on the left: above the day, extending right.
        const QRectF early = grid->cellRect(1, 5);
        moveMouse(*grid, early.center());
        bubble = grid->bubbleRect();
        ASSERT_TRUE(bubble);
        EXPECT_DOUBLE_EQ(bubble->bottom(), early.top() - ActivityGrid::gap);
        EXPECT_DOUBLE_EQ(bubble->left(), early.left());
        EXPECT_TRUE(grid->bubbleText().startsWith(QStringLiteral("Aug 29, 2025 · ")));
        saveViewPNG(card, pictureName(std::string(dark ? "dark" : "light") + ".above"));

        // Today, a day of tokens and messages.
        moveMouse(*grid, grid->cellRect(20, 3).center());
        EXPECT_EQ(grid->bubbleText(), QStringLiteral("Jan 7, 2026 · 12.3K tokens · 4 messages"));
        saveViewPNG(card, pictureName(std::string(dark ? "dark" : "light") + ".today"));
    }
}

TEST_F(ActivityGridTest, FutureDaysAreBlankAndIgnoreThePointer) {
    Card card;
    auto* column = new QVBoxLayout(&card);
    column->setContentsMargins(0, 0, 0, 0);
    auto* grid = new ActivityGrid(data(), palette, calendar(), &card);
    column->addWidget(grid);
    card.resize(400, 130);
    card.show();
    processEventsUntil([&] { return grid->width() == 400; });

    const QImage picture = card.grab().toImage();
    const QRgb background = qColor(AppTheme::background().resolved(isDarkAppearance())).rgb();
    for (int row = 0; row < 7; ++row) {
        const QPoint centre = grid->cellRect(20, row).center().toPoint();
        EXPECT_EQ(picture.pixel(centre) == background, row > 3) << row;
        EXPECT_EQ(grid->accessibleLabel(20, row).isEmpty(), row > 3) << row;
    }
    EXPECT_EQ(picture.pixel(grid->cellRect(20, 1).center().toPoint()),
              qColor(palette.frozen.resolved(isDarkAppearance())).rgb());
    EXPECT_EQ(grid->accessibleLabel(20, 2), QStringLiteral("Jan 6, 2026 · 2.1K tokens · 0 messages"));

    // From today onto tomorrow: the bubble stays on today, then leaving the grid clears it.
    moveMouse(*grid, grid->cellRect(20, 3).center());
    ASSERT_TRUE(grid->hovered());
    moveMouse(*grid, grid->cellRect(20, 4).center());
    EXPECT_FALSE(grid->hovered()) << "leaving today clears it; tomorrow takes nothing";
    moveMouse(*grid, grid->cellRect(20, 3).center());
    ASSERT_TRUE(grid->hovered());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(grid, &leave);
    EXPECT_FALSE(grid->hovered());
}

TEST_F(ActivityGridTest, MovingBetweenDaysNeverShowsTheOldDay) {
    Card card;
    auto* column = new QVBoxLayout(&card);
    auto* grid = new ActivityGrid(data(), palette, calendar(), &card);
    column->addWidget(grid);
    card.resize(300, 150);
    card.show();
    processEventsUntil([&] { return card.isVisible(); });
    // Narrower than sixteen columns: still sixteen, running past the edge.
    EXPECT_LT(grid->width(), 16 * 19 - 3);
    EXPECT_EQ(grid->weeks(), 16);
    moveMouse(*grid, grid->cellRect(10, 0).center());
    const auto first = grid->hovered();
    ASSERT_TRUE(first);
    EXPECT_EQ((std::pair{first->column, first->row}), (std::pair{10, 0}));
    moveMouse(*grid, grid->cellRect(10, 1).center());
    ASSERT_TRUE(grid->hovered());
    EXPECT_EQ(grid->hovered()->row, 1);
    EXPECT_EQ(grid->hovered()->date, first->date.addingSeconds(86400));
    // A gap between two days belongs to neither.
    moveMouse(*grid, grid->cellRect(10, 1).bottomLeft() + QPointF(4, 1.5));
    EXPECT_FALSE(grid->hovered());
}

class StreakBadgeTest : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApplication(); }
};

TEST_F(StreakBadgeTest, BoltGrowsAndPulsesWithTheStreak) {
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        Card card;
        auto* rowLayout = new QHBoxLayout(&card);
        rowLayout->setContentsMargins(16, 16, 16, 16);
        rowLayout->setSpacing(16);
        std::vector<StreakBadge*> badges;
        for (const auto& [days, freezes] : std::vector<std::pair<int, int>>{{0, 0}, {5, 1}, {21, 4}}) {
            badges.push_back(new StreakBadge(days, freezes, &card));
            rowLayout->addWidget(badges.back());
        }
        rowLayout->addStretch(1);
        card.show();
        processEventsUntil([&] { return badges.back()->charged(); });
        // Stand every pulse at its height, so the picture shows the charged bolt.
        for (StreakBadge* badge : badges)
            if (auto* pulse = badge->pulse()) {
                pulse->pause();
                pulse->setCurrentTime(
                    static_cast<int>(*StreakBadgeRules::pulseSeconds(badge->days()) * 1000));
            }
        card.resize(card.sizeHint().expandedTo(QSize(760, 0)));
        QApplication::processEvents();
        saveViewPNG(card, pictureName(dark ? "dark" : "light"));

        EXPECT_EQ(badges[0]->pulse(), nullptr) << "no streak, no pulse";
        EXPECT_TRUE(badges[0]->charged());
        EXPECT_EQ(badges[0]->boltLook(), StreakBadgeRules::boltLook(0, true));
        EXPECT_EQ(badges[0]->toolTip(),
                  QStringLiteral("No active streak — send a message today to start one."));
        EXPECT_EQ(badges[2]->boltLook(), StreakBadgeRules::boltLook(21, true));
        EXPECT_EQ(badges[2]->boltLook().pointSize, 32);
        EXPECT_TRUE(
            badges[1]->toolTip().endsWith(QStringLiteral(" 1 freeze banked — each covers one missed day.")));
    }
}

TEST_F(StreakBadgeTest, PulseRunsBackAndForthForever) {
    StreakBadge badge(21, 0);
    EXPECT_FALSE(badge.charged());
    EXPECT_EQ(badge.pulse(), nullptr);
    badge.show();
    ASSERT_TRUE(badge.charged());
    auto* pulse = qobject_cast<QSequentialAnimationGroup*>(badge.pulse());
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->loopCount(), -1);
    ASSERT_EQ(pulse->animationCount(), 2);
    for (int i = 0; i < 2; ++i) {
        auto* way = qobject_cast<QVariantAnimation*>(pulse->animationAt(i));
        EXPECT_EQ(way->duration(), 350);
        EXPECT_EQ(way->easingCurve().type(), QEasingCurve::InOutQuad);
    }
    pulse->pause();
    const auto rest = StreakBadgeRules::boltLook(21, false);
    pulse->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(badge.boltLook().glowRadius, rest.glowRadius);
    pulse->setCurrentTime(350);
    EXPECT_NEAR(badge.boltLook().glowRadius, 23.2, 1e-9);
    pulse->setCurrentTime(700);
    EXPECT_NEAR(badge.boltLook().glowRadius, 12.8, 1e-9);
    // Hiding and showing again never restarts or doubles it.
    badge.hide();
    badge.show();
    EXPECT_EQ(badge.pulse(), pulse);
}

} // namespace
} // namespace morvane
