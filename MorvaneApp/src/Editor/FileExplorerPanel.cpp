/*
 * Shows a worktree as a tree whose folders are read when first unfolded, and passes the clicked
 * file on to the window's selection. FileTreeModel holds the entries read so far, with the
 * worktree's root as its single top row; the delegate paints each row from the model's roles, the
 * view's expanded state and the panel's own selection. A click goes to activate, which folds or
 * unfolds a folder or selects a file, and a double click on a file also reveals an editor.
 * Children are loaded before a row is expanded, and child rows are folded before the model forgets
 * what is below them.
 */
#include "Editor/FileExplorerPanel.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

// Indexes carry a raw pointer to an Item, so items are held by unique_ptr and keep their address
// when the vector moves. `loaded` tells a folder that was read and found empty from one not read
// yet. `row` is the place among the siblings; it stays right because children are added as one
// batch and removed as a whole.
struct FileTreeModel::Item {
    FileNode node;
    Item* parent = nullptr;
    int row = 0;
    int depth = 0;
    bool loaded = false;
    std::vector<std::unique_ptr<Item>> children;
};

// The root is taken to be a directory without asking the disk, and nothing is read until
// loadChildren is called.
FileTreeModel::FileTreeModel(const std::string& root, QObject* parent)
    : QAbstractItemModel(parent), root_(std::make_unique<Item>()) {
    root_->node = {root, true};
}

FileTreeModel::~FileTreeModel() = default;

// The pointer is good only while its item lives: a plain index kept across forgetBelow may point
// to a deleted one.
FileTreeModel::Item* FileTreeModel::item(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Item*>(index.internalPointer()) : nullptr;
}

QModelIndex FileTreeModel::rootIndex() const {
    return createIndex(0, 0, root_.get());
}

FileNode FileTreeModel::node(const QModelIndex& index) const {
    const Item* at = item(index);
    return at ? at->node : FileNode{};
}

// Returns true only when this call read the folder, even if it turned out empty; a file, an
// invalid index or a folder already read gives false.
bool FileTreeModel::loadChildren(const QModelIndex& index) {
    Item* at = item(index);
    if (!at || !at->node.isDirectory || at->loaded) return false;
    std::vector<FileNode> listing = FileTreeListing::loadChildren(at->node.path);
    ++listings_;
    at->loaded = true;
    // An empty folder has no rows to announce: beginInsertRows would get the range 0 to -1. With 3
    // entries the range is 0 to 2.
    if (listing.empty()) return true;
    beginInsertRows(index, 0, static_cast<int>(listing.size()) - 1);
    at->children.reserve(listing.size());
    for (FileNode& child : listing) {
        auto made = std::make_unique<Item>();
        made->node = std::move(child);
        made->parent = at;
        // Taken before the push, so the first child gets row 0.
        made->row = static_cast<int>(at->children.size());
        made->depth = at->depth + 1;
        at->children.push_back(std::move(made));
    }
    endInsertRows();
    return true;
}

// Clears what the folder's children have loaded but keeps the children themselves, and the folder
// stays loaded. With src holding lib and lib holding a.c, forgetting below src drops a.c and marks
// lib unread, while lib keeps its row.
void FileTreeModel::forgetBelow(const QModelIndex& index) {
    Item* at = item(index);
    if (!at) return;
    for (const auto& child : at->children) {
        if (!child->loaded) continue;
        const QModelIndex childIndex = createIndex(child->row, 0, child.get());
        if (!child->children.empty()) {
            // Announced before the items are freed, so that the view lets go of indexes that point
            // to them. Deeper levels are freed with their owners.
            beginRemoveRows(childIndex, 0, static_cast<int>(child->children.size()) - 1);
            child->children.clear();
            endRemoveRows();
        }
        // Also reached by a child folder that was read and found empty: it has no rows to remove
        // but is to be read again.
        child->loaded = false;
    }
}

// An invalid parent stands for the level above the root, which has the single row 0. A row or
// column out of range gives an invalid index.
QModelIndex FileTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row == 0 ? rootIndex() : QModelIndex();
    const Item* at = item(parent);
    if (row >= static_cast<int>(at->children.size())) return {};
    return createIndex(row, 0, at->children[static_cast<std::size_t>(row)].get());
}

