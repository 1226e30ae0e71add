#pragma once

// The main window's content: the fixed sidebar column beside the detail column, which shows the
// open chat, a chat waiting for a cloud runner, a project's page or the home dashboard, in that
// order of precedence. It owns the window's transient state and its panel layouts and hands them
// down, presents the sheets, alerts and confirmations that those fields open, and shows the
// store's last message as a toast over the detail column.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneAppRules/RootViewRules.h"
#include "MorvaneAppRules/RootViewState.h"

class QDialog;
class QStackedWidget;
class QToolBar;
class QToolButton;

namespace morvane {

class ActivityFeedBell;
class AgentSignIn;
class AppStore;
class AppUpdater;
class AutoVMMonitor;
class EditorModel;
class ErrorToast;
class FileSelectionStore;
class HomeView;
class JoinRequestPrompt;
class KnownProviders;
class NewChatComposer;
class NewChatComposerSheet;
class PaneledChatView;
class PanelEnvironment;
class PanelLayoutStore;
class PiPSelection;
class ProjectView;
class RemoteProjectView;
class SessionDetailView;
class SidebarColumn;
class SidebarList;
class SpanfieldProvisioningView;
class TerminalCommandBus;
class TrackedReader;
class TranscriptListView;
class UserDefaults;
struct ProjectSummary;
struct ProjectViewParts;
struct SessionRowParts;
struct SidebarListParts;
struct SidebarTopSectionParts;

// What the project pages are handed of `store`: a local project's page its domains, another
// computer's the store's start of a chat there, which holds the store weakly.
ProjectViewParts projectViewParts(const std::shared_ptr<AppStore>& store);
std::function<boost::asio::awaitable<void>(ProjectSummary)>
remoteChatStarter(const std::shared_ptr<AppStore>& store);
// What the sidebar's chat rows, the block under its mode switcher and its whole list are handed
// of `store`; the list's sidebar projects are asked of the store, which the list keeps alive.
SessionRowParts sessionRowParts(const std::shared_ptr<AppStore>& store);
SidebarTopSectionParts sidebarTopSectionParts(const std::shared_ptr<AppStore>& store);
SidebarListParts sidebarListParts(const std::shared_ptr<AppStore>& store);
class PictureInPicture;
struct VMMonitorStore;
struct TranscriptRowActions;

class RootView : public QWidget {
    Q_OBJECT
public:
    // The sidebar column's fixed width.
    static constexpr int sidebarWidth = 306;

    // `signIn` starts the agents' sign-in from the transcript's "Log in"; none: nothing starts.
    RootView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
             QWidget* parent = nullptr, std::shared_ptr<AgentSignIn> signIn = nullptr);
    ~RootView() override;

    RootViewState& state() { return state_; }
    PanelLayoutStore& panels() const { return *panels_; }
    // Keeps the VM Monitor panel and the floating picture in picture in step with the guests.
    AutoVMMonitor& autoVMMonitor() const { return *autoVMMonitor_; }
    PictureInPicture& pictureInPicture() const { return *pip_; }
    // The objects every panel of the window shares.
    FileSelectionStore& fileSelection() const { return *fileSelection_; }
    TerminalCommandBus& terminalCommands() const { return *terminalCommands_; }
    EditorModel& editor() const { return *editor_; }

    // What the agent tools' probe found, for the model menus of the open chat's composer, the
    // dashboard's chat bar and every new-chat sheet.
    void setKnownProviders(std::shared_ptr<KnownProviders> providers);

    // The sidebar's mode switcher picks a mode; the one already shown changes nothing.
    void selectMode(SidebarMode mode);
    // "Toggle Sidebar": hides the sidebar until the window is next resized.
    void toggleSidebar();

