#pragma once

// The modal sheet in which the user edits one local project's settings: its default and
// autoship branches and its sandbox. It edits copies seeded from the project as the sheet
// opened; "Save" hands one updated project to the store and closes, whatever the store did
// (a failure is the store's to report), "Cancel" stores nothing. The container service and
// the app-wide host execution setting are read live: a change in the settings window shows at
// once. Main thread only.

#include <QDialog>
#include <memory>

#include "MorvaneAppRules/ProjectSettingsForm.h"
#include "MorvaneCore/Store/Project.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace morvane {

class AppStore;
class UserDefaults;

class ProjectSettingsSheet : public QDialog {
    Q_OBJECT
public:
    ProjectSettingsSheet(std::shared_ptr<AppStore> store, UserDefaults& defaults, Project project,
                         QWidget* parent = nullptr);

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

Q_SIGNALS:
    // The store has had the project; the sheet closes right after.
    void saved();

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();
    void save();
    bool controlled() const;

    std::shared_ptr<AppStore> store_;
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
};

} // namespace morvane
