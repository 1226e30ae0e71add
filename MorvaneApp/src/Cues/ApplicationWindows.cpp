/*
 * Makes one pass over Qt's top-level widgets, returning at the first visible main window and
 * holding the first other candidate in reserve.
 */
#include "Cues/ApplicationWindows.h"

#include <QApplication>
#include <QMainWindow>
#include <QWidget>

namespace morvane {

QWidget* applicationMainWindow() {
    QWidget* other = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || !widget->isWindow()) continue;
        const Qt::WindowType type = widget->windowType();
        // Open menus and tooltips are visible top-level widgets too.
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen) continue;
        if (qobject_cast<QMainWindow*>(widget)) return widget;
        if (!other) other = widget;
    }
    return other;
}

} // namespace morvane
