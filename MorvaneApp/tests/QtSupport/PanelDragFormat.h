#pragma once

// The MIME type a dragged panel carries, written out as a drop target outside the views sees it.

#include <QString>

namespace morvane::testing {

inline const QString panelFormat = QStringLiteral("com.morvane.panel");

} // namespace morvane::testing
