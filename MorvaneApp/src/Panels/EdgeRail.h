#pragma once

// The strip that stands for a region holding no panel: along the workspace's left or right
// edge, or under the chat. A click opens a menu of the panel kinds to add; a dragged panel
// ("com.morvane.panel" only) may be dropped on it. It changes no layout itself: the workspace
// passes in what adding and dropping do. Main thread only.

#include <QToolButton>
#include <functional>

#include "MorvaneAppRules/PanelLayout.h"
#include "Theme/AppPalette.h"

class QMenu;

namespace morvane {

class EdgeRail : public QToolButton {
    Q_OBJECT
public:
    static constexpr const char* helpText = "Drop a panel here, or click to add one";

    EdgeRail(PanelSlot slot, double thickness, std::function<void(PanelKind)> onAdd,
             std::function<void(PanelDrag)> onDrop, const AppPalette& palette, QWidget* parent = nullptr);
    ~EdgeRail() override;

    PanelSlot slot() const { return slot_; }
    bool targeted() const { return targeted_; }
    bool hovering() const { return hovering_; }
    // One action per kind, in kind order.
    QMenu* kindMenu() const { return menu_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool targeted);
    void setHovering(bool hovering);

    PanelSlot slot_;
    std::function<void(PanelKind)> onAdd_;
    std::function<void(PanelDrag)> onDrop_;
    AppPalette palette_;
    QMenu* menu_ = nullptr;
    bool targeted_ = false;
    bool hovering_ = false;
};

} // namespace morvane
