#pragma once

// The Control pane: Morvane Control and skerrow for new projects, Autoship for new chats, how the
// agents in the control containers sign in (a subscription, or the user's own API key saved to
// the keychain through an explicit Save and never shown again), deleting those credentials, the
// control containers' options and their maintenance. Settings are written the moment they
// change; the container operations run in the store, one busy flag each.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneCore/Containers/AgentCLIUpdateResult.h"
#include "Settings/ControlSettingsWording.h"
#include "Widgets/SettingsControls.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace morvane {

class BusySpinner;
class ControlSettingsActions;
class Keychain;
class UserDefaults;

class ControlSettingsTab : public SettingsPaneBody {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<ControlSettingsActions> actions;
        // Where typed keys go; null: none is stored and a save fails.
        std::shared_ptr<Keychain> keychain;
        // The keychain is the file store, which the pane tells the user before they save a key.
        bool keychainIsFile = false;
    };

    // One API-key block: the masked field and its buttons.
    struct KeyRows {
        QWidget* rows = nullptr;
        QLineEdit* field = nullptr;
        QPushButton* save = nullptr;
        QPushButton* clear = nullptr;
        QWidget* saved = nullptr; // "Key saved" with its seal
        QPushButton* deleteEverywhere = nullptr;
    };

    ControlSettingsTab(UserDefaults& defaults, Services services, QWidget* parent = nullptr);
    ~ControlSettingsTab() override;

    // The parts the tests and the accessibility tree reach.
    StatusCaption* controlServiceWarning() const { return controlWarning_; }
    StatusCaption* skerrowServiceWarning() const { return skerrowWarning_; }
    BoundCheckBox* controlByDefault() const { return controlByDefault_; }
    BoundCheckBox* autoShip() const { return autoShip_; }
    BoundCheckBox* skerrowByDefault() const { return skerrowByDefault_; }
    BoundComboBox* claudeAuthMode() const { return claudeAuthMode_; }
    BoundComboBox* codexAuthMode() const { return codexAuthMode_; }
    const KeyRows& claudeKey() const { return claudeKey_; }
    const KeyRows& codexKey() const { return codexKey_; }
    QWidget* claudeSubscriptionRows() const { return claudeOAuthRows_; }
    QPushButton* claudeSignOut() const { return claudeSignOut_; }
    QWidget* codexSubscriptionRows() const { return codexOAuthRows_; }
    QPushButton* codexSignIn() const { return codexSignIn_; }
    BusySpinner* codexSignInSpinner() const { return codexSignInSpinner_; }
    QLabel* codexSignInNote() const { return codexNote_; }
    QPushButton* codexSignOut() const { return codexSignOut_; }
    QLabel* secretsInFileNote() const { return fileNote_; }
    BoundComboBox* memoryManagement() const { return memoryManagement_; }
    BoundCheckBox* lifecycleProtection() const { return splitByBackend_; }
    BoundCheckBox* commandTracing() const { return commandTracing_; }
    BoundCheckBox* autoCheckImageUpdates() const { return autoCheck_; }
    BusyButton* checkForUpdates() const { return check_; }
    BusyButton* reclaimMemory() const { return reclaim_; }
    BusyButton* restartContainer() const { return restart_; }
    BusyButton* forceRecreation() const { return recreate_; }
    QWidget* imageStatusRow() const { return statusRow_; }
    QLabel* imageStatusText() const { return statusText_; }
    QPushButton* updateNow() const { return updateNow_; }
    // The open confirmation of a deletion on every device, and the open update report.
    QMessageBox* meshDeleteDialog() const { return meshDialog_; }
    QMessageBox* updateAlert() const { return updateAlert_; }
    const std::optional<ControlSettingsWording::MeshCredentialDelete>& pendingMeshDelete() const {
        return pendingMeshDelete_;
    }
    bool keySaved() const { return keySaved_; }
    bool codexKeySaved() const { return codexKeySaved_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class Vendor { claude, codex };

    KeyRows makeKeyRows(Vendor vendor, QWidget* parent);
    void saveKey(Vendor vendor);
    void clearKey(Vendor vendor);
    void signOut(Vendor vendor);
    void askMeshDelete(ControlSettingsWording::MeshCredentialDelete entry);
    void confirmMeshDelete();
    void rereadKeys();
    void autoShipChanged(bool on);
    void checkForUpdatesNow();
    // Sets `flag`, runs the store operation and lowers the flag when it returns, if the pane
    // is still there.
    void runBusy(bool ControlSettingsWording::MaintenanceBusy::*flag,
                 void (ControlSettingsActions::*operation)(std::function<void()>));
    void showUpdateAlert(std::vector<AgentCLIUpdateResult> results);
    bool serviceOn() const;
    void render();

    UserDefaults& defaults_;
    Services services_;
    bool keySaved_ = false;
    bool codexKeySaved_ = false;
    ControlSettingsWording::MaintenanceBusy busy_;
    std::optional<ControlSettingsWording::MeshCredentialDelete> pendingMeshDelete_;
    std::optional<std::vector<AgentCLIUpdateResult>> updateResults_;
    // Outlives the pane in the completion handlers of its store calls.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    StatusCaption* controlWarning_ = nullptr;
    StatusCaption* skerrowWarning_ = nullptr;
    BoundCheckBox* controlByDefault_ = nullptr;
    BoundCheckBox* autoShip_ = nullptr;
    BoundCheckBox* skerrowByDefault_ = nullptr;
    BoundComboBox* claudeAuthMode_ = nullptr;
    BoundComboBox* codexAuthMode_ = nullptr;
    KeyRows claudeKey_;
    KeyRows codexKey_;
    QWidget* claudeOAuthRows_ = nullptr;
    QPushButton* claudeSignOut_ = nullptr;
    QWidget* codexOAuthRows_ = nullptr;
    QPushButton* codexSignIn_ = nullptr;
    BusySpinner* codexSignInSpinner_ = nullptr;
    QLabel* codexNote_ = nullptr;
    QPushButton* codexSignOut_ = nullptr;
    QLabel* fileNote_ = nullptr;
    BoundComboBox* memoryManagement_ = nullptr;
    BoundCheckBox* splitByBackend_ = nullptr;
    BoundCheckBox* commandTracing_ = nullptr;
    BoundCheckBox* autoCheck_ = nullptr;
    BusyButton* check_ = nullptr;
    BusyButton* reclaim_ = nullptr;
    BusyButton* restart_ = nullptr;
    BusyButton* recreate_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QPushButton* updateNow_ = nullptr;
    QMessageBox* meshDialog_ = nullptr;
    QMessageBox* updateAlert_ = nullptr;
};

} // namespace morvane
