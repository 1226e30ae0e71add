#pragma once

// The sidebar's whole list: the search field, the mode switcher and the block of the current
// mode, every project with its chats, waiting dispatches and archives, the to-do results while
// searching and the archived projects. One flat list view over one item model that is diffed by
// row identity on every change of what it reads; the view lays rows out by their kind's height,
// never asking a painted row to measure itself. The chats, waiting rows, to-do results and
// hints (nearly every row) are painted by the list's delegate, which also finds what a click,
// a menu or a tooltip is over; the controls on top and the headers keep widgets, and only those
// in and near the viewport hold them. One clock for the whole list drives the attention pulses,
// the waiting rows' spinners and the fades of rows coming in and leaving.

#include <QListView>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MorvaneAppRules/SidebarListRules.h"
#include "MorvaneAppRules/SidebarRowRules.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "RootView/SidebarTopSection.h"
#include "Theme/AppPalette.h"

class QMenu;

namespace morvane {

class AppStoreState;
class RootViewState;
class Shipping;
class SearchField;
class SessionRowLayouts;
class SidebarListModel;
class SidebarRowDelegate;
class TimerHandle;
class TodoList;
class TrackedReader;
struct SessionRowInput;
class UserDefaults;

// What the sidebar's list reads and asks of the store: what the block under the mode switcher is
// handed (its chat rows' parts among them), the domains the headers and rows call, and the
// store's list of the sidebar's projects, this computer's then other computers', which no domain
// owns.
struct SidebarListParts {
    SidebarTopSectionParts top;
    Shipping& shipping;
    TodoList& todos;
    std::function<std::vector<ProjectSummary>()> sidebarProjects;
};

class SidebarList : public QWidget {
    Q_OBJECT
public:
    SidebarList(SidebarListParts store, RootViewState& state, UserDefaults& defaults,
                QWidget* parent = nullptr);
    ~SidebarList() override;

    QListView* view() const { return view_; }
    SidebarListModel* model() const { return model_; }
    SearchField* searchField() const;
    // The widget of the row with this identity, while it has one (the controls and headers).
    QWidget* rowWidget(const std::string& id) const;
    // Where the row with this identity lies in the view's viewport; empty while it is not laid
    // out.
    QRect rowRect(const std::string& id) const;
    // A chat row's values as it is painted now.
    std::optional<SessionRowInput> chatRowInput(const std::string& id) const;
    // A chat row's context menu entries and quick actions, and running one of them as a click
    // on it would.
    std::vector<RowMenuEntry> menuEntries(const std::string& id) const;
    std::vector<RowMenuEntry> quickActionEntries(const std::string& id) const;
    void perform(const std::string& id, const RowAction& action);
    // The context menu of a chat or waiting row, built afresh (the caller owns it); none for
    // other rows.
    QMenu* makeMenu(const std::string& id, QWidget* parent);
    // The attention fill's opacity of a chat row now (0 without it), and how far a row that came
    // in has faded in (1 once it stands).
    double attentionOpacity(const std::string& id) const;
    double fadeOpacity(const std::string& id) const;
    // A painted row that left the list still shows where it stood while it fades out, over the
    // rows that closed up beneath it: whether it does, how strongly (1 as it leaves, 0 once
    // gone) and where in the viewport.
    bool isLeaving(const std::string& id) const;
    double leavingOpacity(const std::string& id) const;
    QRect leavingRect(const std::string& id) const;
    // Whether the list's clock runs (something on it moves).
    bool animating() const;

    // Reads the store and the window's state and brings the model up to date now; the list
    // also does so by itself once per loop turn after what it read changed.
    void render();
    // Gives the rows in and near the viewport their widgets and drops those far from it.
    void syncRowWidgets();
    // The same, once, on a later turn of the loop however often it is asked before then.
    void syncRowWidgetsLater();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class SidebarRowDelegate;
    friend class SidebarLeavingOverlay;
    void rowsLeaving(int first, int last);
    void paintLeaving(QPainter& painter);
    static bool paintsRow(SidebarRowKind kind);
    SessionRowInput chatInput(const SidebarRow& row) const;
    void paintRow(QPainter& painter, const QRect& rect, const QModelIndex& index);
    int rowHeight(const QModelIndex& index) const;
    QString toolTipAt(const QModelIndex& index, const QPoint& point) const;
    void activate(const QModelIndex& index);
    void showMenu(const QModelIndex& index, const QPoint& globalPos);
    void cancelDispatch(const std::string& id);
    void rowsCameIn(int first, int last);
    void tick();
    void runClock();
    QWidget* makeRowWidget(const SidebarRow& row);
    // Keeps a row widget the view let go for a later row of its kind; false when it is not kept.
    bool recycle(QWidget* widget);
    void updateRowWidget(QWidget* widget, const SidebarRow& row);
    void place(int row);
    // Moves the rows below a placed widget whose size differs from the one it last gave the view.
    void resizedRowWidget(const QObject* widget, const QPersistentModelIndex& index);
    void sampleCardHeight();
    ColorVisionMode colorVision() const;

