#pragma once

// The thin strip between a filled region and the chat that resizes the region: dragged along
// its axis it reports a size on every step and commits once when the drag ends. It changes no
// layout itself; the workspace stores each reported size in memory (and gives it back through
// setValue) and writes the user's defaults on the commit. Main thread only.

#include <QPoint>
#include <QWidget>
#include <functional>

#include "MorvaneAppRules/PanelResizeRules.h"

namespace morvane {

class ResizeHandle : public QWidget {
    Q_OBJECT
public:
    // The extent across the handle; it takes the region's full length along it.
    static constexpr int thickness = 7;

    ResizeHandle(ResizeAxis axis, double sign, double value, ResizeRange range,
                 std::function<void(double)> onChange, std::function<void()> onCommit,
                 QWidget* parent = nullptr);

    void setValue(double value) { value_ = value; }
    void setRange(ResizeRange range) { range_ = range; }
    double value() const { return value_; }
    ResizeAxis axis() const { return axis_; }
    // The size at the start of the drag under way; none between drags.
    const std::optional<double>& base() const { return drag_.base(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ResizeAxis axis_;
    double sign_;
    double value_;
    ResizeRange range_;
    std::function<void(double)> onChange_;
    std::function<void()> onCommit_;
    ResizeDrag drag_;
    bool pressed_ = false;
    bool dragging_ = false;
    // Where the press was, in global coordinates, so the translation is the whole movement.
    QPointF pressGlobal_;
};

} // namespace morvane
