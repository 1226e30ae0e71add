#include "Widgets/PaneWheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>

namespace morvane {

PaneWheelGuard* PaneWheelGuard::install(QAbstractScrollArea& area) {
    if (auto* guard = area.findChild<PaneWheelGuard*>(QString(), Qt::FindDirectChildrenOnly)) return guard;
    return new PaneWheelGuard(area);
}

PaneWheelGuard::PaneWheelGuard(QAbstractScrollArea& area) : QObject(&area), area_(area) {
    watch(*area.viewport());
}

bool PaneWheelGuard::turnsWithTheWheel(const QWidget& widget) {
    // The area's own scroll bars are what the wheel is for.
    if (qobject_cast<const QScrollBar*>(&widget)) return false;
    return qobject_cast<const QComboBox*>(&widget) || qobject_cast<const QAbstractSpinBox*>(&widget) ||
           qobject_cast<const QAbstractSlider*>(&widget);
}

void PaneWheelGuard::watch(QWidget& widget) {
    widget.installEventFilter(this);
    if (turnsWithTheWheel(widget) && (widget.focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
        widget.setFocusPolicy(Qt::StrongFocus);
    for (QWidget* child : widget.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        watch(*child);
}

bool PaneWheelGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ChildAdded:
        // A child is announced while it is still being made: its kind is known by its polish.
        if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()))
            child->installEventFilter(this);
        break;
    case QEvent::Polish:
        // Also what a child added before it was made whole gets once it is.
        if (auto* widget = qobject_cast<QWidget*>(watched)) watch(*widget);
        break;
    case QEvent::Wheel: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !turnsWithTheWheel(*widget) || widget->hasFocus()) break;
        // The pane under the pointer scrolls instead, whether or not the event came from the
        // window system (only those travel to the parents by themselves).
        auto* wheel = static_cast<QWheelEvent*>(event);
        QWidget* viewport = area_.viewport();
        for (QWidget* above = widget->parentWidget(); above && above != &area_; above = above->parentWidget())
            if (auto* nearer = qobject_cast<QAbstractScrollArea*>(above)) {
                viewport = nearer->viewport();
                break;
            }
        const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
        QWheelEvent forwarded(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(),
                              wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                              wheel->source());
        QApplication::sendEvent(viewport, &forwarded);
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace morvane