// Uses the parent's own stored row, so the result equals the index that index() makes for it. The
// root has no parent and gives an invalid index.
QModelIndex FileTreeModel::parent(const QModelIndex& child) const {
    const Item* at = item(child);
    if (!at || !at->parent) return {};
    return createIndex(at->parent->row, 0, at->parent);
}

int FileTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return 1;
    return static_cast<int>(item(parent)->children.size());
}

int FileTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

// Answers by kind, not by count, so no folder is read just to find out. An unread folder therefore
// has children here while rowCount still gives 0.
bool FileTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return true;
    return item(parent)->node.isDirectory;
}

QVariant FileTreeModel::data(const QModelIndex& index, int role) const {
    const Item* at = item(index);
    if (!at) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        const std::string_view name = at->node.name();
        // The length is passed because a string_view needn't end in a null character.
        return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    case nodeIsDirectoryRole:
        return at->node.isDirectory;
    case depthRole:
        return at->depth;
    case pathRole:
        return qs(at->node.path);
    default:
        return {};
    }
}

namespace {

// One row: the chevron, the symbol and the name, inset by depth, with the explorer's own
// highlight behind the file it selected.
class FileRowDelegate : public QStyledItemDelegate {
public:
    FileRowDelegate(const FileExplorerPanel& panel, QTreeView& tree)
        : QStyledItemDelegate(&tree), panel_(panel), tree_(tree) {}

    // The height depends on the font alone and is the same for each row, which
    // setUniformRowHeights relies on.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {200, QFontMetrics(TextStyles::font(15)).height() + 8};
    }

    // For a folder at depth 2 the chevron starts 10 + 16 * 2 = 42 pixels from the left, the icon's
    // slot at 42 + 11 + 6 = 59 and the name at 59 + 18 + 6 = 83. A file goes through the same
    // steps without a chevron, so names of one depth line up.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect row = option.rect;
        const bool folder = index.data(FileTreeModel::nodeIsDirectoryRole).toBool();
        const int depth = index.data(FileTreeModel::depthRole).toInt();
        const auto& selected = panel_.selection();
        // The view's own selection is switched off, so the mark is decided here by path at each
        // painting; a new selection shows once the viewport is repainted.
        if (selected && !folder && qs(selected->path) == index.data(FileTreeModel::pathRole).toString()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(row.adjusted(4, 1, -4, -1)), 6, 6);
            painter->fillPath(shape, qColor(AppTheme::selection().resolved(isDarkAppearance())));
        }
        const qreal ratio = painter->device()->devicePixelRatioF();
        int x = row.left() + 10 + 16 * depth;
        const int chevronSide = 11;
        if (folder) {
            const QPixmap chevron =
                SymbolIcons::tinted("chevron.right", chevronSide, TextColours::tertiary(tree_), ratio);
            const QPointF centre(x + chevronSide / 2.0, row.center().y() + 0.5);
            painter->save();
            // With the origin at the chevron's centre, the quarter turn for an unfolded folder
            // spins it in place; the inner restore brings the row's coordinates back for the icon
            // and name.
            painter->translate(centre);
            if (tree_.isExpanded(index)) painter->rotate(90);
            painter->drawPixmap(QPointF(-chevronSide / 2.0, -chevronSide / 2.0), chevron);
            painter->restore();
        }
        x += chevronSide + 6;
        const std::string name = index.data(Qt::DisplayRole).toString().toStdString();
        const std::string_view symbol = folder ? std::string_view("folder") : FileTreeListing::icon(name);
        const QPixmap icon = SymbolIcons::tinted(symbol, 13, TextColours::secondary(tree_), ratio);
        painter->drawPixmap(QPointF(x + (18 - 13) / 2.0, row.center().y() - 13 / 2.0 + 0.5), icon);
        x += 18 + 6;
        painter->setFont(TextStyles::font(15));
        painter->setPen(TextColours::primary(tree_));
        // Leaves 8 pixels free at the right; in a very narrow row the width stops at 0 instead of
        // going negative.
        const QRect text(x, row.top(), std::max(0, row.right() - 8 - x), row.height());
        painter->drawText(
            text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
            painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        painter->restore();
    }

private:
    const FileExplorerPanel& panel_;
    QTreeView& tree_;
};

} // namespace

