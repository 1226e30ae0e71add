#pragma once

// The material behind the window. Linux compositors share no blurred material with the windows
// they blend, so the glass is the window's own colour: a tint that lets what lies behind show
// faintly when the window was made see-through (WindowSurface.h), opaque otherwise.

#include <QWidget>

class QPainter;

namespace morvane {

// The glass's opacity in a see-through window.
inline constexpr double windowGlassOpacity = 0.82;

class WindowGlassBackground : public QWidget {
    Q_OBJECT
public:
    explicit WindowGlassBackground(QWidget* parent = nullptr);

    // Draws the glass into `area`; for surfaces that lay something over it in one paint. The
    // painter's widget, when it paints one, tells whether its window is see-through.
    static void paint(QPainter& painter, const QRect& area, const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace morvane
