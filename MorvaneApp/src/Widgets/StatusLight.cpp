/*
 * Paints a smooth-edged disc filling a square whose size is fixed at construction; setColour
 * stores the colour and schedules the repaint that reads it.
 */
#include "Widgets/StatusLight.h"

#include <QPainter>

namespace morvane {

StatusLight::StatusLight(int side, QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
}

void StatusLight::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void StatusLight::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(rect()));
}

} // namespace morvane
