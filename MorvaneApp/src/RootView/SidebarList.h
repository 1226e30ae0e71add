#pragma once

// The sidebar's whole list: the search field, the mode switcher and the block of the current
// mode, every project with its chats, waiting dispatches and archives, the to-do results while
// searching and the archived projects. One flat tree view over one item model that is diffed by
// row identity on every change of what it reads, so rows keep their widgets while the store
// changes beneath them. Only the rows in and near the viewport hold widgets.

#include <QPersistentModelIndex>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MorvaneAppRules/SidebarListRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "Theme/AppPalette.h"

class QTreeView;

namespace morvane {

class RootViewState;
class SearchField;
class SidebarListModel;
class TrackedReader;
class UserDefaults;

class SidebarList : public QWidget {
    Q_OBJECT
public:
    SidebarList(std::shared_ptr<AppStore> store, RootViewState& state, UserDefaults& defaults,
                QWidget* parent = nullptr);
    ~SidebarList() override;

    QTreeView* view() const { return view_; }
    SidebarListModel* model() const { return model_; }
    SearchField* searchField() const;
    // The widget of the row with this identity, while it has one.
    QWidget* rowWidget(const std::string& id) const;

    // Reads the store and the window's state and brings the model up to date now; the list
    // also does so by itself once per loop turn after what it read changed.
    void render();
    // Gives the rows in and near the viewport their widgets and drops those far from it.
    void syncRowWidgets();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeRowWidget(const SidebarRow& row);
    void updateRowWidget(QWidget* widget, const SidebarRow& row);
    void place(int row);
    void sampleCardHeight();
    ColorVisionMode colorVision() const;

    std::shared_ptr<AppStore> store_;
    RootViewState& state_;
    UserDefaults& defaults_;
    QTreeView* view_ = nullptr;
    SidebarListModel* model_ = nullptr;
    QWidget* sampler_ = nullptr;
    static bool refines(const std::vector<std::string>& tokens, const std::vector<std::string>& previous);

    // The widgets the list placed, and the rows they stand on.
    std::unordered_map<QObject*, QPersistentModelIndex> placed_;
    std::vector<ProjectSummary> projects_;
    std::vector<AppStore::ProjectChatLists> lists_;
    bool listsCurrent_ = false;
    ObservationToken listsToken_;
    std::optional<std::vector<std::string>> previousTokens_;
    std::unordered_set<const SessionSummary*> previousMatches_;
    std::unique_ptr<TrackedReader> reader_;
    std::unique_ptr<TrackedReader> samplerReader_;
};

} // namespace morvane
