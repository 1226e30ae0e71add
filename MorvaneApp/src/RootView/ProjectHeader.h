#pragma once

// The first row of a project's block in the sidebar: the project's name with the badges that
// tell its kind, a click that opens the project's page, the project's context menu, the trunk
// button of a project whose shared trunk is on, and while its folder moves a progress block
// with the move's phase, a stall warning and Cancel. Main thread only.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "MorvaneAppRules/SidebarRowRules.h"
#include "MorvaneCore/Store/Project.h"
#include "Theme/AppPalette.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace morvane {

class AppStoreState;
class OpenChat;
class ProjectRegistry;
class Shipping;
class BusySpinner;
class ElidedLineLabel;
class RootViewState;
class TimerHandle;
class TrackedReader;

class ProjectHeader : public QWidget {
    Q_OBJECT
public:
    // How often a running move's stall test is made again without any store change.
    static constexpr int moveTickMilliseconds = 2000;

    ProjectHeader(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects, Shipping& shipping,
                  OpenChat& openChat, RootViewState& state, ProjectSummary project,
                  QWidget* parent = nullptr);
    ~ProjectHeader() override;

    void setRow(ProjectSummary project);
    // The colour-vision preset the project's palette is made with (standard at first).
    void setColorVision(ColorVisionMode mode);
    const ProjectSummary& project() const { return project_; }
    const ProjectHeaderContent& content() const { return content_; }

    QPushButton* nameButton() const { return nameButton_; }
    QToolButton* trunkButton() const { return trunk_; }
    QWidget* moveBlock() const { return moveBlock_; }
    QProgressBar* moveBar() const { return bar_; }
    QPushButton* cancelButton() const { return cancel_; }

    // The context menu, built afresh (the caller owns it); none where the header has no menu.
    QMenu* makeMenu(QWidget* parent);
    void perform(const RowAction& action);
    // Where "Move…" asks for the folder to move the project into: a folder panel that leaves the
    // window usable; tests give their own answer (empty: the user chose nothing).
    void setFolderChooser(std::function<QString()> choose) { folderChooser_ = std::move(choose); }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();
    void promote();
    void chooseMoveDestination();

    std::shared_ptr<AppStoreState> store_;
    ProjectRegistry& projects_;
    Shipping& shipping_;
    OpenChat& openChat_;
    RootViewState& state_;
    ProjectSummary project_;
    ColorVisionMode colorVision_ = ColorVisionMode::standard;
    ProjectHeaderContent content_;
    QPushButton* nameButton_ = nullptr;
    ElidedLineLabel* name_ = nullptr;
    QWidget* badges_ = nullptr;
    ElidedLineLabel* moving_ = nullptr;
    QLabel* chevron_ = nullptr;
    QToolButton* trunk_ = nullptr;
    BusySpinner* trunkSpinner_ = nullptr;
    QWidget* moveBlock_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QWidget* moveStatus_ = nullptr;
    QLabel* phase_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::unique_ptr<TimerHandle> moveTick_;
    std::unique_ptr<TrackedReader> reader_;
    std::function<QString()> folderChooser_;
    bool renderingColours_ = false;
};

} // namespace morvane
