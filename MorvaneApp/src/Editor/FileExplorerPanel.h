#pragma once

// The chat workspace's file explorer: the open chat's worktree as a tree that the user unfolds
// one folder at a time. A folder is read when it is first unfolded (the root when the panel is
// built) and keeps its listing while its row lives; folding a folder drops what was unfolded
// below it. A click on a file hands it to the window's file selection; a double-click also makes
// sure an editor panel is on screen. Nothing watches the disk and nothing is written. Main
// thread only.

#include <QAbstractItemModel>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/FileTreeListing.h"
#include "MorvaneAppRules/PanelLayout.h"

class QLabel;
class QTreeView;

namespace morvane {

class FileSelectionStore;
class PanelLayoutStore;

// The tree's rows: the root folder's row and, below each unfolded folder, its listing.
class FileTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr int nodeIsDirectoryRole = Qt::UserRole + 1;
    static constexpr int depthRole = Qt::UserRole + 2;
    static constexpr int pathRole = Qt::UserRole + 3;

    explicit FileTreeModel(const std::string& root, QObject* parent = nullptr);
    ~FileTreeModel() override;

    QModelIndex rootIndex() const;
    // Reads the folder at `index` unless it was read; answers whether it read it now.
    bool loadChildren(const QModelIndex& index);
    // Drops the listings of the folders below `index`, so that each is read afresh.
    void forgetBelow(const QModelIndex& index);
    // How many folders were read, for the tests of "once per row".
    int listings() const { return listings_; }
    FileNode node(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Item;
    Item* item(const QModelIndex& index) const;

    std::unique_ptr<Item> root_;
    int listings_ = 0;
};

class FileExplorerPanel : public QWidget {
    Q_OBJECT
public:
    // `root`: the worktree's absolute path; none while the chat has none. `fileSelection` and
    // `panels` are the window's and outlive the panel.
    FileExplorerPanel(std::optional<std::string> root, PanelInstanceID instanceID,
                      FileSelectionStore& fileSelection, PanelLayoutStore& panels, QWidget* parent = nullptr);
    ~FileExplorerPanel() override;

    QTreeView* tree() const { return tree_; }
    FileTreeModel* model() const { return model_; }
    QLabel* placeholderLabel() const { return placeholder_; }
    // The row this explorer highlights: the file last clicked in it.
    const std::optional<FileNode>& selection() const { return selection_; }

    // What a click and a double-click on a row do.
    void activate(const QModelIndex& index);
    void openInPane(const QModelIndex& index);

private:
    std::optional<std::string> root_;
    PanelInstanceID instanceID_;
    FileSelectionStore& fileSelection_;
    PanelLayoutStore& panels_;
    QTreeView* tree_ = nullptr;
    FileTreeModel* model_ = nullptr;
    QLabel* placeholder_ = nullptr;
    std::optional<FileNode> selection_;
};

} // namespace morvane
