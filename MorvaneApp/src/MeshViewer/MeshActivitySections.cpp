/*
 * Shows three lists of mesh activity: chats issued here, parked dispatches and session transfers.
 * Each section takes new data through its setter, compares it with what it shows and replaces only
 * the rows that differ while identities and order stay the same. Names that come from the store
 * are not part of that data, so a tracked reader rebuilds the rows when the store changes. The
 * chat list is one widget that paints its rows and describes them to screen readers itself; the
 * other two build a widget per row and update the ages from a one-second timer.
 */
#include "MeshViewer/MeshActivitySections.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "MeshViewer/MeshViewerLook.h"
#include "MorvaneAppRules/MeshViewerRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "Widgets/StatusChip.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace Look = MeshViewerLook;
namespace asio = boost::asio;

namespace {

// Compares exactly the fields that makeRow() puts into a parked row. A field that is shown but not
// compared here would stay stale on screen.
bool meshSameRecord(const MeshDispatchRecord& a, const MeshDispatchRecord& b) {
    return a.id == b.id && a.projectID == b.projectID && a.model == b.model && a.createdAt == b.createdAt;
}
// Has to cover what a transfer row shows, as for records. The peer's name is not in the lock, so a
// rename is handled by rebuild() instead.
bool meshSameTransfer(const SessionTransferLock& a, const SessionTransferLock& b) {
    return a.transferID == b.transferID && a.sessionID == b.sessionID && a.direction == b.direction &&
           a.peerDeviceID == b.peerDeviceID && a.state == b.state && a.updatedAt == b.updatedAt;
}

// Brings `rows` (the widgets of `shown`, placed after `headerCount` items of `column`) in step
// with `next`: the same identities in the same order leave the rows alone that `update` could
// bring up to date in place and build the others anew; anything else builds every row anew.
template <class Item, class Key, class Update, class Make>
void meshSyncRows(QVBoxLayout& column, int headerCount, std::vector<Item>& shown, std::vector<QWidget*>& rows,
                  std::vector<Item> next, Key key, Update update, Make make) {
    // Comparing the sizes first also keeps the loop from reading past the end of `shown`.
    bool sameKeys = next.size() == shown.size();
    for (std::size_t i = 0; sameKeys && i < next.size(); ++i)
        sameKeys = key(next[i]) == key(shown[i]);
    if (sameKeys) {
        for (std::size_t i = 0; i < next.size(); ++i) {
            // `update` gets the widget with the old and the new item and returns true when the row
            // may stay. `rows` and `shown` must run parallel here.
            if (update(*rows[i], shown[i], next[i])) continue;
            QWidget* fresh = make(next[i]);
            // The new row takes the old one's place and pushes it one down: with two header items,
            // row 3 goes in at index 5.
            column.insertWidget(headerCount + int(i), fresh);
            // Deleting at once, not later, also takes the old row out of the layout, so the index
            // computed for the next row is right.
            delete rows[i];
            rows[i] = fresh;
        }
        // Taken over even when no row was replaced, so that the next comparison is against the
        // latest data.
        shown = std::move(next);
        return;
    }
    for (QWidget* row : rows)
        delete row;
    rows.clear();
    shown = std::move(next);
    for (const Item& item : shown) {
        rows.push_back(make(item));
        // Rows go to the end of the column, so the header items must be all that it holds besides
        // them.
        column.addWidget(rows.back());
    }
}

// A text that changes in place while shown (an age, a countdown): held at a fixed size, which
// grows when a text needs more room but never shrinks, so that a new text asks nothing of the
// section's layout. With hundreds of rows, a relayout on every tick would cost more than the
// rest of the refresh together.
void meshSetSteadyText(QLabel& label, const QString& text) {
    Look::setText(label, text);
    const QSize wanted = label.sizeHint();
    // The minimum width is the width fixed last time. If a text needs 40 pixels, then 46, then 40
    // again, the label goes to 46 and stays there. A new label has a minimum of 0 and is fixed on
    // its first text.
    if (wanted.width() > label.minimumWidth() || wanted.height() != label.minimumHeight())
        label.setFixedSize(std::max(wanted.width(), label.minimumWidth()), wanted.height());
}

// Starts without a parent; adding the row to the section's column gives it one. The callers cast
// the row's layout to QHBoxLayout, so it has to remain a horizontal box.
QWidget* meshRowWidget(const char* name, const QString& id) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromUtf8(name));
    row->setProperty("rowID", id);
    auto* layout = Look::row(8);
    row->setLayout(layout);
    return row;
}

