/*
 * Holds the sidebar's rows as one flat Qt list model and turns each new list into the signals
 * attached views need. Views read texts, kinds, identities and descriptions through roles, all
 * taken from rows_. Rows carry pointers into data they don't own, so apply takes an owner along
 * with the rows and holds it until the next call. It compares old and new rows through
 * diffSidebarRows, then announces either one layout change or a run of removals, moves, insertions
 * and content changes.
 */
#include "RootView/SidebarListModel.h"

#include <QSize>
#include <QStringList>
#include <algorithm>
#include <utility>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneAppRules/SidebarHeaderRules.h"
#include "MorvaneAppRules/SidebarRowRules.h"

namespace morvane {

namespace {
// The headers' words do not depend on whether they are open.
const RootViewState& closedHeaders() {
    // Built on the first call and shared from then on, so asking for a header's text makes no new
    // state.
    static const RootViewState state;
    return state;
}
} // namespace

SidebarListModel::SidebarListModel(QObject* parent) : QAbstractListModel(parent) {}

int SidebarListModel::rowCount(const QModelIndex& parent) const {
    // Only the invisible root has children; a valid parent answering with the full count would
    // make every row look like a tree holding the list again.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Goes by kind alone and never looks at a row's contents. Headers and hints have no case of their
// own and take the 26 at the end.
int SidebarListModel::defaultHeight(SidebarRowKind kind) {
    switch (kind) {
    case SidebarRowKind::searchField:
        return 46;
    case SidebarRowKind::modeSwitcher:
        return 38;
    case SidebarRowKind::topSection:
        return 0;
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat:
        return 44;
    case SidebarRowKind::pendingDispatch:
        return 38;
    case SidebarRowKind::todoResult:
        return 26;
    default:
        return 26;
    }
}

QVariant SidebarListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const SidebarRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    // Only the two hints differ here; other rows fall through and are read out by their display
    // text.
    case Qt::AccessibleTextRole:
        // The painted hints have no widget to name them.
        if (row.kind == SidebarRowKind::noProjectsHint) return QStringLiteral("Add a project to begin");
        if (row.kind == SidebarRowKind::noChatsHint) return QStringLiteral("No chats yet");
        [[fallthrough]];
    case Qt::DisplayRole:
        // The first source that fits wins: the chat's own title, then a project's name, then the
        // counted header texts, and row.title when none applies.
        if (row.session) return QString::fromStdString(row.session->title);
        if (row.kind == SidebarRowKind::projectHeader && row.project)
            return QString::fromStdString(row.project->name);
        if (row.archivedProject) return QString::fromStdString(row.archivedProject->name);
        // A header's widget draws its text; a screen reader reads the row by the same words.
        if (row.kind == SidebarRowKind::archivedHeader && row.project)
            return QString::fromStdString(
                archivedHeader(closedHeaders(), row.project->id, static_cast<std::int64_t>(row.count)).text);
        if (row.kind == SidebarRowKind::todoResultsHeader)
            return QString::fromStdString(todoResultsHeaderText(static_cast<std::int64_t>(row.count)));
        if (row.kind == SidebarRowKind::archivedProjectsHeader)
            return QString::fromStdString(
                archivedProjectsHeader(closedHeaders(), static_cast<std::int64_t>(row.count)).text);
        return QString::fromStdString(row.title);
    case Qt::AccessibleDescriptionRole:
        return accessibleDescription(row);
    case kindRole:
        return static_cast<int>(row.kind);
    case idRole:
        return QString::fromStdString(row.id);
    default:
        return {};
    }
}

Qt::ItemFlags SidebarListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const SidebarRow& row = rows_[static_cast<std::size_t>(index.row())];
    // A chat that is moving stays in the list but can be neither selected nor activated while the
    // flag is set.
    if ((row.kind == SidebarRowKind::chat || row.kind == SidebarRowKind::archivedChat) && row.moving)
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QString SidebarListModel::accessibleDescription(const SidebarRow& row) {
    switch (row.kind) {
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat: {
        if (!row.session) return {};
        // What the painted row shows besides its title: the status line and the labelled marks.
        const SessionRowContent content = sessionRowContent({.summary = *row.session});
        QStringList parts;
        // A moved text takes the place of the status label, so the two are never read out
        // together.
        parts << QString::fromStdString(content.movedText ? *content.movedText : content.statusLabel);
        const auto labelled = [&](const std::optional<RowMark>& mark) {
            if (mark && !mark->accessibleLabel.empty())
                parts << QString::fromStdString(mark->accessibleLabel);
        };
        for (const RowMark& mark : content.statusMarks)
            labelled(mark);
        labelled(content.autoShipWarning);
        if (content.unreadDot) parts << QStringLiteral("Unread \u2014 completed");
        if (row.moving) parts << QStringLiteral("Moving with its project");
        // Empty parts go before joining: an empty status on a moving chat reads "Moving with its
        // project", without a leading comma.
        parts.removeAll(QString());
        return parts.join(QStringLiteral(", "));
    }
    case SidebarRowKind::pendingDispatch:
        return QString::fromStdString(row.statusLine);
    case SidebarRowKind::todoResult:
        return QStringLiteral("Open this to-do");
    default:
        return {};
    }
}

