#pragma once

// The modal sheet in which the user edits one local project's settings: its default and
// autoship branches, its sandbox, a Control project's trunk, and where its repository lives. It
// edits copies seeded from the project as the sheet opened; "Save" hands one updated project to
// the store and closes, whatever the store did (a failure is the store's to report), "Cancel"
// stores nothing. Three actions work at once: the trunk's promotion, the move of the repository
// (the sheet stays open; "Save" then keeps the moved root) and the conversion to Control (the
// sheet closes, its edits dropped). The container service and the app-wide host execution
// setting are read live: a change in the settings window shows at once. Main thread only.

#include <QDialog>
#include <QPointer>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "MorvaneAppRules/ProjectSettingsForm.h"
#include "MorvaneCore/Store/Project.h"

class QCheckBox;
class QLabel;
class QMessageBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace morvane {

class AppStoreState;
class OpenChat;
class ProjectRegistry;
class Shipping;
class MoveProjectSheet;
class ProjectSkerrowSection;
class RepositoryLocationSection;
class SheetScrollArea;
class TrackedReader;
class UserDefaults;

class ProjectSettingsSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 480;

    ProjectSettingsSheet(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects, OpenChat& openChat,
                         Shipping& shipping, UserDefaults& defaults, Project project,
                         QWidget* parent = nullptr);
    ~ProjectSettingsSheet() override;

    const ProjectSettings::Form& form() const { return form_; }
    // The project "Save" would store now.
    Project editedProject() const;

    QLineEdit* defaultBranchField() const { return defaultBranch_; }
    QLineEdit* autoShipBranchField() const { return autoShipBranch_; }
    QCheckBox* sandboxToggle() const { return sandbox_; }
    QLineEdit* imageField() const { return image_; }
    QSpinBox* idleStepper() const { return idle_; }
    QCheckBox* hostExecToggle() const { return hostExec_; }
    QCheckBox* buildRunCredentialsToggle() const { return buildRunCredentials_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Only for a Control project.
    ProjectSkerrowSection* skerrowSection() const { return skerrow_; }
    RepositoryLocationSection* locationSection() const { return location_; }
    // The cards between the title and the buttons, scrolling where the screen is too short.
    SheetScrollArea* body() const { return body_; }
    // While presented over the sheet; null otherwise.
    MoveProjectSheet* moveSheet() const { return moveSheet_; }
    QMessageBox* convertDialog() const { return convertDialog_; }

Q_SIGNALS:
    // The store has had the project; the sheet closes right after.
    void saved();

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();
    void save();
    void promote();
    void showMove();
    void confirmConvert();
    bool controlled() const;
    // The shipping domain is reached only while the state can be held.
    static boost::asio::awaitable<void> promotion(std::weak_ptr<AppStoreState> store, Shipping& shipping,
                                                  ProjectID project, QPointer<ProjectSettingsSheet> sheet);

    std::shared_ptr<AppStoreState> store_;
    ProjectRegistry& projects_;
    OpenChat& openChat_;
    Shipping& shipping_;
    UserDefaults& defaults_;
    const Project project_;
    ProjectSettings::Form form_;

    QLineEdit* defaultBranch_ = nullptr;
    QLineEdit* autoShipBranch_ = nullptr;
    QCheckBox* sandbox_ = nullptr;
    QLabel* controlNote_ = nullptr;
    QCheckBox* perSession_ = nullptr;
    QLabel* serviceOffNote_ = nullptr;
    QWidget* sandboxDetails_ = nullptr;
    QWidget* imageRow_ = nullptr;
    QLineEdit* image_ = nullptr;
    QSpinBox* idle_ = nullptr;
    QCheckBox* hostExec_ = nullptr;
    QCheckBox* buildRunCredentials_ = nullptr;
    QLabel* hostExecOff_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    ProjectSkerrowSection* skerrow_ = nullptr;
    RepositoryLocationSection* location_ = nullptr;
    SheetScrollArea* body_ = nullptr;
    QPointer<MoveProjectSheet> moveSheet_;
    QPointer<QMessageBox> convertDialog_;
    // A promotion started from this sheet runs.
    bool promoting_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