// Takes both arguments by value so that they live in the coroutine's frame: the callable, with
// whatever it captured, exists until the removal is over, even if the section that started it is
// gone.
asio::awaitable<void> meshRunRemoval(ParkedDispatchSection::RemoveAction action, std::string id) {
    auto pending = action(std::move(id));
    co_await std::move(pending);
}

} // namespace

// --- Chats issued here ---------------------------------------------------------------------------

namespace {
// The gaps the sections' widget rows keep: between the row's items, between rows, between the
// title and the line under it.
constexpr int meshRowItemGap = 8;
constexpr int meshRowGap = 6;
constexpr int meshRowLineGap = 1;

// What a screen reader finds of the painted rows: a list with an item per row, read as the row
// reads (title, where it came from, the countdown or state).
class SpanfieldSessionRowAccessible final : public QAccessibleInterface {
public:
    SpanfieldSessionRowAccessible(SpanfieldSessionRows* list, int index) : list_(list), index_(index) {}
    // Assistive tools may keep this interface after the list has shrunk or been destroyed. The
    // QPointer turns null in the second case, and the index check covers the first.
    bool isValid() const override { return list_ && std::size_t(index_) < list_->rows().size(); }
    // A painted row has no QObject behind it, which is why the list registers these interfaces by
    // hand and deletes them by id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(list_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        if (!isValid() || kind != QAccessible::Name) return {};
        const SpanfieldSessionRows::Row& row = list_->rows()[std::size_t(index_)];
        // Read from the list at the time of asking, so the name follows the countdown without any
        // copy to keep up to date.
        return row.title + QStringLiteral(", ") + row.subtitle + QStringLiteral(", ") + row.trailing;
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect row = list_->rowRect(std::size_t(index_));
        // Accessibility works in screen coordinates, while rowRect() is relative to the list.
        return {list_->mapToGlobal(row.topLeft()), row.size()};
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !list_ || !list_->isVisible();
        return state;
    }

private:
    QPointer<SpanfieldSessionRows> list_;
    int index_;
};

// Hands out one child per painted row, made when first asked for. Children are bound to an index,
// not to a chat, so they can be reused when the rows change.
class SpanfieldSessionRowsAccessible final : public QAccessibleWidget {
public:
    explicit SpanfieldSessionRowsAccessible(SpanfieldSessionRows* list)
        : QAccessibleWidget(list, QAccessible::List) {}
    // The interfaces belong to Qt's accessibility registry, where no QObject's end would remove
    // them, so they have to be deleted here.
    ~SpanfieldSessionRowsAccessible() override {
        for (QAccessible::Id id : items_)
            if (id) QAccessible::deleteAccessibleInterface(id);
    }
    int childCount() const override { return int(list()->rows().size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // An id of 0 marks a row whose interface was not made yet. Asking for row 4 first grows
        // the list to five entries and fills only the last.
        if (items_.size() <= std::size_t(index)) items_.resize(std::size_t(index) + 1, 0);
        QAccessible::Id& id = items_[std::size_t(index)];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new SpanfieldSessionRowAccessible(list(), index));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Only interfaces already handed out can match. One whose row has since gone gives -1,
        // although its id is still kept.
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i] && QAccessible::accessibleInterface(items_[i]) == child)
                return int(i) < childCount() ? int(i) : -1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint at = list()->mapFromGlobal(QPoint(x, y));
        // A point in the gap between two rows belongs to neither and gives null.
        for (int i = 0; i < childCount(); ++i)
            if (list()->rowRect(std::size_t(i)).contains(at)) return child(i);
        return nullptr;
    }

private:
    SpanfieldSessionRows* list() const { return static_cast<SpanfieldSessionRows*>(widget()); }
    // Mutable because Qt asks for children through const methods, and those fill this list.
    mutable std::vector<QAccessible::Id> items_;
};

// Qt asks the installed factories in turn; null for any other object leaves it to the next one.
QAccessibleInterface* spanfieldSessionRowsFactory(const QString&, QObject* object) {
    if (auto* list = dynamic_cast<SpanfieldSessionRows*>(object))
        return new SpanfieldSessionRowsAccessible(list);
    return nullptr;
}

} // namespace

