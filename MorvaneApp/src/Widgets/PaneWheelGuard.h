#pragma once

// The mouse wheel over a scrolling pane scrolls the pane. A control that the wheel would change
// (a combo box, a spin box, a slider) takes the wheel only while it has the focus; without it
// the wheel goes on to the pane, and it no longer takes the focus from the wheel. Guards every
// such control the pane holds now or is given later.

#include <QObject>

class QAbstractScrollArea;
class QWidget;

namespace morvane {

class PaneWheelGuard final : public QObject {
    Q_OBJECT
public:
    // Guards `area`'s content for as long as the area lives; the guard is its child.
    static PaneWheelGuard* install(QAbstractScrollArea& area);

    // Whether the wheel would change `widget`'s value.
    static bool turnsWithTheWheel(const QWidget& widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PaneWheelGuard(QAbstractScrollArea& area);
    void watch(QWidget& widget);

    QAbstractScrollArea& area_;
};

} // namespace morvane
