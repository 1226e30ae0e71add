#pragma once

// The open chat's own actions, at the trailing end of the detail column's header: rename it,
// refresh its status, switch its auto-ship and choose the branch it ships to. It also asks
// before a message's revert, and puts the reverted message back into the composer. Every action
// runs a main-thread task on the store that nothing here waits for; what the buttons say is
// decided by DetailHeaderRules.h for the store's values as they are now. Main thread only.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneProtocol/Identifiers.h"
#include "RootView/RootViewDialogs.h"

class QMenu;
class QToolButton;

namespace morvane {

class AppStore;
class TrackedReader;

class DetailHeaderActions : public QWidget {
    Q_OBJECT
public:
    // `state` gives the column's view state as it is now (the column makes it anew on a fresh
    // start); `putBackDraft` fills the composer with a reverted message.
    DetailHeaderActions(std::shared_ptr<AppStore> store, std::function<SessionDetail::ViewState&()> state,
                        std::function<void(const std::string&)> putBackDraft, QWidget* parent = nullptr);
    ~DetailHeaderActions() override;

    // Asks "Revert to this message?" for the user message at `seq`.
    void askToRevert(std::uint64_t seq);

    QToolButton* renameButton() const { return rename_; }
    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* shipButton() const { return ship_; }
    // The clear cover that explains a disabled ship button; shown only while it is disabled.
    QWidget* shipUnavailableOverlay() const { return shipOverlay_; }
    // Shown while auto-ship is on and the project has no trunk.
    QToolButton* destinationButton() const { return destination_; }
    QMenu* destinationMenu() const { return menu_; }
    // The dialogs while they are up, else null.
    RenameAlert* renameAlert() const { return renameAlert_; }
    ConfirmationDialog* revertConfirmation() const { return revertConfirmation_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void placeShipOverlay();
    void startRename();
    void fillDestinationMenu();
    void loadShipBranches(const ProjectID& project);

    std::shared_ptr<AppStore> store_;
    std::function<SessionDetail::ViewState&()> state_;
    std::function<void(const std::string&)> putBackDraft_;
    QToolButton* rename_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QToolButton* ship_ = nullptr;
    QWidget* shipOverlay_ = nullptr;
    QToolButton* destination_ = nullptr;
    QMenu* menu_ = nullptr;
    QPointer<RenameAlert> renameAlert_;
    QPointer<ConfirmationDialog> revertConfirmation_;
    // The project whose branches `shipBranches` holds or is loading; a load for another one is
    // dropped when it ends.
    std::optional<ProjectID> branchesFor_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
