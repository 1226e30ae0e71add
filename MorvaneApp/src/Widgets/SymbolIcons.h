#pragma once

// The interface names its symbols as the rows and cards describe them ("terminal", "brain",
// "exclamationmark.triangle.fill"); this is the one place that turns such a name into an icon
// of the desktop's Adwaita theme, or into a drawing of our own where the theme has no picture of
// the same meaning, so that every view draws one symbol the same way.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>
#include <vector>

namespace morvane::SymbolIcons {

// The theme icon of a symbol name; a name the map does not know gets a neutral mark, and a
// debug build says so once.
QIcon icon(std::string_view symbol);
// The theme icon name a symbol maps to, or empty for a name the map does not know and for one we
// draw ourselves.
std::string_view themeName(std::string_view symbol);
// The resource of our own drawing of a symbol (":/symbols/<name>.svg"), or empty.
QString drawing(std::string_view symbol);
// Every symbol the map or our drawings know, for the check that each has its picture.
std::vector<std::string_view> knownSymbols();
// The symbol at `side` logical pixels drawn in `colour`: the theme's symbolic icons are
// one-colour masks, and every view draws them in its own text or status colour.
QPixmap tinted(std::string_view symbol, int side, const QColor& colour, qreal devicePixelRatio = 1.0);
// Makes the theme findable where no desktop session set it up (offscreen, Xvfb).
void ensureThemeSearchPath();

} // namespace morvane::SymbolIcons
