#pragma once

// The sheet that adds an existing folder as a project.

#include <QDialog>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace morvane {

class AppStore;

class AddProjectSheet : public QDialog {
    Q_OBJECT
public:
    AddProjectSheet(std::shared_ptr<AppStore> store, QWidget* parent = nullptr);
    ~AddProjectSheet() override;

    QLineEdit* folderField() const { return folder_; }
    QLineEdit* nameField() const { return name_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* addButton() const { return add_; }
    // Adds the folder in the field: the sheet closes once the store has the project and shows
    // the store's sentence when it refused.
    void submit();

Q_SIGNALS:
    // The store answered, with or without a project.
    void finishedAdding(bool added);

private:
    void chooseFolder();
    void showError(const QString& message);

    std::shared_ptr<AppStore> store_;
    QLineEdit* folder_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* add_ = nullptr;
    bool adding_ = false;
};

} // namespace morvane
