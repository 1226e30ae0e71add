#include "Widgets/TextColours.h"

#include <QApplication>
#include <QWidget>

#include "Theme/ThemeQt.h"

namespace morvane::TextColours {

namespace {
constexpr double secondaryOpacity = 0.62;
constexpr double tertiaryOpacity = 0.42;
constexpr double quaternaryOpacity = 0.22;
} // namespace

QColor primary() {
    return QApplication::palette().color(QPalette::WindowText);
}
QColor secondary() {
    return withOpacity(primary(), secondaryOpacity);
}
QColor tertiary() {
    return withOpacity(primary(), tertiaryOpacity);
}
QColor quaternary() {
    return withOpacity(primary(), quaternaryOpacity);
}

QColor primary(const QWidget& widget) {
    return widget.palette().color(QPalette::WindowText);
}
QColor secondary(const QWidget& widget) {
    return withOpacity(primary(widget), secondaryOpacity);
}
QColor tertiary(const QWidget& widget) {
    return withOpacity(primary(widget), tertiaryOpacity);
}
QColor quaternary(const QWidget& widget) {
    return withOpacity(primary(widget), quaternaryOpacity);
}

QColor resolved(const ThemeColour& colour) {
    return qColor(colour.resolved(isDarkAppearance()));
}

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

QColor withOpacity(const ThemeColour& colour, double opacity) {
    return withOpacity(resolved(colour), opacity);
}

void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget.setPalette(palette);
}

} // namespace morvane::TextColours
