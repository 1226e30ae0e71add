#include "MeshViewer/MeshActivitySections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "MeshViewer/MeshViewerLook.h"
#include "MorvaneAppRules/MeshViewerRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/StatusChip.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace Look = MeshViewerLook;
namespace asio = boost::asio;

namespace {

bool meshSameRecord(const MeshDispatchRecord& a, const MeshDispatchRecord& b) {
    return a.id == b.id && a.projectID == b.projectID && a.model == b.model && a.createdAt == b.createdAt;
}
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
    bool sameKeys = next.size() == shown.size();
    for (std::size_t i = 0; sameKeys && i < next.size(); ++i)
        sameKeys = key(next[i]) == key(shown[i]);
    if (sameKeys) {
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (update(*rows[i], shown[i], next[i])) continue;
            QWidget* fresh = make(next[i]);
            column.insertWidget(headerCount + int(i), fresh);
            delete rows[i];
            rows[i] = fresh;
        }
        shown = std::move(next);
        return;
    }
    for (QWidget* row : rows)
        delete row;
    rows.clear();
    shown = std::move(next);
    for (const Item& item : shown) {
        rows.push_back(make(item));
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
    if (wanted.width() > label.minimumWidth() || wanted.height() != label.minimumHeight())
        label.setFixedSize(std::max(wanted.width(), label.minimumWidth()), wanted.height());
}

QWidget* meshRowWidget(const char* name, const QString& id) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromUtf8(name));
    row->setProperty("rowID", id);
    auto* layout = Look::row(8);
    row->setLayout(layout);
    return row;
}

asio::awaitable<void> meshRunRemoval(ParkedDispatchSection::RemoveAction action, std::string id) {
    auto pending = action(std::move(id));
    co_await std::move(pending);
}

} // namespace

// --- Chats issued here ---------------------------------------------------------------------------

SpanfieldSessionsSection::SpanfieldSessionsSection(std::shared_ptr<AppStore> store,
                                                   std::vector<SpanfieldSessionDiagnostic> sessions,
                                                   QWidget* parent)
    : QWidget(parent), store_(std::move(store)), sessions_(std::move(sessions)) {
    setObjectName(QStringLiteral("SpanfieldSessionsSection"));
    column_ = Look::column(this, 6);
    column_->addWidget(Look::heading(QStringLiteral("Spanfield chats on this computer")));
    // The origin labels follow the store: a renamed peer renames its rows at once.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)store_->syncHostID();
        (void)store_->syncHostName();
        (void)store_->meshPeers();
        (void)store_->runnerPresenceByHost();
        rebuild();
    });
}

SpanfieldSessionsSection::~SpanfieldSessionsSection() {
    reader_.reset();
}

void SpanfieldSessionsSection::setSessions(std::vector<SpanfieldSessionDiagnostic> sessions) {
    const auto update = [](QWidget& row, const SpanfieldSessionDiagnostic& was,
                           const SpanfieldSessionDiagnostic& now) {
        if (was == now) return true;
        // A countdown that ticks changes the trailing text alone.
        const MeshSessionTrailingItem before = meshSessionTrailingItem(was),
                                      after = meshSessionTrailingItem(now);
        if (was.title != now.title || was.projectName != now.projectName ||
            was.originDeviceID != now.originDeviceID || before.kind != after.kind)
            return false;
        auto* trailing = row.findChild<QLabel*>(QStringLiteral("trailing"));
        if (!trailing) return false;
        meshSetSteadyText(*trailing, QString::fromStdString(after.text));
        return true;
    };
    meshSyncRows(
        *column_, 1, sessions_, rows_, std::move(sessions), [](const auto& s) { return s.sessionID; }, update,
        [this](const auto& s) { return makeRow(s); });
}

void SpanfieldSessionsSection::rebuild() {
    std::vector<SpanfieldSessionDiagnostic> shown = std::move(sessions_);
    sessions_.clear();
    setSessions(std::move(shown));
}

QWidget* SpanfieldSessionsSection::makeRow(const SpanfieldSessionDiagnostic& row) const {
    QWidget* widget = meshRowWidget("spanfieldSessionRow", QString::fromStdString(row.sessionID.rawValue()));
    auto* layout = static_cast<QHBoxLayout*>(widget->layout());
    layout->addWidget(Look::symbol("point.3.connected.trianglepath.dotted", TextStyle::callout,
                                   Look::tint(MeshTint::purple)));
    auto* lines = new QWidget;
    auto* linesLayout = Look::column(lines, 1);
    linesLayout->addWidget(Look::label(QString::fromStdString(meshSessionTitle(row)), TextStyle::callout,
                                       TextColours::primary(), "sessionTitle"));
    linesLayout->addWidget(Look::label(QString::fromStdString(meshSessionSubtitle(
                                           row, store_->remoteAccess().meshHostLabel(row.originDeviceID))),
                                       TextStyle::caption2, TextColours::secondary(), "sessionSubtitle"));
    layout->addWidget(lines);
    layout->addStretch(1);
    const MeshSessionTrailingItem trailing = meshSessionTrailingItem(row);
    const QColor colour = Look::tint(trailing.tint);
    if (!trailing.symbol.empty())
        layout->addWidget(Look::symbol(trailing.symbol, TextStyle::caption, colour));
    QLabel* text = Look::label({}, TextStyle::caption, colour, "trailing");
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    meshSetSteadyText(*text, QString::fromStdString(trailing.text));
    if (!trailing.tooltip.empty()) text->setToolTip(QString::fromStdString(trailing.tooltip));
    layout->addWidget(text);
    return widget;
}