SpanfieldSessionRows::SpanfieldSessionRows(QWidget* parent) : QWidget(parent) {
    // A local static runs once for the whole process, so further lists don't install the factory
    // again.
    static const bool accessible = [] {
        QAccessible::installFactory(spanfieldSessionRowsFactory);
        return true;
    }();
    (void)accessible;
    setObjectName(QStringLiteral("spanfieldSessionRows"));
    // The height is fixed to sizeHint(), so setRows() has to call updateGeometry() when the number
    // of rows changes.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Spanfield chats on this computer"));
}

// The tallest of the two text lines with their gap, the leading symbol and the trailing text. It
// is worked out from the current fonts on each call, and painting, hit tests and the size hint all
// use it, so they agree.
int SpanfieldSessionRows::rowHeight() const {
    const int lines = QFontMetrics(TextStyles::font(TextStyle::callout)).height() + meshRowLineGap +
                      QFontMetrics(TextStyles::font(TextStyle::caption2)).height();
    return std::max({lines, TextStyles::pixels(TextStyle::callout),
                     QFontMetrics(TextStyles::font(TextStyle::caption)).height()});
}

QSize SpanfieldSessionRows::sizeHint() const {
    const int count = int(rows_.size());
    // There is one gap fewer than rows: three rows of 30 pixels need 3 * 30 + 2 * 6 = 102. An
    // empty list takes no height, since the formula would give a negative one.
    return {0, count == 0 ? 0 : count * rowHeight() + (count - 1) * meshRowGap};
}

// Rows lie at a fixed step of height plus gap, so with 30-pixel rows row 2 starts at 72. The index
// is not checked here; callers do that.
QRect SpanfieldSessionRows::rowRect(std::size_t index) const {
    const int height = rowHeight();
    return {0, int(index) * (height + meshRowGap), width(), height};
}

QRect SpanfieldSessionRows::trailingRect(std::size_t index) const {
    const QRect row = rowRect(index);
    if (index >= rows_.size()) return {};
    const QFontMetrics metrics(TextStyles::font(TextStyle::caption));
    const int textWidth = metrics.horizontalAdvance(rows_[index].trailing);
    // QRect::right() is the last pixel inside, hence the + 1: in a row 200 wide, a text of 40
    // starts at 160. The full row height counts as part of the text for the pointer.
    return {row.right() + 1 - textWidth, row.top(), textWidth, row.height()};
}

// With an unchanged number of rows, each goes through setRow() and only those that differ are
// repainted. Another number changes the height, so the layout is told and everything is painted.
void SpanfieldSessionRows::setRows(std::vector<Row> rows) {
    const bool resized = rows.size() != rows_.size();
    if (!resized) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            setRow(i, std::move(rows[i]));
        return;
    }
    rows_ = std::move(rows);
    updateGeometry();
    update();
}

void SpanfieldSessionRows::setRow(std::size_t index, Row row) {
    // An equal row causes no repaint, which lets callers pass rows without comparing them first.
    if (index >= rows_.size() || rows_[index] == row) return;
    rows_[index] = std::move(row);
    update(rowRect(index));
}

const QPixmap& SpanfieldSessionRows::symbolPixmap(const std::string& name, MeshTint tint, int side) {
    auto [at, made] = pixmaps_.try_emplace({name, tint});
    // Tinting happens on the first request for a name and tint; later paints reuse the result. The
    // colour is part of the pixmap, so a palette change has to empty the cache.
    if (made) at->second = SymbolIcons::tinted(name, side, Look::tint(tint), devicePixelRatioF());
    return at->second;
}

