#include "Shell/SheetCloseKey.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>

namespace morvane {

SheetCloseKey::SheetCloseKey(QApplication& application, QObject* parent) : QObject(parent) {
    application.installEventFilter(this);
}

bool SheetCloseKey::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->keyCombination() != QKeyCombination(Qt::ControlModifier, Qt::Key_W)) return false;
    auto* dialog = qobject_cast<QDialog*>(static_cast<QWidget*>(watched)->window());
    if (!dialog) return false;
    // The sheet's own Escape, not its reject(): a sheet that refuses Escape refuses this too.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog, &escape);
    return true;
}

} // namespace morvane
