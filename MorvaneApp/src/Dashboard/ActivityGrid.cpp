/*
 * Turns per-day numbers into a grid of shaded cells and follows the pointer across it. Painting,
 * hit testing and the accessible labels each ask days() for a new list, built from the stored
 * data, the clock and the current width, so no list of cells is kept between calls. Pointer events
 * end in pointerAt(), which alone changes the hovered day and asks for a repaint when it does. The
 * bubble's text and place are derived from that hovered day.
 */
#include "Dashboard/ActivityGrid.h"

#include <date/tz.h>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

using namespace ActivityGridRules;

namespace {

QPainterPath roundedCell(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

ActivityGrid::ActivityGrid(Data data, const AppPalette& palette, QWidget* parent)
    : ActivityGrid(std::move(data), palette, Calendar{}, parent) {}

ActivityGrid::ActivityGrid(Data data, const AppPalette& palette, Calendar calendar, QWidget* parent)
    : QWidget(parent), data_(std::move(data)), palette_(palette), calendar_(std::move(calendar)) {
    // Filled in here so that days() can call the clock and pass the zone on without checking
    // either.
    if (!calendar_.now) calendar_.now = [] { return Date::now(); };
    if (!calendar_.zone) calendar_.zone = date::current_zone();
    // Without tracking, Qt reports pointer moves only while a button is held, and hovering would
    // go unnoticed.
    setMouseTracking(true);
    // The width decides only how many columns there are; the height is the same for every width.
    setFixedHeight(static_cast<int>(std::ceil(ActivityGridRules::height(cell, gap))));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Activity"));
}

ActivityGrid::~ActivityGrid() = default;

void ActivityGrid::setData(Data data) {
    data_ = std::move(data);
    update();
}

void ActivityGrid::setPalette(const AppPalette& palette) {
    palette_ = palette;
    update();
}

const ActivityDateFormatter& ActivityGrid::formatter() const {
    return calendar_.formatter ? *calendar_.formatter : sharedDateFormatter();
}

int ActivityGrid::weeks() const {
    return weekCount(width(), cell, gap, minWeeks);
}

// The number of weeks follows from the width at the time of the call, so two calls around a resize
// can give different columns for the same day.
Days ActivityGrid::days() const {
    return ActivityGridRules::days(calendar_.now(), calendar_.zone, weeks(), data_.activityByDay,
                                   data_.tokensByDay, data_.frozenDays, data_.shading);
}

QRectF ActivityGrid::cellRect(int column, int row) const {
    return {(cell + gap) * column, (cell + gap) * row, cell, cell};
}

QString ActivityGrid::bubbleText() const {
    if (!hovered_) return {};
    return QString::fromStdString(
        tooltipText(formatter(), hovered_->date, hovered_->count, hovered_->tokens, hovered_->isFrozen));
}

// Sized to the caption text plus the padding on both sides, then hung from the corner of the grid
// that the placement rule picks for the hovered cell.
std::optional<QRectF> ActivityGrid::bubbleRect() const {
    if (!hovered_) return std::nullopt;
    const QFontMetricsF metrics(TextStyles::font(TextStyle::caption));
    const QSizeF size(std::ceil(metrics.horizontalAdvance(bubbleText())) + 2 * bubblePaddingX,
                      std::ceil(metrics.height()) + 2 * bubblePaddingY);
    const double w = width(), h = ActivityGridRules::height(cell, gap);
    const BubblePlacement place = bubblePlacement(hovered_->column, hovered_->row, w, cell, gap);
    QRectF rect(QPointF(), size);
    // The offsets count from the grid's corner of the same name. For topTrailing with w at 300 and
    // dx at -10, the bubble's right edge lands at 290.
    switch (place.corner) {
    case Corner::topLeading:
        rect.moveTopLeft({place.dx, place.dy});
        break;
    case Corner::topTrailing:
        rect.moveTopRight({w + place.dx, place.dy});
        break;
    case Corner::bottomLeading:
        rect.moveBottomLeft({place.dx, h + place.dy});
        break;
    case Corner::bottomTrailing:
        rect.moveBottomRight({w + place.dx, h + place.dy});
        break;
    }
    return rect;
}

QString ActivityGrid::accessibleLabel(int column, int row) const {
    const Days now = days();
    // Checked against the same list that is read below, since the number of weeks changes with the
    // width.
    if (column < 0 || column >= now.weeks || row < 0 || row >= daysPerWeek) return {};
    return QString::fromStdString(ActivityGridRules::accessibleLabel(formatter(), now.at(column, row)));
}

QSize ActivityGrid::sizeHint() const {
    // Each column counts a cell and a gap, and the gap after the last column is taken off again.
    return {static_cast<int>(std::ceil((cell + gap) * minWeeks - gap)),
            static_cast<int>(std::ceil(ActivityGridRules::height(cell, gap)))};
}

QSize ActivityGrid::minimumSizeHint() const {
    // Narrower than sixteen columns the grid runs past its trailing edge instead of squeezing.
    return {0, static_cast<int>(std::ceil(ActivityGridRules::height(cell, gap)))};
}

std::optional<DayCell> ActivityGrid::cellAt(QPointF point, const Days& days) const {
    // Refused before the casts, which round toward zero: a point at -0.5 would otherwise count as
    // column 0.
    if (point.x() < 0 || point.y() < 0) return std::nullopt;
    const int column = static_cast<int>(point.x() / (cell + gap));
    const int row = static_cast<int>(point.y() / (cell + gap));
    if (column >= days.weeks || row >= daysPerWeek) return std::nullopt;
    if (!cellRect(column, row).contains(point)) return std::nullopt; // in a gap
    return days.at(column, row);
}

// Moves the hover from the day last under the pointer to the one there now; no point means the
// pointer has left the grid.
void ActivityGrid::pointerAt(std::optional<QPointF> point) {
    const Days now = days();
    const std::optional<DayCell> under = point ? cellAt(*point, now) : std::nullopt;
    const std::optional<Date> day = under ? std::optional(under->date) : std::nullopt;
    // Moves within one day, or outside all days, stop here, so the hovered cell keeps the numbers
    // it had when the day was entered.
    if (day == pointerDay_) return;
    const auto before = hovered_;
    // The old day is left before the new one is entered, so going straight from one cell to the
    // next ends on the new one. When entering gives nothing, the result of leaving stands.
    if (pointerDay_) hovered_ = left(hovered_, *pointerDay_);
    pointerDay_ = day;
    if (under) {
        if (auto entered = ActivityGridRules::entered(*under)) hovered_ = entered;
    }
    if (hovered_ != before) update();
}

void ActivityGrid::mouseMoveEvent(QMouseEvent* event) {
    pointerAt(event->position());
    QWidget::mouseMoveEvent(event);
}

void ActivityGrid::leaveEvent(QEvent* event) {
    pointerAt(std::nullopt);
    QWidget::leaveEvent(event);
}

void ActivityGrid::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance();
    const QColor primary = TextColours::primary(*this);
    const QColor secondary = TextColours::secondary(*this);
    const QColor frozen = qColor(palette_.frozen.resolved(dark));
    const QColor base = qColor(palette_.activityBase.resolved(dark));

    const Days now = days();
    for (const DayCell& day : now.cells) {
        if (day.future) continue;
        const QRectF rect = cellRect(day.column, day.row);
        const QPainterPath shape = roundedCell(rect, 2);
        // A freeze wins over the day's intensity. A day without activity still gets a faint fill,
        // so that it differs from a future day, which is left blank.
        QColor fill;
        if (day.frozen)
            fill = frozen;
        else if (day.intensity <= 0)
            fill = TextColours::withOpacity(secondary, 0.15);
        else
            fill = TextColours::withOpacity(base, day.intensity);
        painter.fillPath(shape, fill);
        // Matched by date and not by column, because a resize can move a day to another column.
        if (hovered_ && hovered_->date == day.date) {
            // The half-pixel inset keeps the one-pixel line within the cell, and the radius
            // shrinks by the same half from 2 to 1.5.
            painter.setPen(QPen(TextColours::withOpacity(primary, 0.35), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(roundedCell(rect.adjusted(0.5, 0.5, -0.5, -0.5), 1.5));
        }
    }

    const std::optional<QRectF> bubble = bubbleRect();
    if (!bubble) return;
    // A soft shadow a point below the bubble, fading out over its radius.
    painter.setPen(Qt::NoPen);
    // Six translucent layers stack up toward the bubble. Each has an alpha of 45.9 / 6, cut down
    // to 7, and the widest one, with a spread of 6, reaches 3 pixels past each side.
    constexpr int shadowSteps = 6;
    for (int i = shadowSteps; i >= 1; --i) {
        const double spread = i;
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.18 / shadowSteps)));
        painter.drawRoundedRect(
            bubble->translated(0, 1).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
            6 + spread / 2, 6 + spread / 2);
    }
    // Painted after the shadow, whose layers also cover the area under the bubble.
    painter.setBrush(qColor(AppTheme::surface().resolved(dark)));
    painter.drawRoundedRect(*bubble, 6, 6);
    painter.setPen(QPen(qColor(AppTheme::hairline().resolved(dark)), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(bubble->adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
    painter.setFont(TextStyles::font(TextStyle::caption));
    painter.setPen(primary);
    painter.drawText(bubble->adjusted(bubblePaddingX, bubblePaddingY, -bubblePaddingX, -bubblePaddingY),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, bubbleText());
}

} // namespace morvane
