#pragma once

// What the mesh viewer's sections share of their look: the named tints resolved for the
// appearance in force, and labels, symbols and rows built the one way every section draws them.

#include <QColor>
#include <QString>
#include <string>
#include <string_view>

#include "MorvaneAppRules/MeshViewerRules.h"
#include "MorvaneProtocol/Date.h"
#include "Widgets/TextStyles.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace morvane {

class AppStoreState;

namespace MeshViewerLook {

QColor tint(MeshTint tint);
QString text(std::string_view text);
// A plain-text label in the style and colour, named for the tests.
QLabel* label(const QString& text, TextStyle style, const QColor& colour, const char* name);
// Sets a label's text only when it differs, so an unchanged row does no layout work.
void setText(QLabel& label, const QString& text);
// A system symbol at the style's size, in the colour; its name kept as the "symbol" property.
QLabel* symbol(std::string_view name, TextStyle style, const QColor& colour);
// A section's heading in the headline style.
QLabel* heading(const QString& text);
QHBoxLayout* row(int spacing);
QVBoxLayout* column(QWidget* owner, int spacing);
// The store's clock, else the system's.
Date now(const AppStoreState* store);

} // namespace MeshViewerLook
} // namespace morvane