void SpanfieldSessionRows::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QFont titleFont = TextStyles::font(TextStyle::callout),
                subtitleFont = TextStyles::font(TextStyle::caption2),
                trailingFont = TextStyles::font(TextStyle::caption);
    const QFontMetrics titleMetrics(titleFont), subtitleMetrics(subtitleFont), trailingMetrics(trailingFont);
    const int height = rowHeight(), leadSide = TextStyles::pixels(TextStyle::callout),
              trailSide = TextStyles::pixels(TextStyle::caption);
    const QColor primary = TextColours::primary(), secondary = TextColours::secondary();
    // Starts at the first row that can touch the dirty area: with 30-pixel rows and a top of 80,
    // 80 / 36 gives row 2. Together with the break below, a single changed countdown paints about
    // one row.
    const int first = std::max(0, event->rect().top() / (height + meshRowGap));
    for (std::size_t i = std::size_t(first); i < rows_.size(); ++i) {
        const QRect row = rowRect(i);
        if (row.top() > event->rect().bottom()) break;
        const Row& shown = rows_[i];
        painter.drawPixmap(row.left(), row.top() + (height - leadSide) / 2,
                           symbolPixmap("point.3.connected.trianglepath.dotted", MeshTint::purple, leadSide));
        // From here `right` is the first pixel that is already taken. The trailing text and then
        // its symbol move it left, and the title gets what remains.
        int right = row.right() + 1;
        painter.setFont(trailingFont);
        painter.setPen(Look::tint(shown.trailingTint));
        const int trailingWidth = trailingMetrics.horizontalAdvance(shown.trailing);
        painter.drawText(QRect(right - trailingWidth, row.top(), trailingWidth, height),
                         Qt::AlignRight | Qt::AlignVCenter, shown.trailing);
        right -= trailingWidth;
        if (!shown.trailingSymbol.empty()) {
            right -= meshRowItemGap + trailSide;
            painter.drawPixmap(right, row.top() + (height - trailSide) / 2,
                               symbolPixmap(shown.trailingSymbol, shown.trailingTint, trailSide));
        }
        const int left = row.left() + leadSide + meshRowItemGap;
        // In a row 300 wide with a leading symbol of 16, a trailing text of 60 and no trailing
        // symbol, the text starts at 24 and has 240 - 8 - 24 = 208. A very narrow row would give a
        // negative width, so it stops at 0.
        const int room = std::max(0, right - meshRowItemGap - left);
        const int linesHeight = titleMetrics.height() + meshRowLineGap + subtitleMetrics.height();
        // The two lines are centred as a pair, since another part of the row may be what sets its
        // height.
        const int top = row.top() + (height - linesHeight) / 2;
        painter.setFont(titleFont);
        painter.setPen(primary);
        painter.drawText(QRect(left, top, room, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         titleMetrics.elidedText(shown.title, Qt::ElideRight, room));
        painter.setFont(subtitleFont);
        painter.setPen(secondary);
        painter.drawText(
            QRect(left, top + titleMetrics.height() + meshRowLineGap, room, subtitleMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            subtitleMetrics.elidedText(shown.subtitle, Qt::ElideRight, room));
    }
}

std::optional<std::size_t> SpanfieldSessionRows::trailingAt(QPoint at) const {
    // Integer division rounds towards zero, so -3 / 36 would be taken for row 0.
    if (at.y() < 0) return std::nullopt;
    const auto index = std::size_t(at.y() / (rowHeight() + meshRowGap));
    // Dividing by the step also assigns the gap under a row to that row; the rectangle test turns
    // such points away.
    if (index >= rows_.size() || !trailingRect(index).contains(at)) return std::nullopt;
    return index;
}

// Uses the same hit test as the real tooltip in event().
QString SpanfieldSessionRows::tooltipAt(QPoint at) const {
    const std::optional<std::size_t> index = trailingAt(at);
    return index ? rows_[*index].trailingTooltip : QString();
}

bool SpanfieldSessionRows::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const std::optional<std::size_t> index = trailingAt(help->pos());
        if (!index || rows_[*index].trailingTooltip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // The rectangle makes Qt hide the tooltip once the pointer leaves this row's trailing
            // text.
            QToolTip::showText(help->globalPos(), rows_[*index].trailingTooltip, this, trailingRect(*index));
        }
        return true;
    }
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        pixmaps_.clear();
    return QWidget::event(event);
}