    SidebarColumn* sidebar() const { return sidebar_; }
    SidebarList* sidebarList() const { return sidebarList_; }
    QToolBar* toolbar() const { return toolbar_; }
    QToolButton* toolbarButton(const QString& title) const;
    ActivityFeedBell* activityBell() const { return activityBell_; }
    // The card shown while a chat waits for a cloud runner.
    SpanfieldProvisioningView* waitingCard() const { return waitingCard_; }
    RootViewRules::DetailContent shownContent() const { return shown_; }
    QWidget* shownDetail() const;
    // The open chat amid its panels; the chat's column, kept from the first chat opened on; its
    // transcript. The workspace is made when a chat is first shown, or asked for.
    PaneledChatView* workspace() const;
    SessionDetailView* detail() const;
    TranscriptListView* transcript() const;
    // The pages of a project of this computer and of another, made when first shown.
    ProjectView* projectPage() const { return projectPage_; }
    RemoteProjectView* remoteProjectPage() const { return remoteProjectPage_; }
    HomeView* home() const { return home_; }
    // The dashboard's chat bar.
    NewChatComposer* composer() const;
    NewChatComposerSheet* sheet() const { return sheet_; }
    ErrorToast* errorToast() const { return toast_; }
    // Asks whether a computer may join the mesh, whatever the window shows.
    JoinRequestPrompt* joinRequestPrompt() const { return joinPrompt_; }
    // The sheet, alert or confirmation presented now for each field that opens one; null while
    // the field is clear.
    enum class Presented {
        addProject,
        quickTodo,
        editTodo,
        convertToControl,
        conflict,
        renameProject,
        renameSession,
        deleteProject,
        deleteSession,
        count
    };
    QDialog* presented(Presented which) const;

    // The actions the open chat's rows get (the column's).
    TranscriptRowActions rowActions() const;
    // The sign-in of the open chat's agent: Codex for a Codex chat, else Claude.
    void startClaudeLogin() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildToolbar();
    void buildDetail();
    void renderDetail();
    void renderTitleAndPalette();
    void renderOpenSessionChange();
    // Whether the keyboard is in the home page's composer or in the new chat sheet.
    bool focusInNewChatComposer() const;
    // While the keyboard is in a new chat composer, hands it to the open chat on the next turn,
    // once the chat's column is laid out.
    void handKeyboardToOpenedChat();
    void track(std::function<void()> render);
    // Opens the dialog `make` builds while `wanted` holds and closes it when it no longer does;
    // `closed` runs however it closes (and clears the field that opened it).
    void present(Presented which, bool wanted, const std::function<QDialog*()>& make,
                 std::function<void()> closed);
    void renderSheets();
    // The project alert's and confirmation's buttons: the task carries the project that was set
    // when the button was pressed, and the field clears at once.
    void renameProjectNow();
    void deleteProjectNow();
    void renderNewChatSheet();

    std::shared_ptr<AppStore> store_;
    UserDefaults& defaults_;
    std::shared_ptr<AgentSignIn> signIn_;
    RootViewState state_;
    std::shared_ptr<PanelLayoutStore> panels_;
    std::unique_ptr<FileSelectionStore> fileSelection_;
    std::unique_ptr<TerminalCommandBus> terminalCommands_;
    std::unique_ptr<EditorModel> editor_;
    std::unique_ptr<PiPSelection> pipSelection_;
    std::shared_ptr<VMMonitorStore> vmStore_;
    std::unique_ptr<PictureInPicture> pip_;
    std::unique_ptr<AutoVMMonitor> autoVMMonitor_;

    QToolBar* toolbar_ = nullptr;
    SidebarColumn* sidebar_ = nullptr;
    SidebarList* sidebarList_ = nullptr;
    QWidget* detailColumn_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    // Made by `workspace()`: a window that opens on the dashboard does not build a chat's
    // widgets before one is opened.
    mutable PaneledChatView* chat_ = nullptr;
    PanelEnvironment* panelEnvironment_ = nullptr;
    SpanfieldProvisioningView* waitingCard_ = nullptr;
    ActivityFeedBell* activityBell_ = nullptr;
    ProjectView* projectPage_ = nullptr;
    RemoteProjectView* remoteProjectPage_ = nullptr;
    HomeView* home_ = nullptr;
    // The projects the pages show, so that a page is pointed at another project only on a change.
    std::optional<ProjectID> projectShown_;
    std::optional<ProjectID> remoteShown_;
    ErrorToast* toast_ = nullptr;
    JoinRequestPrompt* joinPrompt_ = nullptr;
    NewChatComposerSheet* sheet_ = nullptr;
    std::shared_ptr<KnownProviders> knownProviders_;
    RootViewRules::DetailContent shown_ = RootViewRules::DetailContent::dashboard;
    bool openSessionSeen_ = false;
    bool focusedOnce_ = false;
    bool keyboardHandOverQueued_ = false;
    std::vector<QPointer<QDialog>> presented_;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
};

} // namespace morvane
