#pragma once

// The chat workspace: the open chat's column in the centre, the working layout's left and right
// columns beside it and its bottom row under it. A region with no panel is an edge rail; a
// filled one is its panels stacked one after another, with a resize handle on the side that
// faces the chat. Regions keep fixed sizes (the stored ones, drawn clamped to the workspace)
// and the chat takes the rest. The "Panels" menu adds panels, applies a saved layout, saves the
// working one under a name, opens the manage-layouts sheet and clears the panels.
//
// It keeps no copy of the layout: every change goes through the PanelLayoutStore and the view
// follows the store. Panels are kept by their instance id, so a panel keeps its content when
// others come, go or move. Main thread only.

#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneAppRules/PanelLayout.h"
#include "MorvaneAppRules/PaneledChatRules.h"
#include "SessionDetailView/SessionDetailView.h"

class QDialog;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace morvane {

class AgentSignIn;
class AppStoreState;
class EdgeRail;
class FileSelectionStore;
class PanelEnvironment;
class TerminalCommandBus;
class ManageLayoutsSheet;
class PanelContainer;
class PanelLayoutStore;
class ProjectRegistry;
class ResizeHandle;
class TrackedReader;
class UserDefaults;

// What the chat workspace reads and asks of the store: what the open chat's column is handed,
// and the projects its subagents and agent-shell panels read.
struct PaneledChatParts {
    SessionDetailParts column;
    ProjectRegistry& projects;
};

class PaneledChatView : public QWidget {
    Q_OBJECT
public:
    // `panels` and `fileSelection` belong to the window and outlive the view. `signIn` is the
    // open chat's column's (none: nothing starts).
    PaneledChatView(PaneledChatParts store, PanelLayoutStore& panels, UserDefaults& defaults,
                    FileSelectionStore& fileSelection, std::shared_ptr<AgentSignIn> signIn = nullptr,
                    QWidget* parent = nullptr, TerminalCommandBus* terminalCommands = nullptr,
                    PanelEnvironment* panelEnvironment = nullptr);
    ~PaneledChatView() override;

    // The open chat's column. A chat opened after none starts it afresh; opening another chat or
    // closing the open one clears the file selection, and the panels stay as they are.
    SessionDetailView* detail() const { return detail_; }
    // Both columns, the chat and the bottom row: the size the region limits are taken from.
    QWidget* workspace() const { return workspace_; }

    // What a region shows now: its rail while it holds no panel, else its handle and panels.
    EdgeRail* rail(PanelSlot slot) const;
    ResizeHandle* handle(PanelSlot slot) const;
    // The filled region's stack of panels (the drop target); null while the region is empty.
    QWidget* panelStack(PanelSlot slot) const;
    std::vector<PanelContainer*> containers(PanelSlot slot) const;
    int dividerCount(PanelSlot slot) const;

    // The toolbar's button and its menu, rebuilt as the layouts change.
    QToolButton* panelsButton() const { return panelsButton_; }
    QMenu* panelsMenu() const { return panelsMenu_; }

    // "Save Current Layout…": the alert with an empty name field. Null while it is not shown.
    void openSaveLayoutAlert();
    QDialog* saveLayoutAlert() const { return saveAlert_; }
    QLineEdit* layoutNameField() const { return nameField_; }
    // "Manage Layouts…": the sheet over the window. Null while it is not shown.
    void openManageLayouts();
    ManageLayoutsSheet* manageLayoutsSheet() const { return manageSheet_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Region;

    void render();
    void renderSizes();
    void renderMenu();
    void followOpenChat();
    void layOutRegion(Region& region, const std::vector<PanelInstance>& panels);
    PanelContainer* containerFor(const PanelInstance& panel, QWidget* parent);
    void updateHeaders();
    Region& region(PanelSlot slot) const;
    EdgeRail* makeRail(PanelSlot slot, QWidget* parent);

    std::shared_ptr<AppStoreState> store_;
    ProjectRegistry& projects_;
    OpenChat& openChat_;
    PanelLayoutStore& panels_;
    UserDefaults& defaults_;
    FileSelectionStore& fileSelection_;
    // The window's; its terminal panels type what it holds.
    TerminalCommandBus* terminalCommands_ = nullptr;
    // Handed to the explorer and editor panels it makes.
    PanelEnvironment* panelEnvironment_ = nullptr;
    SessionDetailView* detail_ = nullptr;
    QWidget* workspace_ = nullptr;
    std::vector<std::unique_ptr<Region>> regions_;
    // Every panel shown, by instance id, wherever it is.
    std::map<PanelInstanceID, PanelContainer*> containers_;
    QToolButton* panelsButton_ = nullptr;
    QMenu* panelsMenu_ = nullptr;
    QDialog* saveAlert_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    // The alert's text: kept after "Cancel", emptied each time the alert opens.
    QString layoutNameDraft_;
    ManageLayoutsSheet* manageSheet_ = nullptr;
    PaneledChat::OpenChatWatch chatWatch_;
    bool restyling_ = false;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
};

} // namespace morvane
