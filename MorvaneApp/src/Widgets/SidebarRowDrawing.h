#pragma once

// What the sidebar's row widgets share: the colours of the rows' colour roles, the small marks
// (a theme symbol, or a glyph painted here for the symbols the theme has no picture for), and
// the context menus built from the rules' entries.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneAppRules/SidebarRowRules.h"
#include "Theme/AppPalette.h"

class QLabel;
class QMenu;
class QWidget;

namespace morvane {

class AppStoreState;

// The role's colour in the appearance in force; `statusOf` gives the status dot's colour.
QColor rowColour(RowColour role, const AppPalette& palette, const QWidget& widget,
                 const SessionSummary* statusOf = nullptr);
QColor controlBadgeColour();

// Whether the symbol has a picture (a theme icon or a painted glyph).
bool hasRowSymbol(std::string_view symbol);
// The symbol `side` pixels high in `colour`.
QPixmap rowSymbol(std::string_view symbol, int side, const QColor& colour, qreal devicePixelRatio = 1.0);

// A tooltip that shows `text` as written: a name holding markup is never read as rich text.
QString plainToolTip(const std::string& text);

// A label that shows `mark` (its tooltip, its accessible name or none).
QLabel* makeMarkLabel(const RowMark& mark, int side, const QColor& colour, QWidget* parent);

// Fills `menu` with `entries`; choosing one calls `perform` with its action.
void fillRowMenu(QMenu& menu, const std::vector<RowMenuEntry>& entries,
                 const std::function<void(const RowAction&)>& perform);

// Starts `work` on the store's main thread and does not wait for it; the store reports its
// failures itself, and anything it raises is logged.
void startStoreTask(AppStoreState& store, boost::asio::awaitable<void> work, const char* what);

} // namespace morvane