SpanfieldSessionsSection::SpanfieldSessionsSection(std::shared_ptr<AppStoreState> store,
                                                   RemoteAccess& remoteAccess,
                                                   std::vector<SpanfieldSessionDiagnostic> sessions,
                                                   QWidget* parent)
    : QWidget(parent), store_(std::move(store)), remote_(remoteAccess) {
    setObjectName(QStringLiteral("SpanfieldSessionsSection"));
    auto* column = Look::column(this, meshRowGap);
    column->addWidget(Look::heading(QStringLiteral("Spanfield chats on this computer")));
    rows_ = new SpanfieldSessionRows;
    column->addWidget(rows_);
    sessions_ = std::move(sessions);
    rebuild();
    // The origin labels follow the store: a renamed peer renames its rows at once.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)remote_.syncHostID();
        (void)remote_.syncHostName();
        (void)store_->meshPeers();
        (void)store_->runnerPresenceByHost();
        // The reads above name what to follow even when there are no chats; otherwise rowFor(),
        // which asks for the host labels, would not run and nothing would be read.
        rebuild();
    });
}

SpanfieldSessionsSection::~SpanfieldSessionsSection() {
    // The reader's callback uses this section and its rows, so it has to end before any member is
    // destroyed.
    reader_.reset();
}

// Formats a chat into plain strings, so the list can paint, measure and compare rows without
// knowing about sessions or the store.
SpanfieldSessionRows::Row SpanfieldSessionsSection::rowFor(const SpanfieldSessionDiagnostic& session) const {
    const MeshSessionTrailingItem trailing = meshSessionTrailingItem(session);
    return {
        QString::fromStdString(meshSessionTitle(session)),
        QString::fromStdString(meshSessionSubtitle(session, remote_.meshHostLabel(session.originDeviceID))),
        QString::fromStdString(trailing.text),
        QString::fromStdString(trailing.tooltip),
        trailing.symbol,
        trailing.tint};
}

// Chats are matched by id and position. A chat that was added, removed or moved takes the full
// path through rebuild().
void SpanfieldSessionsSection::setSessions(const std::vector<SpanfieldSessionDiagnostic>& sessions) {
    bool sameChats = sessions.size() == sessions_.size();
    for (std::size_t i = 0; sameChats && i < sessions.size(); ++i)
        sameChats = sessions[i].sessionID == sessions_[i].sessionID;
    // Most refreshes change a few countdowns: only the rows that differ are formatted again.
    if (sameChats) {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (sessions[i] == sessions_[i]) continue;
            // Stored before formatting, so that a later rebuild() works from the same data as the
            // row now shown.
            sessions_[i] = sessions[i];
            rows_->setRow(i, rowFor(sessions_[i]));
        }
        return;
    }
    sessions_ = sessions;
    rebuild();
}

// Formats every chat, but setRows() still repaints only the rows whose text, symbol or tint came
// out different.
void SpanfieldSessionsSection::rebuild() {
    std::vector<SpanfieldSessionRows::Row> rows;
    rows.reserve(sessions_.size());
    for (const SpanfieldSessionDiagnostic& session : sessions_)
        rows.push_back(rowFor(session));
    rows_->setRows(std::move(rows));
}

// --- Parked dispatches -------------------------------------------------------------------------

ParkedDispatchSection::ParkedDispatchSection(std::shared_ptr<AppStoreState> store,
                                             std::vector<MeshDispatchRecord> records, RemoveAction onRemove,
                                             QWidget* parent)
    : QWidget(parent), store_(std::move(store)), records_(std::move(records)),
      onRemove_(std::move(onRemove)) {
    setObjectName(QStringLiteral("ParkedDispatchSection"));
    column_ = Look::column(this, 6);
    column_->addWidget(Look::heading(QStringLiteral("Parked dispatch queue")));
    QLabel* note =
        Look::label(QStringLiteral("Waiting for an eligible Spanfield host; retried automatically on "
                                   "presence changes and peer connects."),
                    TextStyle::caption, TextColours::secondary(), "parkedNote");
    note->setWordWrap(true);
    column_->addWidget(note);
    clock_.setInterval(1000);
    // Ages are worked out from the creation time on each tick, so a late or skipped tick adds no
    // error.
    connect(&clock_, &QTimer::timeout, this, [this] { refreshRows(); });
    clock_.start();
    // Project names follow the store's projects and the peers that report theirs.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)store_->projects();
        (void)store_->meshPeers();
        // The constructor builds no rows itself; they are made through this callback or by
        // setRecords().
        rebuild();
    });
}

ParkedDispatchSection::~ParkedDispatchSection() {
    // Stops the callback while the column and the rows it would rebuild still exist.
    reader_.reset();
}

