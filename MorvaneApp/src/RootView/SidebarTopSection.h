#pragma once

// The block the sidebar list shows right under the mode switcher, by the window's sidebar
// mode: the recent chats of every project (a pane header and at most eight rows, the search
// narrowing only those eight), or the on-device model queue's pane, or the control pane, each
// eight chat rows high. Switching modes swaps the block, the incoming one fading in. Main
// thread only; the store's domains and `state` must outlive it.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AFMQueueView/SidebarIntelligencePanel.h"
#include "ControlPane/SidebarControlPanel.h"
#include "MorvaneAppRules/SidebarTopSectionRules.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/AppPalette.h"
#include "Widgets/SessionRow.h"

class QVBoxLayout;

namespace morvane {

class AFMActivityMonitor;
class AppStoreState;
class ControlPanel;
class Guests;
class ProjectRegistry;
class RootViewState;
class SidebarPane;
class SidebarPaneHeader;
class SidebarSessionRow;
class TrackedReader;

// What the block reads and asks of the store: what its recent chats' rows are handed, and the
// domains the control pane calls and the recents are read from.
struct SidebarTopSectionParts {
    SessionRowParts rows;
    ControlPanel& controlPanel;
    Guests& guests;
    ProjectRegistry& projects;
};

class SidebarTopSection final : public QWidget {
    Q_OBJECT
public:
    SidebarTopSection(SidebarTopSectionParts parts, RootViewState& state, QWidget* parent = nullptr);
    ~SidebarTopSection() override;

    // The root view's palette, for the headers' symbols.
    void setRootPalette(const AppPalette& palette);
    // The stored colour-vision setting as text, for the rows' project palettes; one that names
    // no mode reads as standard.
    void setColorVisionRaw(std::string raw);

    SidebarMode shownMode() const { return shown_; }
    // Recents mode: the header and the rows, identified by `recentsRowID`, in order.
    SidebarPaneHeader* recentsHeader() const { return recentsHeader_; }
    const std::vector<std::string>& recentRowIDs() const { return rowIDs_; }
    SidebarSessionRow* recentRow(std::size_t index) const;
    // Queue and control modes: the pane, and the search text it was handed as typed.
    SidebarPane* pane() const { return pane_; }
    const std::string& paneQuery() const { return paneQuery_; }
    // Control mode: the control pane, and the shared containers' list inside it.
    SidebarControlPanel* controlPanel() const { return control_; }
    ControlContainersList* controlContainers() const;
    // Queue mode in a window with model queues: the queue pane.
    SidebarIntelligencePanel* intelligencePanel() const { return intelligence_; }

private:
    struct RecentRow {
        SessionSummary row;
        std::optional<ProjectSummary> project;
        bool operator==(const RecentRow&) const = default;
    };
    void render();
    void clear();
    void showRecents(const std::vector<RecentRow>& rows, const QString& summary);
    void showPane(SidebarMode mode, double bodyHeight, const std::string& query);
    ColorVisionMode colorVision() const;
    void fadeIn(QWidget* incoming);

    SidebarTopSectionParts parts_;
    RootViewState& state_;
    AppPalette rootPalette_ = AppPalette::make(ColorVisionMode::standard, false);
    std::string colorVisionRaw_;
    QVBoxLayout* layout_;
    std::optional<SidebarMode> built_;
    SidebarMode shown_ = SidebarMode::recents;
    SidebarPaneHeader* recentsHeader_ = nullptr;
    std::vector<SidebarSessionRow*> rows_;
    std::vector<std::string> rowIDs_;
    std::vector<RecentRow> shownRows_;
    SidebarPane* pane_ = nullptr;
    std::string paneQuery_;
    std::unique_ptr<TrackedReader> reader_;
    QPointer<SidebarControlPanel> control_;
    QPointer<SidebarIntelligencePanel> intelligence_;
    AFMActivityMonitor* builtMonitor_ = nullptr;
    // The eight recents and the day's count, kept until the store changes what they were made
    // from: a keystroke in the search only filters them again.
    std::vector<SessionSummary> recent_;
    std::int64_t lastDay_ = 0;
    bool recentCurrent_ = false;
    ObservationToken recentToken_;
};

} // namespace morvane