FileExplorerPanel::FileExplorerPanel(std::optional<std::string> root, PanelInstanceID instanceID,
                                     FileSelectionStore& fileSelection, PanelLayoutStore& panels,
                                     QWidget* parent)
    : QWidget(parent), root_(std::move(root)), instanceID_(instanceID), fileSelection_(fileSelection),
      panels_(panels) {
    setObjectName(QStringLiteral("fileExplorer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Without a root no model or tree is made, and the early return also skips the click
    // connections, whose slots use them.
    if (!root_) {
        column->addStretch(1);
        auto* symbol = new QLabel(this);
        symbol->setAlignment(Qt::AlignCenter);
        symbol->setPixmap(SymbolIcons::tinted("folder", TextStyles::pixels(TextStyle::largeTitle),
                                              TextColours::tertiary(*this), devicePixelRatioF()));
        column->addWidget(symbol);
        column->addSpacing(8);
        placeholder_ = new QLabel(QStringLiteral("No worktree yet"), this);
        placeholder_->setAlignment(Qt::AlignCenter);
        placeholder_->setFont(TextStyles::font(TextStyle::callout));
        TextColours::setTextColour(*placeholder_, TextColours::secondary(*this));
        column->addWidget(placeholder_);
        column->addStretch(1);
        return;
    }
    model_ = new FileTreeModel(*root_, this);
    tree_ = new QTreeView(this);
    tree_->setObjectName(QStringLiteral("fileTree"));
    tree_->setAccessibleName(QStringLiteral("Files"));
    tree_->setModel(model_);
    tree_->setHeaderHidden(true);
    // The delegate draws the chevron and the inset, so the view's own branch markers and
    // indentation would double them.
    tree_->setRootIsDecorated(false);
    tree_->setIndentation(0);
    tree_->setUniformRowHeights(true);
    // Folding by mouse is left to activate: a row the view expanded by itself would show nothing
    // if its folder hadn't been read.
    tree_->setItemsExpandable(false);
    tree_->setExpandsOnDoubleClick(false);
    tree_->setSelectionMode(QAbstractItemView::NoSelection);
    tree_->setFocusPolicy(Qt::NoFocus);
    tree_->setFrameShape(QFrame::NoFrame);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->setContentsMargins(0, 8, 0, 8);
    tree_->setAutoFillBackground(false);
    tree_->viewport()->setAutoFillBackground(false);
    // A view doesn't own its delegate; the delegate is parented to the tree, which deletes it.
    tree_->setItemDelegate(new FileRowDelegate(*this, *tree_));
    column->addWidget(tree_);
    connect(tree_, &QTreeView::clicked, this, &FileExplorerPanel::activate);
    connect(tree_, &QTreeView::doubleClicked, this, &FileExplorerPanel::openInPane);
    // The root shows unfolded from the start.
    const QModelIndex rootRow = model_->rootIndex();
    model_->loadChildren(rootRow);
    tree_->setExpanded(rootRow, true);
}

FileExplorerPanel::~FileExplorerPanel() = default;

// A folder's own listing is read on its first unfolding; later clicks find it loaded and only
// change what shows.
void FileExplorerPanel::activate(const QModelIndex& index) {
    if (!index.isValid()) return;
    const FileNode node = model_->node(index);
    if (node.isDirectory) {
        model_->loadChildren(index);
        const bool expanding = !tree_->isExpanded(index);
        // What was unfolded below comes back folded, and is read afresh when next unfolded.
        if (!expanding) {
            // The view keeps its expanded state apart from the model, so child folders are folded
            // before their rows go; one left expanded could come back unfolded with no rows.
            for (int row = 0; row < model_->rowCount(index); ++row)
                tree_->collapse(model_->index(row, 0, index));
            model_->forgetBelow(index);
        }
        tree_->setExpanded(index, expanding);
        tree_->viewport()->update();
        return;
    }
    // selection_ is this explorer's own mark, while fileSelection_ tells the rest of the window.
    selection_ = node;
    fileSelection_.setSelected(node.path, root_);
    tree_->viewport()->update();
}

// Selects the file again rather than relying on a click having come first, then asks for an editor
// with this panel's id. Folders are left to activate.
void FileExplorerPanel::openInPane(const QModelIndex& index) {
    if (!index.isValid()) return;
    const FileNode node = model_->node(index);
    if (node.isDirectory) return;
    fileSelection_.setSelected(node.path, root_);
    panels_.revealEditor(instanceID_);
}

} // namespace morvane