// --- Parked dispatches -------------------------------------------------------------------------

ParkedDispatchSection::ParkedDispatchSection(std::shared_ptr<AppStore> store,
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
    connect(&clock_, &QTimer::timeout, this, [this] { refreshRows(); });
    clock_.start();
    // Project names follow the store's projects and the peers that report theirs.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)store_->projects();
        (void)store_->meshPeers();
        rebuild();
    });
}

ParkedDispatchSection::~ParkedDispatchSection() {
    reader_.reset();
}

void ParkedDispatchSection::setRecords(std::vector<MeshDispatchRecord> records) {
    meshSyncRows(
        *column_, 2, records_, rows_, std::move(records), [](const auto& r) { return r.id; },
        [](QWidget&, const auto& a, const auto& b) { return meshSameRecord(a, b); },
        [this](const auto& r) { return makeRow(r); });
    refreshRows();
}

void ParkedDispatchSection::rebuild() {
    std::vector<MeshDispatchRecord> shown = std::move(records_);
    records_.clear();
    setRecords(std::move(shown));
}

void ParkedDispatchSection::refreshRows() {
    const Date now = Look::now(store_.get());
    for (std::size_t i = 0; i < rows_.size() && i < records_.size(); ++i) {
        if (auto* age = rows_[i]->findChild<QLabel*>(QStringLiteral("parkedAge")))
            meshSetSteadyText(*age, QString::fromStdString(meshParkedAgoText(records_[i].createdAt, now)));
        if (auto* button = rows_[i]->findChild<QToolButton*>())
            button->setEnabled(!removing_.contains(records_[i].id));
    }
}

void ParkedDispatchSection::remove(const std::string& id) {
    if (!removing_.insert(id).second) return;
    refreshRows();
    QPointer<ParkedDispatchSection> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), meshRunRemoval(onRemove_, id),
                   [self, id](std::exception_ptr) {
                       // The removal itself never fails; the list it reloads tells what became of it.
                       if (!self) return;
                       self->removing_.erase(id);
                       self->refreshRows();
                   });
}

QWidget* ParkedDispatchSection::makeRow(const MeshDispatchRecord& record) {
    QWidget* widget = meshRowWidget("parkedDispatchRow", QString::fromStdString(record.id));
    auto* layout = static_cast<QHBoxLayout*>(widget->layout());
    layout->addWidget(Look::symbol("tray.full", TextStyle::callout, Look::tint(MeshTint::orange)));
    std::optional<std::string> name;
    if (auto summary = store_->projectSummary(record.projectID)) name = summary->name;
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
    button->setEnabled(!removing_.contains(record.id));
    const std::string id = record.id;
    connect(button, &QToolButton::clicked, this, [this, id] { remove(id); });
    layout->addWidget(button);
    return widget;
}

// --- Session transfers ---------------------------------------------------------------------------

ActiveTransfersSection::ActiveTransfersSection(std::shared_ptr<AppStore> store,
                                               std::vector<SessionTransferLock> transfers, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), transfers_(std::move(transfers)) {
    setObjectName(QStringLiteral("ActiveTransfersSection"));
    column_ = Look::column(this, 6);
    column_->addWidget(Look::heading(QStringLiteral("Session transfers")));
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, [this] { refreshTimes(); });
    clock_.start();
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)store_->syncHostID();
        (void)store_->syncHostName();
        (void)store_->meshPeers();
        (void)store_->runnerPresenceByHost();
        rebuild();
    });
}

ActiveTransfersSection::~ActiveTransfersSection() {
    reader_.reset();
}

void ActiveTransfersSection::setTransfers(std::vector<SessionTransferLock> transfers) {
    meshSyncRows(
        *column_, 1, transfers_, rows_, std::move(transfers), [](const auto& t) { return t.transferID; },
        [](QWidget&, const auto& a, const auto& b) { return meshSameTransfer(a, b); },
        [this](const auto& t) { return makeRow(t); });
    refreshTimes();
}

void ActiveTransfersSection::rebuild() {
    std::vector<SessionTransferLock> shown = std::move(transfers_);
    transfers_.clear();
    setTransfers(std::move(shown));
}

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
    layout->addWidget(Look::label(
        QString::fromStdString(look.arrow + store_->remoteAccess().meshHostLabel(transfer.peerDeviceID)),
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
    layout->addWidget(Look::label({}, TextStyle::caption, TextColours::secondary(), "transferAge"));
    return widget;
}

} // namespace morvane
