/*
 * Draws a one-pixel line in a strip and turns a left-button drag on it into sizes. A press records
 * the starting point, moves pass the whole distance from there through drag_ to onChange_, and the
 * release ends drag_ before calling onCommit_. pressed_ marks a held left button, and dragging_ a
 * press that has moved far enough to report.
 */
#include "Panels/ResizeHandle.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "Theme/ThemeQt.h"

namespace morvane {

ResizeHandle::ResizeHandle(ResizeAxis axis, double sign, double value, ResizeRange range,
                           std::function<void(double)> onChange, std::function<void()> onCommit,
                           QWidget* parent)
    : QWidget(parent), axis_(axis), sign_(sign), value_(value), range_(range), onChange_(std::move(onChange)),
      onCommit_(std::move(onCommit)) {
    if (axis_ == ResizeAxis::horizontal) {
        setFixedWidth(thickness);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        setCursor(Qt::SizeHorCursor);
    } else {
        setFixedHeight(thickness);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::SizeVerCursor);
    }
    setAccessibleName(axis_ == ResizeAxis::horizontal ? "Resize width" : "Resize height");
}

void ResizeHandle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor line = qColor(AppTheme::hairline());
    // With a thickness of 7, 7 / 2 = 3, so the line has three pixels on either side.
    if (axis_ == ResizeAxis::horizontal)
        painter.fillRect(QRect(width() / 2, 0, 1, height()), line);
    else
        painter.fillRect(QRect(0, height() / 2, width(), 1), line);
}

void ResizeHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    dragging_ = false;
    // The strip may move under the pointer while the region resizes, which would distort a
    // position local to it.
    pressGlobal_ = event->globalPosition();
    event->accept();
}

void ResizeHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return QWidget::mouseMoveEvent(event);
    const QPointF moved = event->globalPosition() - pressGlobal_;
    // A press that has not moved a point yet is a click, which reports nothing.
    if (!dragging_ && std::hypot(moved.x(), moved.y()) < 1) return;
    // Stays set until the release, so a drag brought back to its start still reports that size.
    dragging_ = true;
    const double translation = axis_ == ResizeAxis::horizontal ? moved.x() : moved.y();
    const double size = drag_.step(value_, translation, sign_, range_);
    if (onChange_) onChange_(size);
    event->accept();
}

void ResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button leaves the drag under way.
    if (event->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(event);
    pressed_ = false;
    const bool wasDragging = dragging_;
    dragging_ = false;
    event->accept();
    if (!wasDragging) return;
    drag_.end();
    if (onCommit_) onCommit_();
}

} // namespace morvane
