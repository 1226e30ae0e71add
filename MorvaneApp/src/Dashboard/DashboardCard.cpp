/*
 * Draws the card's fill and border in one call, resolving the theme's colours again on each paint
 * instead of storing them.
 */
#include "Dashboard/DashboardCard.h"

#include <QPainter>
#include <QPainterPath>

#include "Theme/AppPalette.h"
#include "Widgets/TextColours.h"

namespace morvane {

DashboardCard::DashboardCard(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void DashboardCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so that the pen's full width falls inside the widget.
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(TextColours::resolved(AppTheme::hairline()), 1));
    painter.setBrush(TextColours::resolved(AppTheme::surface()));
    painter.drawRoundedRect(outer, radius_, radius_);
}

} // namespace morvane
