#pragma once

// The open chat's ship control in the composer's bottom row: a pill holding the auto-ship
// switch and, while auto-ship is on outside the Skerrow mode, the menu of the branch the chat
// ships to. What it shows is decided by DetailHeaderRules.h for the store's values of one
// render; a click starts a main-thread task on the store and returns, and the control changes
// only when the store reports the chat's new values. Main thread only.

#include <QToolButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/Identifiers.h"

class QMenu;

namespace morvane {

class AppStoreState;
class Chats;
class OpenChat;
class SlideFadeReveal;

// One part of the ship pill: an icon, a title and, for a menu, a small chevron, padded as the
// pills' labels are, on no background of its own.
class ShipControlPart final : public QToolButton {
    Q_OBJECT
public:
    explicit ShipControlPart(QWidget* parent = nullptr);
    void setContent(const QIcon& leading, const QString& title, const QColor& colour);
    QString title() const { return title_; }
    QColor titleColour() const { return colour_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon leading_;
    QString title_;
    QColor colour_;
};

class ShipControl final : public QWidget {
    Q_OBJECT
public:
    ShipControl(std::shared_ptr<AppStoreState> store, Chats& chats, OpenChat& openChat,
                QWidget* parent = nullptr);
    ~ShipControl() override;

    // Shows the open chat as the store holds it now; `accent` colours the switch while on.
    // `slides`: the destination comes or goes with its slide rather than at once, as the row
    // that holds the control decides. Loads the destinations again when the open chat's
    // project is another one than before.
    void render(const QColor& accent, bool skerrowActive, bool slides);

    ShipControlPart* toggle() const { return toggle_; }
    // The clear cover that explains a disabled switch; shown only while it is disabled.
    QWidget* unavailableOverlay() const { return overlay_; }
    ShipControlPart* destination() const { return destination_; }
    // Holds the divider and the destination, which slide in and out together.
    SlideFadeReveal* destinationReveal() const { return destinationReveal_; }
    QMenu* destinationMenu() const { return menu_; }
    // The branches offered as destinations, as the last load left them.
    const std::vector<std::string>& shipBranches() const { return branches_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadShipBranches(const std::optional<ProjectID>& project);
    void fillDestinationMenu();
    void placeOverlay();

    std::shared_ptr<AppStoreState> store_;
    Chats& chats_;
    OpenChat& openChat_;
    ShipControlPart* toggle_ = nullptr;
    QWidget* overlay_ = nullptr;
    QWidget* divider_ = nullptr;
    ShipControlPart* destination_ = nullptr;
    SlideFadeReveal* destinationReveal_ = nullptr;
    QMenu* menu_ = nullptr;
    // The value the switch showed when it was last rendered: a click asks for its opposite.
    bool autoShip_ = false;
    std::vector<std::string> branches_;
    // The project whose branches `branches_` holds or is loading; a load for another one is
    // dropped when it ends. Outer none: nothing loaded yet.
    std::optional<std::optional<ProjectID>> branchesFor_;
};

} // namespace morvane
