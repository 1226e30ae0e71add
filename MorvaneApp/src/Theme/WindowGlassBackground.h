#pragma once

// The material behind the window. Linux compositors offer applications no blurred material
// behind their windows, so the glass is the window's own colour, drawn opaque.

#include <QWidget>

class QPainter;

namespace morvane {

class WindowGlassBackground : public QWidget {
    Q_OBJECT
public:
    explicit WindowGlassBackground(QWidget* parent = nullptr);

    // Draws the glass into `area`; for surfaces that lay something over it in one paint.
    static void paint(QPainter& painter, const QRect& area, const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace morvane