// The 2 counts the heading and the note above the rows and has to change with them. The update
// step edits no widget: it keeps a row whose record is equal and has any other one made anew.
void ParkedDispatchSection::setRecords(std::vector<MeshDispatchRecord> records) {
    meshSyncRows(
        *column_, 2, records_, rows_, std::move(records), [](const auto& r) { return r.id; },
        [](QWidget&, const auto& a, const auto& b) { return meshSameRecord(a, b); },
        [this](const auto& r) { return makeRow(r); });
    // Also needed for rows that were kept or just made: it fixes the width of the age labels and
    // brings the remove buttons in line with the removals under way.
    refreshRows();
}

void ParkedDispatchSection::rebuild() {
    std::vector<MeshDispatchRecord> shown = std::move(records_);
    // With nothing recorded as shown, the sizes differ and meshSyncRows() makes every row anew.
    // That is wanted here: a project's name is not part of its record, so comparing records would
    // keep the old name on screen.
    records_.clear();
    setRecords(std::move(shown));
}

void ParkedDispatchSection::refreshRows() {
    const Date now = Look::now(store_.get());
    for (std::size_t i = 0; i < rows_.size() && i < records_.size(); ++i) {
        if (auto* age = rows_[i]->findChild<QLabel*>(QStringLiteral("parkedAge")))
            meshSetSteadyText(*age, QString::fromStdString(meshParkedAgoText(records_[i].createdAt, now)));
        // A row has a single tool button, so it is found by type alone.
        if (auto* button = rows_[i]->findChild<QToolButton*>())
            button->setEnabled(!removing_.contains(records_[i].id));
    }
}

void ParkedDispatchSection::remove(const std::string& id) {
    // An id that is already in the set has a removal running, so a second request for it does
    // nothing.
    if (!removing_.insert(id).second) return;
    // Disables the button at once. The row itself stays until setRecords() brings a list without
    // it.
    refreshRows();
    // The removal may finish after this section was closed; the QPointer is null by then and the
    // handler returns.
    QPointer<ParkedDispatchSection> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), meshRunRemoval(onRemove_, id),
                   [self, id](std::exception_ptr) {
                       // The removal itself never fails; the list it reloads tells what became of it.
                       if (!self) return;
                       // If the record is still listed after the removal, its button can be used
                       // again.
                       self->removing_.erase(id);
                       self->refreshRows();
                   });
}

QWidget* ParkedDispatchSection::makeRow(const MeshDispatchRecord& record) {
    QWidget* widget = meshRowWidget("parkedDispatchRow", QString::fromStdString(record.id));
    auto* layout = static_cast<QHBoxLayout*>(widget->layout());
    layout->addWidget(Look::symbol("tray.full", TextStyle::callout, Look::tint(MeshTint::orange)));
    // The project may be unknown on this computer; the empty optional then goes to
    // meshParkedProjectName(), which supplies the text.
    std::optional<std::string> name;
    if (auto summary = projectSummary(*store_, record.projectID)) name = summary->name;
    layout->addWidget(Look::label(QString::fromStdString(meshParkedProjectName(name)), TextStyle::callout,
                                  TextColours::primary(), "parkedProject"));
    if (record.model)
        layout->addWidget(Look::label(QString::fromStdString(*record.model), TextStyle::caption,
                                      TextColours::secondary(), "parkedModel"));
    layout->addStretch(1);
    layout->addWidget(
        Look::label(QString::fromStdString(meshParkedAgoText(record.createdAt, Look::now(store_.get()))),
                    TextStyle::caption, TextColours::secondary(), "parkedAge"));
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("removeParked:") + QString::fromStdString(record.id));
    button->setAutoRaise(true);
    const int side = TextStyles::pixels(TextStyle::callout);
    button->setIcon(QIcon(SymbolIcons::tinted("xmark.circle.fill", side, TextColours::secondary(),
                                              button->devicePixelRatioF())));
    button->setIconSize(QSize(side, side));
    button->setToolTip(
        QStringLiteral("Remove this parked chat from the queue \u2014 it won't be dispatched."));
    button->setAccessibleName(QStringLiteral("Remove parked chat"));
    // A row may be rebuilt while its removal is running, and the new button must not offer it
    // again.
    button->setEnabled(!removing_.contains(record.id));
    // The connection outlives the record passed in, so the handler keeps its own copy of the id.
    const std::string id = record.id;
    connect(button, &QToolButton::clicked, this, [this, id] { remove(id); });
    layout->addWidget(button);
    return widget;
}

