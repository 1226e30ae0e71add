#pragma once

// The theme on the Qt side: colours resolved for the appearance in force, and the preferences
// (appearance, text size, colour vision, glass) applied to the application.

#include <QColor>
#include <QObject>
#include <memory>

#include "Theme/AppPalette.h"

class QApplication;
class QFont;
class QPalette;

namespace morvane {

class PortalColorScheme;
class UserDefaults;

// Whether the application currently draws in the dark appearance: the lightness of the window
// colour of the palette applied now (dark when there is no application yet, as on a fresh
// installation).
bool isDarkAppearance();
QColor qColor(const ThemeColour& colour);
QColor qColor(const RGBA& colour);

// The palette of the stored colour-vision mode (standard when it names none).
AppPalette storedPalette(const UserDefaults& defaults, bool controlled);

// The application palette of one scheme, made for the Fusion style from the interface colours.
QPalette themePalette(bool dark);

// Applies the stored appearance and text size to the application now and whenever the
// interface writes one of them.
class ThemeController : public QObject {
    Q_OBJECT
public:
    // Follows the desktop portal on the session bus for the system appearance.
    ThemeController(UserDefaults& defaults, QApplication& application, QObject* parent = nullptr);
    // Follows `desktop` (none: only the desktop's palette) for the system appearance.
    ThemeController(UserDefaults& defaults, QApplication& application, QObject* parent,
                    std::unique_ptr<PortalColorScheme> desktop);
    ~ThemeController() override;

    // Sets the Fusion palette of the scheme in force and the font of the stored text size, then
    // announces the change. The stored values are read now and never rewritten.
    void apply();

Q_SIGNALS:
    void themeChanged();

private:
    UserDefaults& defaults_;
    QApplication& application_;
    std::unique_ptr<PortalColorScheme> desktop_;
    // What the desktop gave the application before the theme replaced it.
    bool desktopPaletteIsDark_ = false;
    std::unique_ptr<QFont> desktopFont_;
};

} // namespace morvane
