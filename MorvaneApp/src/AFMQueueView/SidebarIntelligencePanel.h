#pragma once

// The sidebar's model-queue pane: the requests of the two model request queues in three
// sections, Running, Waiting and History, narrowed by the sidebar's search, each row opening
// to its status, what its priority means, the prompt detail it works on and its output, and a
// Freeze switch that stops both queues through the activity monitor so the user can look at
// them. It asks both queues for a snapshot at once when shown and 0.4 seconds after each answer
// while it stays shown, and redraws the elapsed times every 0.5 seconds; while frozen those
// times stand at the moment of the freeze. Rows are kept by their request's trace id, so a row
// opened while waiting stays open while it runs and after it finished. Main thread only; the
// sidebar host puts it in a SidebarPane, handing that pane its Freeze button and header.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneAppRules/AFMQueueRules.h"
#include "Theme/AppPalette.h"

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace morvane {

class AFMActivityMonitor;
class BusySpinner;
class ElidedLineLabel;
class SidebarPaneHeader;
class SidebarPanePlaceholder;
class TrackedReader;

// The capsule that names a request's priority, in the priority's tint.
class PriorityBadge final : public QWidget {
    Q_OBJECT
public:
    PriorityBadge(AFMRequestQueue::Priority priority, const AppPalette& palette, QWidget* parent = nullptr);
    void setPriority(AFMRequestQueue::Priority priority, const AppPalette& palette);
    QString text() const { return text_; }
    QColor tint() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AFMRequestQueue::Priority priority_;
    AppPalette palette_;
    QString text_;
};

// The pane's Freeze switch: a capsule with a snowflake, filled in the frozen colour while the
// queues are frozen.
class AFMFreezeButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit AFMFreezeButton(const AppPalette& palette, QWidget* parent = nullptr);
    void setFrozen(bool frozen);
    void setAppPalette(const AppPalette& palette);
    bool isFrozenLook() const { return frozen_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppPalette palette_;
    bool frozen_ = false;
};

// A selectable text in a rounded box on the window background, scrolling past 120 points.
class AFMTextBox final : public QWidget {
    Q_OBJECT
public:
    AFMTextBox(bool primary, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    QScrollArea* scroll() const { return scroll_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
    QScrollArea* scroll_;
    QLabel* label_;
};

// One request: a header that toggles the detail column under it.
class AFMRequestRow final : public QWidget {
    Q_OBJECT
public:
    using Kind = AFMQueueRules::RowKind;

    AFMRequestRow(const AppPalette& palette, std::function<void()> onToggle, QWidget* parent = nullptr);
    void update(const AFMQueueRules::Row& row, bool expanded, Date now);
    // Only the status line depends on the time.
    void tick(Date now);

    const AFMRequestQueue::Request& request() const { return request_; }
    Kind kind() const { return kind_; }
    bool isExpanded() const { return expanded_; }
    QAbstractButton* header() const { return header_; }
    QString titleText() const;
    QString statusText() const;
    QString detailText() const;
    // Empty while the row has no Output box.
    QString outputText() const;
    PriorityBadge* badge() const { return badge_; }
    bool showsCloud() const;

private:
    void renderIcon();
    void renderChevron();

    AppPalette palette_;
    AFMRequestQueue::Request request_;
    Kind kind_ = Kind::history;
    std::optional<int> position_;
    bool expanded_ = false;
    bool built_ = false;
    bool hasOutput_ = false;
    QAbstractButton* header_;
    QWidget* iconFrame_;
    QLabel* iconLabel_;
    BusySpinner* spinner_;
    ElidedLineLabel* title_;
    QLabel* cloud_;
    PriorityBadge* badge_;
    QLabel* chevron_;
    QWidget* detail_;
    QLabel* statusIcon_;
    QLabel* status_;
    QLabel* cloudLine_;
    QLabel* explanation_;
    AFMTextBox* detailBox_;
    QLabel* outputHeading_;
    AFMTextBox* outputBox_;
};

class SidebarIntelligencePanel final : public QWidget {
    Q_OBJECT
public:
    // `now` reads the monitor's clock unless given. `afm` must outlive the panel.
    SidebarIntelligencePanel(AFMActivityMonitor& afm, const AppPalette& palette,
                             std::function<Date()> now = {}, QWidget* parent = nullptr);
    ~SidebarIntelligencePanel() override;

    // For the pane's header: its trailing Freeze switch, and the header whose summary the pane
    // keeps.
    AFMFreezeButton* freezeButton() const { return freeze_; }
    void attachHeader(SidebarPaneHeader* header);
    void setQuery(const std::string& query);
    void setAppPalette(const AppPalette& palette);

    QString summaryText() const;
    bool loaded() const { return loaded_; }
    const AFMRequestQueue::Snapshot& snapshot() const { return snapshot_; }
    const std::optional<Date>& frozenAt() const { return freezeMoment_.frozenAt(); }
    // The rows shown now, in order, and one by its trace id.
    std::vector<AFMRequestRow*> rows() const;
    AFMRequestRow* row(const std::string& traceID) const;
    // The section titles shown now, as drawn.
    std::vector<QString> sectionTitles() const;
    // The empty state while it shows.
    bool showsEmptyState() const;
    QString emptySymbol() const { return emptySymbol_; }
    QString emptyTitle() const;
    QString emptyMessage() const;
    bool showsSpinner() const;

    // Asks both queues now, as the poll does.
    void refresh();
    // The freeze switch's click.
    void toggleFreeze();
    int fetches() const { return fetches_; }
    bool fetching() const { return fetching_; }
    bool polling() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Section {
        QWidget* widget = nullptr;
        QLabel* title = nullptr;
        QVBoxLayout* rows = nullptr;
    };
    Section makeSection(QVBoxLayout* parent, const char* title);
    void render();
    void tick();
    Date shownNow() const;
    void toggle(const std::string& traceID);

    AFMActivityMonitor& afm_;
    AppPalette palette_;
    std::function<Date()> now_;
    std::string query_;
    AFMRequestQueue::Snapshot snapshot_;
    bool loaded_ = false;
    std::set<std::string> expanded_;
    AFMQueueRules::FreezeMoment freezeMoment_;
    SidebarPaneHeader* header_ = nullptr;
    // The header the switch lives in may go first.
    QPointer<AFMFreezeButton> freeze_;
    QVBoxLayout* layout_;
    SidebarPanePlaceholder* loading_ = nullptr;
    SidebarPanePlaceholder* empty_ = nullptr;
    QLabel* emptyIcon_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QString emptySymbol_;
    QWidget* content_ = nullptr;
    Section running_;
    Section waiting_;
    Section history_;
    std::map<std::string, AFMRequestRow*> rows_;
    std::vector<AFMRequestRow*> order_;
    QTimer* poll_;
    QTimer* tick_;
    bool fetching_ = false;
    int fetches_ = 0;
    std::unique_ptr<TrackedReader> frozenReader_;
    std::shared_ptr<SidebarIntelligencePanel*> self_;
};

} // namespace morvane
