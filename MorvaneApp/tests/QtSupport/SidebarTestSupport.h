#pragma once

// What the sidebar's widget tests share: the column the rows stand in, shown and saved, and
// reading a context menu's entries as the user sees them.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "QtSupport/QtTestSupport.h"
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

// Closes `layout` with a stretch and shows `column` at the sidebar's width, tall enough for its
// rows.
inline void showSidebarColumn(SidebarBackdrop& column, QVBoxLayout& layout) {
    layout.addStretch(1);
    column.resize(306, column.sizeHint().height());
    column.show();
    processEventsUntil([&] { return column.isVisible(); });
    QApplication::processEvents();
}

// Saves `column` as the running test's `state`.
inline void saveSidebarState(QWidget& column, const std::string& state) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    saveViewPNG(column, std::string(test->test_suite_name()) + "." + test->name() + "." + state);
}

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
