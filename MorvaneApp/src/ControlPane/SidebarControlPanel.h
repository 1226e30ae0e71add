#pragma once

// The sidebar's control pane: the control container with its download and usage, the guests,
// the file locks with their waiters, a deadlock notice and forced release, the automatic
// shipping queue and the commands agents ran, narrowed by the sidebar's search. It asks the
// store for a control snapshot at once when shown and every 2 seconds while it stays shown,
// keeps only the last one (replaced only when it changed), and after each of its own changes
// asks again at once. Sections and rows stay from one snapshot to the next, each row kept by
// the identity of what it shows and updated in place, so a lock taken or given back changes
// its own lines and nothing else (the scroll position and keyboard focus stay). Main thread
// only; the sidebar host puts it in a SidebarPane, handing that pane its Release All button and
// header.

#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ControlPane/ControlContainersList.h"
#include "ControlPane/ControlPaneRows.h"
#include "MorvaneCore/AppStore/State/ControlSnapshot.h"
#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "Theme/AppPalette.h"
#include "Widgets/SidebarPane.h"

class QLabel;
class QTimer;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class ControlPanel;
class FileLocks;
class Guests;
class OpenChat;
class ProjectRegistry;
class TrackedReader;

// What the control pane reads and asks of the store: the state, which the pane holds as it held
// the store, and the domains behind its snapshot, its releases, its guests' stops, the download
// it shows and its search.
struct SidebarControlPanelParts {
    std::shared_ptr<AppStoreState> state;
    ControlPanel& controlPanel;
    FileLocks& fileLocks;
    Guests& guests;
    OpenChat& openChat;
    ProjectRegistry& projects;
};

class SidebarControlPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr int pollMilliseconds = 2000;

    SidebarControlPanel(SidebarControlPanelParts store, const AppPalette& palette, QWidget* parent = nullptr);
    ~SidebarControlPanel() override;

    // For the pane's header: its trailing accessory, and the header whose summary the pane keeps.
    QToolButton* releaseAllButton() const { return releaseAll_; }
    void attachHeader(SidebarPaneHeader* header);
    void setQuery(const std::string& query);
    void setAppPalette(const AppPalette& palette);
    // What a guest's Observe does after opening its chat: reveal the live monitor panel. Unset,
    // it reveals the monitor of the window's panel layout, found in the window's environment.
    void setRevealVMMonitor(std::function<void()> reveal) { revealVMMonitor_ = std::move(reveal); }

    const std::optional<ControlSnapshot>& snapshot() const { return snapshot_; }
    QString summaryText() const;
    ControlContainersList* containers() const { return containers_; }
    // The rows shown now, in their order.
    std::vector<FileLockCard*> fileLockCards() const { return fileLocks_.rows(); }
    std::vector<ControlInfoRow*> commandRows() const { return commands_.rows(); }
    std::vector<MacVMRow*> vmRows() const { return vms_.rows(); }
    // The release-all confirmation while it is up.
    QMessageBox* releaseAllConfirmation() const { return confirmation_; }
    // Asks for a fresh snapshot now, as the poll does.
    void refresh();
    // Each snapshot the pane has asked the store for, for tests that count the polls.
    int fetches() const { return fetches_; }
    // Whether the next poll is set: only while the pane is on screen and no fetch is out.
    bool polling() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // A titled section's widget and its rows' layout (the header, when there is one, first).
    struct Section {
        QWidget* widget = nullptr;
        QVBoxLayout* rows = nullptr;
        int first = 0;
    };
    Section makeSection(QVBoxLayout* parent, const char* title, const char* name);
    void buildSections();
    void render();
    void readStore();
    void renderContainer(const ControlSnapshot& snapshot, bool shown);
    void renderLocks(const ControlSnapshot& shown, bool shownAtAll);
    void open(const SessionID& id);
    void observe(const std::optional<SessionID>& id);
    void release(std::vector<SessionID> ids);
    void stopVM(std::string name);
    void askReleaseAll();
    void runAction(boost::asio::awaitable<ControlSnapshot> action);
    void assign(ControlSnapshot fresh, bool always);

    SidebarControlPanelParts parts_;
    AppPalette palette_;
    std::string query_;
    std::optional<ControlSnapshot> snapshot_;
    std::set<SessionID> deadlocked_;
    std::optional<ContainerDownloadProgress> download_;
    QVBoxLayout* layout_;
    QWidget* loading_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* containerBlock_ = nullptr;
    DownloadBar* downloadBar_ = nullptr;
    QWidget* meters_ = nullptr;
    ResourceMeter* cpuMeter_ = nullptr;
    ResourceMeter* ramMeter_ = nullptr;
    Section vmSection_, locksSection_, fileLocksSection_, queuedSection_, autoshipSection_, activitySection_,
        commandsSection_;
    QWidget* deadlockNotice_ = nullptr;
    QLabel* deadlockIcon_ = nullptr;
    QLabel* deadlockText_ = nullptr;
    QLabel* emptyLine_ = nullptr;
    KeyedControlRows<MacVMRow> vms_{nullptr, 0};
    KeyedControlRows<FileLockCard> fileLocks_{nullptr, 0};
    KeyedControlRows<WaiterCard> queued_{nullptr, 0};
    KeyedControlRows<ControlInfoRow> autoship_{nullptr, 0};
    KeyedControlRows<ControlInfoRow> activity_{nullptr, 0};
    KeyedControlRows<ControlInfoRow> commands_{nullptr, 0};
    QPointer<QToolButton> releaseAll_;
    QPointer<SidebarPaneHeader> header_;
    QPointer<ControlContainersList> containers_;
    QPointer<QMessageBox> confirmation_;
    QTimer* poll_;
    bool fetching_ = false;
    int fetches_ = 0;
    std::function<void()> revealVMMonitor_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
