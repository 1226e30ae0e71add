// Placeholder bodies until the theme lands.
#include "Theme/ThemeQt.h"

#include <QApplication>

#include "Shell/UserDefaults.h"

namespace morvane {

bool isDarkAppearance() {
    return true;
}
QColor qColor(const ThemeColour& colour) {
    return qColor(colour.resolved(isDarkAppearance()));
}
QColor qColor(const RGBA& c) {
    return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha);
}

AppPalette storedPalette(const UserDefaults&, bool controlled) {
    return AppPalette::make(ColorVisionMode::standard, controlled);
}

ThemeController::ThemeController(UserDefaults& defaults, QApplication& application, QObject* parent)
    : QObject(parent), defaults_(defaults), application_(application) {}

void ThemeController::apply() {}

} // namespace morvane
