#pragma once

// The ring drawn around the control that has the keyboard focus, one look for every control in
// both appearances: a rounded outline in the accent colour just outside the control, laid over
// the window so that no control needs to draw its own. A text field shows it whenever it has the
// focus; any other control once the user moves the focus with the keyboard, until the next
// press of the pointer (a clicked button does not wear a ring). Main thread only.

#include <QObject>
#include <QPointer>
#include <vector>

class QApplication;
class QWidget;

namespace morvane {

class FocusRingOverlay;

class FocusRing : public QObject {
    Q_OBJECT
public:
    // A widget with this property true wears the ring whenever a control inside it has the
    // focus: a field whose editor sits inside a frame of its own rings the frame.
    static constexpr const char* frameProperty = "morvaneFocusRingFrame";
    // Outline width and the gap between it and the control, in pixels.
    static constexpr int width = 2;
    static constexpr int gap = 1;

    explicit FocusRing(QApplication& application, QObject* parent = nullptr);
    ~FocusRing() override;

    // The widget the ring is around now; none while it shows nowhere.
    QWidget* ringed() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusChanged(QWidget* now);
    void follow(QWidget* target);
    void place();
    QWidget* ringTarget(QWidget* focus) const;
    bool wantsRing(QWidget* focus) const;

    QPointer<QWidget> focus_;
    QPointer<QWidget> target_;
    QPointer<FocusRingOverlay> overlay_;
    // The target and its ancestors, whose moves and resizes move the ring.
    std::vector<QPointer<QWidget>> watched_;
    bool keyboardNavigation_ = false;
};

} // namespace morvane
