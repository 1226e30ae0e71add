#pragma once

// The open chat's own actions in the detail column's header: rename it, and ask before a
// message's revert, putting the reverted message back into the composer. Every action runs a
// main-thread task on the store that nothing here waits for. Main thread only.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MorvaneAppRules/SessionDetailState.h"
#include "Widgets/RootViewDialogs.h"

class QToolButton;

namespace morvane {

class AppStoreState;
class OpenChat;

class DetailHeaderActions : public QWidget {
    Q_OBJECT
public:
    // `state` gives the column's view state as it is now (the column makes it anew on a fresh
    // start); `putBackDraft` fills the composer with a reverted message.
    DetailHeaderActions(std::shared_ptr<AppStoreState> store, std::shared_ptr<OpenChat> openChat,
                        std::function<SessionDetail::ViewState&()> state,
                        std::function<void(const std::string&)> putBackDraft, QWidget* parent = nullptr);
    ~DetailHeaderActions() override;

    // Asks "Revert to this message?" for the user message at `seq`.
    void askToRevert(std::uint64_t seq);

    QToolButton* renameButton() const { return rename_; }
    // The dialogs while they are up, else null.
    RenameAlert* renameAlert() const { return renameAlert_; }
    ConfirmationDialog* revertConfirmation() const { return revertConfirmation_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void startRename();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<OpenChat> openChat_;
    std::function<SessionDetail::ViewState&()> state_;
    std::function<void(const std::string&)> putBackDraft_;
    QToolButton* rename_ = nullptr;
    QPointer<RenameAlert> renameAlert_;
    QPointer<ConfirmationDialog> revertConfirmation_;
};

} // namespace morvane
