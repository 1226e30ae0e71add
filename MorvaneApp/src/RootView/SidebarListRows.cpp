/*
 * Measures and paints two kinds of sidebar row straight onto the caller's painter. The height
 * functions and the paint functions rely on the same margins and fonts, so a change to one needs
 * the same change in the other. Nothing is kept between calls: the spinner moves because the
 * caller passes a new step.
 */
#include "RootView/SidebarListRows.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int dispatchSpokes = 12;

// The busy wheel's spokes, as the spinner widget draws them, at `step`.
void paintDispatchSpinner(QPainter& painter, const QRectF& box, int step, QColor base) {
    const QPointF centre = box.center();
    const qreal outer = std::min(box.width(), box.height()) / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < dispatchSpokes; ++i) {
        QColor spoke = base;
        // The brightest spoke is the one just before `step`, the others fading behind it. At step
        // 3, spoke 2 gives -1, wrapped to 11 and full strength, while spoke 3 gives 0 and so 0.2.
        // The count is added because C++ keeps the sign of a negative remainder.
        const int at = ((i - step) % dispatchSpokes + dispatchSpokes) % dispatchSpokes;
        spoke.setAlphaF(float(base.alphaF() * (0.2 + 0.8 * (at / double(dispatchSpokes - 1)))));
        painter.setPen(QPen(spoke, std::max(1.0, outer * 0.22), Qt::SolidLine, Qt::RoundCap));
        const double angle = i * 2 * M_PI / dispatchSpokes;
        painter.drawLine(centre + QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
                         centre + QPointF(std::cos(angle) * outer, std::sin(angle) * outer));
    }
}

} // namespace

// Margin, title, gap, status line, margin: paintPendingDispatchRow() insets by the same 4 and
// leaves the same 1 between the lines.
int pendingDispatchRowHeight() {
    return 4 + QFontMetrics(TextStyles::font(TextStyle::callout)).height() + 1 +
           QFontMetrics(TextStyles::font(TextStyle::caption2)).height() + 4;
}

int todoResultRowHeight() {
    return 3 + QFontMetrics(TextStyles::font(TextStyle::callout)).height() + 3;
}

void paintPendingDispatchRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                             const AppPalette& palette, int spinnerStep, const QWidget& styleSource) {
    // The caller may go on drawing with this painter, so its font, pen and hints are put back at
    // the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (row.open) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect), 6, 6);
        painter.fillPath(shape, TextColours::withOpacity(palette.accent, 0.18));
    }
    const QRect inner = rect.adjusted(6, 4, -6, -4);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // QRect::center() names the middle pixel, whose own centre lies half a pixel further, so 3.5
    // rather than 4 centres the 8-point box.
    const QRectF lead(inner.left(), inner.center().y() - 3.5, 8, 8);
    // A row with no dispatch record counts as still waiting and gets the spinner.
    if (row.dispatch && row.dispatch->failure) {
        painter.drawPixmap(lead.topLeft(),
                           SymbolIcons::tinted("exclamationmark.triangle.fill", 8,
                                               qColor(palette.attention.resolved(isDarkAppearance())),
                                               ratio));
    } else {
        QColor base = styleSource.palette().color(QPalette::WindowText);
        base.setAlphaF(0.62f);
        paintDispatchSpinner(painter, lead, spinnerStep, base);
    }
    const int left = inner.left() + 8 + 6;
    const QFont callout = TextStyles::font(TextStyle::callout);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    const int titleHeight = QFontMetrics(callout).height();
    const int statusHeight = QFontMetrics(caption2).height();
    // The last + 1 makes up for center() rounding down. With lines of 16 and 13 in a row 38 high
    // at 0, the centre is 18, so 18 - 15 + 1 = 4, the top margin.
    const int top = inner.center().y() - (titleHeight + 1 + statusHeight) / 2 + 1;
    const QString title = QString::fromStdString(row.title);
    // The 4 and 8 keep room for the gap and the globe, so a long title is elided before it pushes
    // the globe out.
    const int titleRoom = std::max(0, inner.right() - left - 4 - 8);
    // Whole up to the room there is: the rounded-down advance would elide the text at its own width.
    const int advance = static_cast<int>(std::ceil(QFontMetricsF(callout).horizontalAdvance(title)));
    const int titleWidth = std::min(advance, titleRoom);
    painter.setFont(callout);
    painter.setPen(TextColours::primary(styleSource));
    painter.drawText(
        QRect(left, top, titleWidth, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
        advance <= titleRoom ? title : QFontMetrics(callout).elidedText(title, Qt::ElideRight, titleWidth));
    painter.drawPixmap(QPointF(left + titleWidth + 4, top + (titleHeight - 8) / 2.0),
                       SymbolIcons::tinted("globe", 8, TextColours::secondary(styleSource), ratio));
    const QString status = QString::fromStdString(row.statusLine);
    const int statusWidth = std::max(0, inner.right() - left);
    painter.setFont(caption2);
    painter.setPen(TextColours::secondary(styleSource));
    painter.drawText(QRect(left, top + titleHeight + 1, statusWidth, statusHeight),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(caption2).elidedText(status, Qt::ElideRight, statusWidth));
    painter.restore();
}

void paintTodoResultRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                        const QWidget& styleSource) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The open circle, 7 points across, at the leading edge of its 8-point column.
    painter.setPen(QPen(TextColours::tertiary(styleSource), 1));
    // The 1-point pen reaches half a point beyond the ellipse on each side, so a 6-point ellipse
    // covers 7, and the 0.5 shift keeps its left edge inside the row.
    const double side = 7;
    painter.drawEllipse(
        QRectF(rect.left() + 0.5, rect.top() + (rect.height() - side) / 2.0, side - 1, side - 1));
    const QFont callout = TextStyles::font(TextStyle::callout);
    const QRect text = rect.adjusted(14, 3, -6, -3);
    painter.setFont(callout);
    painter.setPen(TextColours::primary(styleSource));
    painter.drawText(
        text, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(callout).elidedText(QString::fromStdString(row.title), Qt::ElideRight, text.width()));
    painter.restore();
}

} // namespace morvane