// --- Session transfers ---------------------------------------------------------------------------

ActiveTransfersSection::ActiveTransfersSection(std::shared_ptr<AppStoreState> store,
                                               RemoteAccess& remoteAccess,
                                               std::vector<SessionTransferLock> transfers, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), remote_(remoteAccess), transfers_(std::move(transfers)) {
    setObjectName(QStringLiteral("ActiveTransfersSection"));
    column_ = Look::column(this, 6);
    column_->addWidget(Look::heading(QStringLiteral("Session transfers")));
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, [this] { refreshTimes(); });
    clock_.start();
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)remote_.syncHostID();
        (void)remote_.syncHostName();
        (void)store_->meshPeers();
        (void)store_->runnerPresenceByHost();
        // Peer names are written into the labels when a row is made, so a change of any value read
        // above needs new rows.
        rebuild();
    });
}

ActiveTransfersSection::~ActiveTransfersSection() {
    // As in the other sections, the callback has to be gone before the members it uses.
    reader_.reset();
}

// Only the heading stands above the rows, hence the 1. A transfer whose state or time changed gets
// a new row in the same place, and the others keep theirs.
void ActiveTransfersSection::setTransfers(std::vector<SessionTransferLock> transfers) {
    meshSyncRows(
        *column_, 1, transfers_, rows_, std::move(transfers), [](const auto& t) { return t.transferID; },
        [](QWidget&, const auto& a, const auto& b) { return meshSameTransfer(a, b); },
        [this](const auto& t) { return makeRow(t); });
    // New rows come with an empty age label, which this call fills.
    refreshTimes();
}

void ActiveTransfersSection::rebuild() {
    std::vector<SessionTransferLock> shown = std::move(transfers_);
    // Empties the shown list so that all rows are made anew; equal locks would otherwise keep rows
    // with an outdated peer name.
    transfers_.clear();
    setTransfers(std::move(shown));
}

// Runs on each tick and after each update. Only the age labels are touched, and they keep their
// width, so a tick normally causes no new layout.
void ActiveTransfersSection::refreshTimes() {
    const Date now = Look::now(store_.get());
    for (std::size_t i = 0; i < rows_.size() && i < transfers_.size(); ++i)
        if (auto* age = rows_[i]->findChild<QLabel*>(QStringLiteral("transferAge")))
            meshSetSteadyText(*age, QString::fromStdString(meshElapsedText(transfers_[i].updatedAt, now)) +
                                        QStringLiteral(" ago"));
}

QWidget* ActiveTransfersSection::makeRow(const SessionTransferLock& transfer) const {
    QWidget* widget = meshRowWidget("transferRow", QString::fromStdString(transfer.transferID));
    auto* layout = static_cast<QHBoxLayout*>(widget->layout());
    const MeshTransferLook look = meshTransferLook(transfer);
    layout->addWidget(Look::symbol(look.symbol, TextStyle::callout, Look::tint(look.tint)));
    // The arrow and the peer's name share one label, whose text is not refreshed by the timer.
    layout->addWidget(
        Look::label(QString::fromStdString(look.arrow + remote_.meshHostLabel(transfer.peerDeviceID)),
                    TextStyle::callout, TextColours::primary(), "transferPeer"));
    QLabel* session = Look::label(QString::fromStdString(meshTransferSessionText(transfer)),
                                  TextStyle::caption, TextColours::secondary(), "transferSession");
    session->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    layout->addWidget(session);
    layout->addStretch(1);
    auto* state = new StatusChip(Look::text(rawValue(transfer.state)), {}, Look::tint(MeshTint::blue));
    state->setObjectName(QStringLiteral("transferState"));
    state->setPadding(6, 2);
    state->setTextColour(TextColours::primary());
    layout->addWidget(state);
    // Left empty because refreshTimes() is the one place that writes the age, and setTransfers()
    // calls it right after the rows are made.
    layout->addWidget(Look::label({}, TextStyle::caption, TextColours::secondary(), "transferAge"));
    return widget;
}

} // namespace morvane
