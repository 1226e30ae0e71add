#pragma once

// The sheet that adds an existing folder as a project.

#include <QDialog>
#include <memory>

namespace morvane {

class AppStore;

class AddProjectSheet : public QDialog {
    Q_OBJECT
public:
    AddProjectSheet(std::shared_ptr<AppStore> store, QWidget* parent = nullptr);
    ~AddProjectSheet() override;

private:
    std::shared_ptr<AppStore> store_;
};

} // namespace morvane
