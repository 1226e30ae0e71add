/*
 * Keeps one overlay widget placed around the control that has the focus. Focus changes, and
 * pointer presses that end keyboard navigation, decide whether a ring is wanted and which widget
 * wears it; that widget and its ancestors are then watched. Their moves, resizes, shows and hides
 * lead to place(), which computes the ring's rectangle and the part of it that may be seen. The
 * overlay belongs to the control's window, so it can vanish with that window and is made again
 * when next needed.
 */
#include "Theme/FocusRing.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

#include "Theme/ThemeQt.h"

namespace morvane {

// The ring itself: a child of the focused control's window laid over everything in it, which
// takes no clicks, no focus and no part in the window's layout.
class FocusRingOverlay : public QWidget {
public:
    explicit FocusRingOverlay(QWidget* window) : QWidget(window) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }

    // Where the ring may show, in this widget's coordinates: what scrolls out of a list's view
    // takes its ring with it.
    void setVisibleArea(const QRect& area) {
        // The clip can change while the overlay keeps its size, so a new area asks for a repaint
        // itself.
        if (area == visibleArea_) return;
        visibleArea_ = area;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setClipRect(visibleArea_);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor colour = qColor(AppPalette::make(ColorVisionMode::standard, false).accent);
        colour.setAlphaF(0.9f);
        QPen pen(colour, FocusRing::width);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path. Moving the path in by half the width, 1 pixel, keeps the
        // whole stroke inside the widget, where it would otherwise be cut off.
        const qreal half = FocusRing::width / 2.0;
        const QRectF outline = QRectF(rect()).adjusted(half, half, -half, -half);
        // The radius is at most half the shorter side: an outline 10 pixels high gets 5 instead of
        // 7.
        const qreal radius = std::min<qreal>(7.0, std::min(outline.width(), outline.height()) / 2.0);
        painter.drawRoundedRect(outline, radius, radius);
    }

    void changeEvent(QEvent* event) override {
        // The accent follows the appearance.
        if (event->type() == QEvent::PaletteChange) update();
        QWidget::changeEvent(event);
    }

private:
    QRect visibleArea_;
};

namespace {

// A read-only editor or a combo box that can't be edited counts as an ordinary control, which gets
// a ring only during keyboard navigation.
bool isTextInput(const QWidget* widget) {
    if (auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    if (auto* edit = qobject_cast<const QTextEdit*>(widget)) return !edit->isReadOnly();
    if (qobject_cast<const QAbstractSpinBox*>(widget)) return true;
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->isEditable();
    return false;
}

// A scroll area's viewport clips what it holds; the ring of a control inside one is clipped
// alike.
bool clipsChildren(const QWidget* widget) {
    auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
    return area && area->viewport() == widget;
}

} // namespace

FocusRing::FocusRing(QApplication& application, QObject* parent) : QObject(parent) {
    // Installed on the application, the filter sees key and pointer events whichever widget they
    // go to.
    application.installEventFilter(this);
    connect(&application, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { focusChanged(now); });
    // A focus set before this object existed sends no signal, so it is picked up here.
    focusChanged(QApplication::focusWidget());
}

FocusRing::~FocusRing() {
    // The overlay is a child of the window, not of this object, so it is deleted by hand. If the
    // window has already taken it along, the pointer is null and the delete does nothing.
    delete overlay_.data();
}

QWidget* FocusRing::ringed() const {
    return overlay_ && overlay_->isVisible() ? target_.data() : nullptr;
}

// Only observes: the base class returns false, so each event goes on to its receiver.
bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The filter runs before the key is delivered, so the flag is already set when the key
        // moves the focus and focusChanged() asks for it.
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) keyboardNavigation_ = true;
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (keyboardNavigation_) {
            // Judging the current focus again takes the ring off a button at once, while an
            // editable text field keeps its own.
            keyboardNavigation_ = false;
            focusChanged(QApplication::focusWidget());
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // The overlay is not in the watched list, so the moves and shows that place() causes don't
        // lead back here.
        if (target_ && watched->isWidgetType())
            for (const QPointer<QWidget>& w : watched_)
                if (w.data() == watched) {
                    place();
                    break;
                }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool FocusRing::wantsRing(QWidget* focus) const {
    if (!focus || focus->isWindow()) return false;
    return isTextInput(focus) || keyboardNavigation_;
}

QWidget* FocusRing::ringTarget(QWidget* focus) const {
    // The search starts at the focused widget itself and the nearest marked frame wins; without
    // one, the focused widget wears the ring.
    for (QWidget* w = focus; w && !w->isWindow(); w = w->parentWidget())
        if (w->property(frameProperty).toBool()) return w;
    return focus;
}

void FocusRing::focusChanged(QWidget* now) {
    focus_ = now;
    follow(wantsRing(now) ? ringTarget(now) : nullptr);
}

void FocusRing::follow(QWidget* target) {
    if (target != target_) {
        target_ = target;
        watched_.clear();
        // The window is left out: the ring is its child and moves along with it.
        for (QWidget* w = target; w && !w->isWindow(); w = w->parentWidget())
            watched_.emplace_back(w);
    }
    place();
}

void FocusRing::place() {
    QWidget* target = target_.data();
    if (!target || !target->isVisible()) {
        if (overlay_) overlay_->hide();
        return;
    }
    QWidget* window = target->window();
    if (!overlay_) {
        overlay_ = new FocusRingOverlay(window);
    } else if (overlay_->parentWidget() != window) {
        // A change of parent leaves a widget hidden, so the show() at the end is needed here too.
        overlay_->hide();
        overlay_->setParent(window);
    }
    const int outset = gap + width;
    // A control at (10, 20) of 100 by 30 gets an outset of 3 and so a ring at (7, 17) of 106 by
    // 36.
    const QRect control(target->mapTo(window, QPoint(0, 0)), target->size());
    QRect ring = control.adjusted(-outset, -outset, outset, outset);
    // A control that fills the window to its edge (a list, a pane) wears the ring just inside.
    if (!window->rect().contains(ring)) ring = control & window->rect();
    QRect visible = window->rect();
    // Scroll areas can be nested, so each viewport on the way up to the window narrows the visible
    // part further.
    for (QWidget* w = target->parentWidget(); w && w != window; w = w->parentWidget())
        if (clipsChildren(w)) visible &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    visible &= ring;
    if (visible.isEmpty()) {
        overlay_->hide();
        return;
    }
    overlay_->setGeometry(ring);
    // From window to overlay coordinates: with the ring at (7, 17), a visible part starting at (7,
    // 25) starts at (0, 8).
    overlay_->setVisibleArea(visible.translated(-ring.topLeft()));
    // Siblings created or raised since the last call would otherwise cover the ring.
    overlay_->raise();
    overlay_->show();
}

} // namespace morvane
