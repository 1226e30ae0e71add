#pragma once

// The theme on the Qt side: colours resolved for the appearance in force, and the preferences
// (appearance, text size, colour vision, glass) applied to the application.

#include <QColor>
#include <QObject>

#include "Theme/AppPalette.h"

class QApplication;

namespace morvane {

class UserDefaults;

// Whether the application currently draws in the dark appearance.
bool isDarkAppearance();
QColor qColor(const ThemeColour& colour);
QColor qColor(const RGBA& colour);

// The palette of the stored colour-vision mode (standard when it names none).
AppPalette storedPalette(const UserDefaults& defaults, bool controlled);

// Applies the stored appearance and text size to the application now and whenever the
// interface writes one of them.
class ThemeController : public QObject {
    Q_OBJECT
public:
    ThemeController(UserDefaults& defaults, QApplication& application, QObject* parent = nullptr);
    void apply();

Q_SIGNALS:
    void themeChanged();

private:
    UserDefaults& defaults_;
    QApplication& application_;
};

} // namespace morvane