// A linear search giving the first match, or -1; the position holds only until the rows next
// change.
int SidebarListModel::indexOf(const std::string& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
}

void SidebarListModel::apply(std::vector<SidebarRow> rows, std::shared_ptr<const void> keepAlive) {
    // The rows shown until now point into what the last call kept alive: held until every step
    // is announced, since those who hear of a row's removal may still read it.
    const std::shared_ptr<const void> previous = std::exchange(keepAlive_, std::move(keepAlive));
    if (rows_.empty()) {
        // Inserting nothing would announce the range 0 to -1, which Qt does not accept.
        if (rows.empty()) return;
        beginInsertRows({}, 0, static_cast<int>(rows.size()) - 1);
        rows_ = std::move(rows);
        endInsertRows();
        return;
    }
    const SidebarListDiff diff = diffSidebarRows(rows_, rows);
    if (diff.empty()) {
        // Even with nothing to announce the new rows must replace the old, whose pointers lead
        // into data that may be freed when previous goes out of scope.
        rows_ = std::move(rows);
        return;
    }
    if (diff.relayout) {
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::NoLayoutChangeHint);
        // Turns the diff's new-to-old map around. Going from A, B, C to C, A, previousIndex is 2,
        // 0 and this becomes 1, -1, 0, where -1 marks B as gone.
        std::vector<int> newIndexOfOld(rows_.size(), -1);
        for (std::size_t i = 0; i < diff.previousIndex.size(); ++i)
            if (diff.previousIndex[i]) newIndexOfOld[*diff.previousIndex[i]] = static_cast<int>(i);
        // Read after layoutAboutToBeChanged, so that persistent indexes listeners make in answer
        // to it are carried over too.
        const QModelIndexList before = persistentIndexList();
        QModelIndexList after;
        after.reserve(before.size());
        rows_ = std::move(rows);
        for (const QModelIndex& index : before) {
            const int moved = newIndexOfOld[static_cast<std::size_t>(index.row())];
            // An invalid index tells holders of a persistent index that their row has left.
            after.push_back(moved < 0 ? QModelIndex() : createIndex(moved, index.column()));
        }
        changePersistentIndexList(before, after);
        Q_EMIT layoutChanged({}, QAbstractItemModel::NoLayoutChangeHint);
        Q_EMIT rowsRelaidOut();
        return;
    }

    // Each run is applied to rows_ as the runs before it left it, so its position must count from
    // that state.
    for (const auto& run : diff.removals) {
        const auto first = static_cast<int>(run.first);
        beginRemoveRows({}, first, first + static_cast<int>(run.count) - 1);
        rows_.erase(rows_.begin() + first, rows_.begin() + first + static_cast<std::ptrdiff_t>(run.count));
        endRemoveRows();
    }
    for (const auto& move : diff.moves) {
        const auto from = static_cast<int>(move.from);
        const auto before = static_cast<int>(move.before);
        // Qt wants the target as a position before the row is taken out, hence before is passed
        // unadjusted here.
        beginMoveRows({}, from, from, {}, before);
        SidebarRow moved = std::move(rows_[move.from]);
        rows_.erase(rows_.begin() + from);
        // Taking the row out shifts later ones up by one: from 1 to before 4 inserts at 3, while
        // from 4 to before 1 inserts at 1.
        rows_.insert(rows_.begin() + (before > from ? before - 1 : before), std::move(moved));
        endMoveRows();
    }
    // Rows are looked up in the new list by identity from here on, so the kept rows take their
    // new contents before the insertions, and the changes are announced last.
    std::size_t kept = 0;
    // By now rows_ holds just the surviving rows in their new order. For A, X, B with X new, A
    // goes to slot 0 and B to slot 1, and X stays in rows for the insertion below.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (diff.previousIndex[i]) rows_[kept++] = std::move(rows[i]);
    for (const auto& run : diff.insertions) {
        const auto first = static_cast<int>(run.first);
        beginInsertRows({}, first, first + static_cast<int>(run.count) - 1);
        // The same position serves both lists, which requires everything ahead of the run to be in
        // its final place already.
        rows_.insert(rows_.begin() + first, rows.begin() + first,
                     rows.begin() + first + static_cast<std::ptrdiff_t>(run.count));
        endInsertRows();
    }
    // These positions count in the finished list, so they are right only after the insertions.
    for (const auto& run : diff.changes) {
        const auto first = static_cast<int>(run.first);
        Q_EMIT dataChanged(index(first), index(first + static_cast<int>(run.count) - 1));
    }
}

// Views drop their selection and persistent indexes on a reset. keepAlive_ is left as it was, so
// whatever these rows point into must be held by it or by the caller.
void SidebarListModel::resetTo(std::vector<SidebarRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

} // namespace morvane
