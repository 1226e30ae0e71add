#pragma once

// The home dashboard's calendar of the past weeks: one column a week, oldest at the left, Sunday
// at the top; each day shaded by how much the user did, days bridged by a streak freeze in their
// own colour, and a bubble with the day's date, tokens and messages while the pointer is on it.
// It only draws what it is given and works out its days afresh on every paint, so after midnight
// it moves on at its next redraw. Main thread only.

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "MorvaneAppRules/ActivityGridRules.h"
#include "Theme/AppPalette.h"

namespace morvane {

class ActivityGrid : public QWidget {
    Q_OBJECT
public:
    struct Data {
        std::map<Date, std::int64_t> activityByDay; // messages, keyed by the start of each day
        std::map<Date, std::int64_t> tokensByDay;
        std::set<Date> frozenDays;
        ActivityShading shading;
    };
    // Where the grid reads the current time and the user's calendar; the process's own by default.
    struct Calendar {
        std::function<Date()> now;
        const date::time_zone* zone = nullptr;
        const ActivityDateFormatter* formatter = nullptr;
    };

    static constexpr double cell = ActivityGridRules::defaultCell;
    static constexpr double gap = ActivityGridRules::defaultGap;
    static constexpr int minWeeks = ActivityGridRules::defaultMinWeeks;
    static constexpr double bubblePaddingX = 8;
    static constexpr double bubblePaddingY = 5;

    ActivityGrid(Data data, const AppPalette& palette, QWidget* parent = nullptr);
    ActivityGrid(Data data, const AppPalette& palette, Calendar calendar, QWidget* parent = nullptr);
    ~ActivityGrid() override;

    // New numbers keep the hovered day; its bubble shows the new ones once the pointer moves.
    void setData(Data data);
    void setPalette(const AppPalette& palette);

    int weeks() const;
    // The days as they stand now.
    ActivityGridRules::Days days() const;
    const std::optional<ActivityGridRules::HoveredCell>& hovered() const { return hovered_; }
    QRectF cellRect(int column, int row) const;
    // Where the bubble is drawn; none while no day is hovered.
    std::optional<QRectF> bubbleRect() const;
    QString bubbleText() const;
    // The accessible label of one day: empty for a future day.
    QString accessibleLabel(int column, int row) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::optional<ActivityGridRules::DayCell> cellAt(QPointF point,
                                                     const ActivityGridRules::Days& days) const;
    void pointerAt(std::optional<QPointF> point);
    const ActivityDateFormatter& formatter() const;

    Data data_;
    AppPalette palette_;
    Calendar calendar_;
    std::optional<ActivityGridRules::HoveredCell> hovered_;
    // The day the pointer is on, future days included, so that leaving it is noticed.
    std::optional<Date> pointerDay_;
};

} // namespace morvane
