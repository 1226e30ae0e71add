#pragma once

// The sheet that relocates a project's repository into another parent folder. It only collects
// the folder, shows where the repository will land and hands the move to the store, closing in
// the same step: the move, its progress and every refusal are the store's. Window-modal over
// its presenter. Main thread.

#include <QDialog>
#include <functional>
#include <memory>

#include "MorvaneCore/Store/Project.h"

class QLineEdit;
class QPushButton;

namespace morvane {

class AppStoreState;
class ProjectRegistry;
class CaptionPathLine;

class MoveProjectSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 480;

    MoveProjectSheet(std::shared_ptr<AppStoreState> store, std::shared_ptr<ProjectRegistry> projects,
                     Project project, QWidget* parent = nullptr);

    QLineEdit* destinationField() const { return destination_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* moveButton() const { return move_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The "New location: …" line; hidden while no destination is typed.
    CaptionPathLine* locationLine() const { return location_; }

    // Replaces the folder panel (tests): answers the folder picked, or empty for a cancel.
    void setFolderChooser(std::function<QString()> choose);

    // Hands the move to the store without waiting for it, and closes.
    void move();

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void chooseFolder();
    void folderChosen(const QString& folder);

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<ProjectRegistry> projects_;
    const Project project_;
    std::function<QString()> folderChooser_;
    QLineEdit* destination_ = nullptr;
    QPushButton* choose_ = nullptr;
    CaptionPathLine* location_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* move_ = nullptr;
};

} // namespace morvane
