#pragma once

// What the sidebar's widget tests share: the column the rows stand in, and reading a context
// menu's entries as the user sees them.

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <vector>

#include "Theme/ThemeQt.h"

namespace morvane::testing {

// The sidebar column the rows stand in.
class SidebarBackdrop final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), qColor(AppTheme::sidebar().resolved(isDarkAppearance())));
    }
};

// The menu's entries in order, a separator as "—".
inline std::vector<QString> menuTexts(const QMenu& menu) {
    std::vector<QString> out;
    for (QAction* a : menu.actions())
        out.push_back(a->isSeparator() ? QStringLiteral("—") : a->text());
    return out;
}

inline QAction* menuAction(const QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

} // namespace morvane::testing
