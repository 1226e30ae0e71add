#include "Theme/WindowGlassBackground.h"

#include <QPainter>
#include <QPalette>

#include "Theme/WindowSurface.h"

namespace morvane {

WindowGlassBackground::WindowGlassBackground(QWidget* parent) : QWidget(parent) {
    // In a see-through window the glass lets through what lies behind it.
    if (!isTranslucentWindow(*this)) setAttribute(Qt::WA_OpaquePaintEvent);
}

void WindowGlassBackground::paint(QPainter& painter, const QRect& area, const QPalette& palette) {
    QColor window = palette.color(QPalette::Window);
    const auto* widget = dynamic_cast<const QWidget*>(painter.device());
    if (widget && isTranslucentWindow(*widget)) {
        window.setAlphaF(static_cast<float>(windowGlassOpacity));
        // What lies behind the window shows through the tint, not the pixels painted before.
        const QPainter::CompositionMode mode = painter.compositionMode();
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(area, window);
        painter.setCompositionMode(mode);
        return;
    }
    window.setAlpha(255);
    painter.fillRect(area, window);
}

void WindowGlassBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, rect(), palette());
}

} // namespace morvane