    // The state, held as the store was; `parts_` holds it too.
    std::shared_ptr<AppStoreState> store_;
    SidebarListParts parts_;
    RootViewState& state_;
    UserDefaults& defaults_;
    QListView* view_ = nullptr;
    SidebarListModel* model_ = nullptr;
    QWidget* sampler_ = nullptr;
    static bool refines(const std::vector<std::string>& tokens, const std::vector<std::string>& previous);

    // Project headers the view let go, hidden in the viewport until a header row wants one.
    std::vector<QPointer<QWidget>> spareHeaders_;
    bool syncQueued_ = false;
    // The widgets the list placed, and the rows they stand on.
    std::unordered_map<QObject*, QPersistentModelIndex> placed_;
    // The size each placed widget last gave the view's layout. A widget asks for a new layout on
    // every change of its contents (a label's text, a pane's count); only one whose size differs
    // moves the rows, and the view's layout repaints the whole list.
    std::unordered_map<const QObject*, QSize> laidOutSizes_;
    // The projects and their chat lists as the store last gave them, each project and chat
    // numbered by its contents; the shown rows point into it, so the model keeps it alive.
    struct Snapshot {
        std::vector<ProjectSummary> projects;
        std::vector<ProjectRegistry::ProjectChatLists> lists;
        std::vector<std::uint32_t> projectVersions;
        std::vector<std::vector<std::uint32_t>> openVersions, archivedVersions;
        std::vector<std::vector<std::string>> openRowIDs, archivedRowIDs;
        // The text a search looks through of each chat of each list, lower-cased once, for
        // chats whose text is plain ASCII (whose lower-cased form is all the store's rule
        // makes of it); empty for the others, which are matched by the store's rule on every
        // search.
        std::vector<std::vector<std::string>> openSearchTexts, archivedSearchTexts;
    };
    void takeSnapshot();
    std::shared_ptr<const Snapshot> snapshot_;
    std::uint32_t lastVersion_ = 0;
    bool listsCurrent_ = false;
    ObservationToken listsToken_;
    // The open to-dos a search looks through, in the order the store lists its finds, with
    // their searched texts made as for chats; made on the first search after they changed.
    struct TodoIndex {
        std::shared_ptr<const std::vector<Todo>> todos;
        std::vector<std::string> texts;
    };
    void indexTodos();
    std::optional<TodoIndex> todoIndex_;
    ObservationToken todosToken_;
    // What the last search kept, chat by chat of the snapshot's lists and to-do by to-do of
    // the index, while the snapshot and the index it was made from stand.
    std::optional<std::vector<std::string>> previousTokens_;
    std::vector<std::vector<char>> previousOpenKept_, previousArchivedKept_;
    std::optional<std::vector<char>> previousTodoKept_;
    std::unique_ptr<TrackedReader> reader_;
    void searchTextChanged();
    // The search text the rows were last made for, and its words.
    std::string searchText_;
    std::optional<std::vector<std::string>> renderedTokens_;
    std::unique_ptr<TrackedReader> searchReader_;
    std::unique_ptr<TrackedReader> samplerReader_;
    // Repaints the chat rows when the selection, the lock waits or the paired devices change.
    std::unique_ptr<TrackedReader> chatStateReader_;
    SidebarRowDelegate* delegate_ = nullptr;
    // The painted rows' heights at the text size in force.
    struct PaintedHeights {
        int chat = 0, dispatch = 0, todo = 0;
    };
    mutable std::optional<PaintedHeights> paintedHeights_;
    std::unique_ptr<SessionRowLayouts> rowLayouts_;
    std::string pressedID_;

    // The list's clock: milliseconds since it began, the rows that move with it and when each
    // began to.
    struct Moving {
        QPersistentModelIndex index;
        std::int64_t since = 0;
    };
    std::int64_t clock_ = 0;
    std::chrono::milliseconds clockStep_{0};
    std::unordered_map<std::string, Moving> pulses_;
    std::unordered_map<std::string, Moving> fades_;
    // The rows fading out: their picture as they stood, the row that stood above them and how
    // far below its bottom they stood (they move with it, as the list around them moves), where
    // they stood in the list's content (should that row go too), and when they left.
    struct Leaving {
        std::string id;
        QPixmap picture;
        QPersistentModelIndex above;
        int belowAbove = 0;
        QRect rect;
        std::int64_t since = 0;
    };
    QRect leavingRectOf(const Leaving& row) const;
    void updateLeaving();
    std::vector<Leaving> leaving_;
    QWidget* leavingOverlay_ = nullptr;
    // Where the overlay last drew the leaving rows, so that the next step also clears it.
    QRegion leavingDrawn_;
    // While a change is announced: where the rows on screen stood before it, by identity.
    bool applying_ = false;
    std::optional<std::unordered_map<std::string, QRect>> shownRects_;
    std::unordered_map<std::string, Moving> spinners_;
    std::unique_ptr<TimerHandle> clockTimer_;
};

} // namespace morvane
