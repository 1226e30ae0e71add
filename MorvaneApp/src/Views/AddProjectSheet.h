#pragma once

// The one dialog through which the user brings a project into the application: a new folder,
// a repository already on disk, or a clone of a git URL. It gathers and checks the form,
// previews the folder that will be used and offers a folder chooser; the work and its refusals
// belong to the store. Window-modal over its presenter. A refusal is shown in the sheet, which
// then stays open with everything typed, so that the user can correct it.

#include <QDialog>
#include <functional>
#include <memory>

#include "MorvaneAppRules/AddProjectForm.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace morvane {

class AppStoreState;
class ProjectRegistry;
class UserDefaults;

class AddProjectSheet : public QDialog {
    Q_OBJECT
public:
    using Mode = AddProjectForm::Mode;
    static constexpr int sheetWidth = 460;

    // Without `defaults` the container service's setting is read whenever the sheet redraws,
    // not the moment it changes.
    AddProjectSheet(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects,
                    QWidget* parent = nullptr);
    AddProjectSheet(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects, UserDefaults& defaults,
                    QWidget* parent = nullptr);
    ~AddProjectSheet() override;

    const AddProjectForm::Fields& fields() const;
    void setMode(Mode mode);
    QAbstractButton* modeButton(Mode mode) const;
    // The fields of the mode shown now: the folder row's field and the name field.
    QLineEdit* folderField() const;
    QLineEdit* nameField() const;
    QLineEdit* gitURLField() const;
    QLineEdit* defaultBranchField() const;
    // The Control toggle of the mode shown now; null in "Existing".
    QCheckBox* controlToggle() const;
    QCheckBox* createGitRepoToggle() const;
    // The preview line of the mode shown now ("Destination: …", "Creates: …").
    QLabel* previewLabel() const;
    QLabel* controlNote() const;
    QLabel* errorLabel() const;
    QPushButton* addButton() const;
    QPushButton* cancelButton() const;
    QWidget* cloningIndicator() const;

    // Replaces the folder chooser (tests): answers the folder picked, or empty for none.
    void setFolderChooser(std::function<QString()> choose);

    // Calls the mode's store operation with the form's values.
    void submit();

    // Escape and the window's close button act as "Cancel": not while a clone runs.
    void reject() override;

Q_SIGNALS:
    // The store answered, with or without a project.
    void finishedAdding(bool added);

private:
    void build();
    void render();
    void chooseFolder();
    void showError(const QString& message);
    void finish(bool added, const std::optional<std::string>& error);
    bool containerServiceEnabled() const;

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
