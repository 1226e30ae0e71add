#pragma once

// The open chat's toolbar, at the trailing end of the detail column's header: stop the running
// turn, refresh the chat, the project's build and run controls, the "Git" menu (merges into the
// chat's destination, skerrow integration, the worktree in the terminal or the file manager,
// copying its branch or path, releasing its file locks), export and discard. Every action runs
// a main-thread task on the store that nothing here waits for, except the merges and
// integrations, whose flags keep the menu from starting another, and the export, which asks
// where to save. Outcomes come back as notes in the chat's transcript or in `lastError`. Main
// thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneAppRules/DetailActionsRules.h"
#include "MorvaneAppRules/SessionDetailState.h"

class QFileDialog;
class QMenu;
class QToolButton;

namespace morvane {

class AppStoreState;
class FileLocks;
class OpenChat;
class Shipping;
class BuildRunCommands;
class BuildRunControls;
class SkerrowPromotion;
class TrackedReader;
class WorkspaceOpener;

// The services the toolbar's actions reach beyond the store.
struct DetailToolbarServices {
    // None: the skerrow integrations are offered disabled.
    std::shared_ptr<SkerrowPromotion> promotion;
    // The commands the project's manifests propose unless given; none: the build and run
    // controls say that they are not available.
    std::shared_ptr<BuildRunCommands> buildRun;
    // None: the desktop's terminal and file manager.
    std::shared_ptr<WorkspaceOpener> workspace;
};

class DetailToolbar : public QWidget {
    Q_OBJECT
public:
    using Services = DetailToolbarServices;

    // `state` gives the column's view state as it is now; `isBusy` is the column's reading of
    // the open chat.
    DetailToolbar(std::shared_ptr<AppStoreState> store, OpenChat& openChat, FileLocks& fileLocks,
                  Shipping& shipping, std::function<SessionDetail::ViewState&()> state,
                  std::function<bool()> isBusy, QWidget* parent = nullptr);
    ~DetailToolbar() override;

    void setServices(Services services);

    // The operations of the menu's entries, each on the chat open when it starts.
    // This chat's work, or the whole trunk, into the project's base branch.
    boost::asio::awaitable<void> promote(bool wholeTrunk);
    boost::asio::awaitable<void> integrate(IntegrationStrategy strategy);
    boost::asio::awaitable<void> exportSession();
    void openInTerminal();
    void revealInFileManager();
    void copyToClipboard(const std::optional<std::string>& text, const std::string& note);

    // The menu as it is now, for the open chat.
    std::vector<DetailActions::GitSection> gitSections() const;

    QToolButton* stopButton() const { return stop_; }
    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* gitButton() const { return git_; }
    QMenu* gitMenu() const { return menu_; }
    QToolButton* exportButton() const { return export_; }
    QToolButton* discardButton() const { return discard_; }
    // Shown only while a chat of a known project is open.
    BuildRunControls* buildRunControls() const { return buildRun_; }
    // The save dialog while it is up, else null.
    QFileDialog* exportPanel() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void renderBuildRun();
    void watchBuildRun();
    void fillGitMenu();
    void choose(DetailActions::GitAction action);
    void note(std::string text, std::string icon);
    void spawn(std::function<boost::asio::awaitable<void>(DetailToolbar&)> operation);
    void writeExport(const QString& path, const std::string& contents);

    std::shared_ptr<AppStoreState> store_;
    OpenChat& openChat_;
    FileLocks& fileLocks_;
    std::function<SessionDetail::ViewState&()> state_;
    std::function<bool()> isBusy_;
    Services services_;
    QToolButton* stop_ = nullptr;
    QToolButton* refresh_ = nullptr;
    BuildRunControls* buildRun_ = nullptr;
    QToolButton* git_ = nullptr;
    QMenu* menu_ = nullptr;
    QToolButton* export_ = nullptr;
    QToolButton* discard_ = nullptr;
    QPointer<QFileDialog> exportPanel_;
    std::unique_ptr<TrackedReader> reader_;
    bool redrawQueued_ = false; // a new appearance's render waits for the next turn
};

} // namespace morvane
