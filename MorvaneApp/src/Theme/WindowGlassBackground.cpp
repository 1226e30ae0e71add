#include "Theme/WindowGlassBackground.h"

#include <QPainter>
#include <QPalette>

namespace morvane {

WindowGlassBackground::WindowGlassBackground(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void WindowGlassBackground::paint(QPainter& painter, const QRect& area, const QPalette& palette) {
    QColor window = palette.color(QPalette::Window);
    window.setAlpha(255);
    painter.fillRect(area, window);
}

void WindowGlassBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, rect(), palette());
}

} // namespace morvane
