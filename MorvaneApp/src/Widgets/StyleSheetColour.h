#pragma once

// A colour as a style sheet takes it, its alpha included.

#include <QColor>
#include <QString>

namespace morvane {

inline QString styleSheetColour(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

} // namespace morvane
