/*
 * Shows the mesh diagnostics log as a filterable list that can follow new events and copy selected
 * ones as text. Each change the log reports runs the pane's refresh, which filters the log,
 * updates the count, swaps between the empty notice and the list, and hands the model pointers to
 * the events to show. The model compares sequence numbers with those it had and tells the view the
 * smallest change it can; the delegate then paints straight from the event behind each row. Those
 * pointers belong to the log, so the model has to be refilled whenever the log changes.
 */
#include "MeshViewer/MeshEventLogPane.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "MeshViewer/MeshViewerLook.h"
#include "MorvaneAppRules/MeshViewerRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace Look = MeshViewerLook;

namespace {

// Pixels. The row spacing is used by both sizeHint and paint: half of it lies above the first line
// of text and the rest is left below the last one, so the two methods must change together.
constexpr int meshEventInsetX = 12;
constexpr int meshEventCategoryWidth = 62;
constexpr int meshEventGap = 8;
constexpr int meshEventRowSpacing = 2;

QFont meshEventCategoryFont() {
    QFont font = TextStyles::font(TextStyle::caption2);
    font.setWeight(QFont::Medium);
    return font;
}

// The locale's time with seconds: its own 12- or 24-hour clock.
const QString& meshEventTimeFormat() {
    // Worked out once, on the first call, and kept for the life of the process. A short format
    // such as "h:mm AP" holds "ap" and gives "h:mm:ss AP"; "HH:mm" does not and gives "HH:mm:ss".
    static const QString format = [] {
        const QString locale = QLocale().timeFormat(QLocale::ShortFormat);
        return locale.contains(QLatin1String("ap"), Qt::CaseInsensitive) ? QStringLiteral("h:mm:ss AP")
                                                                         : QStringLiteral("HH:mm:ss");
    }();
    return format;
}

void meshEventSetSymbol(QToolButton& button, std::string_view symbol) {
    const int side = TextStyles::pixels(TextStyle::body);
    button.setIcon(
        QIcon(SymbolIcons::tinted(symbol, side, TextColours::secondary(), button.devicePixelRatioF())));
    button.setIconSize(QSize(side, side));
    button.setProperty("symbol", Look::text(symbol));
}

} // namespace

// --- Row ---------------------------------------------------------------------------------------

QString MeshEventRow::timeText(Date at) {
    // Seconds become whole milliseconds, the fraction cut off; fromMSecsSinceEpoch then yields
    // local time, so the text follows this computer's time zone.
    const auto msecs = static_cast<qint64>(at.secondsSince1970() * 1000.0);
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(msecs).time(), meshEventTimeFormat());
}

// One event as a single line, such as "14:03:07 Category message — detail", the dash and detail
// being left out when there is none. It serves as the display and accessible text of the row as
// well as what is copied.
QString MeshEventRow::copyText(const MeshDiagnosticsEvent& event) {
    QString text = timeText(event.at) + QLatin1Char(' ') + Look::text(label(event.category)) +
                   QLatin1Char(' ') + QString::fromStdString(event.message);
    if (event.detail) text += QStringLiteral(" \u2014 ") + QString::fromStdString(*event.detail);
    return text;
}

QSize MeshEventRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* event =
        static_cast<const MeshDiagnosticsEvent*>(index.data(MeshEventListModel::eventRole).value<void*>());
    // Must agree with what paint draws: one caption line, plus a caption2 line when there is a
    // detail. With line heights of 15 and 13 that makes 15 + 2 = 17 without a detail and 15 + 13 +
    // 2 = 30 with one.
    int height = QFontMetrics(TextStyles::font(TextStyle::caption)).height();
    if (event && event->detail) height += QFontMetrics(TextStyles::font(TextStyle::caption2)).height();
    return {option.rect.width(), height + meshEventRowSpacing};
}

void MeshEventRow::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const auto* event =
        static_cast<const MeshDiagnosticsEvent*>(index.data(MeshEventListModel::eventRole).value<void*>());
    if (!event) return;
    painter->save();
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, TextColours::withOpacity(option.palette.highlight().color(), 0.35));
    const QFont caption = TextStyles::font(TextStyle::caption);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    const QFontMetrics captionMetrics(caption);
    QRect line = option.rect.adjusted(meshEventInsetX, meshEventRowSpacing / 2, -meshEventInsetX, 0);
    line.setHeight(captionMetrics.height());

    const QString time = timeText(event->at);
    painter->setFont(caption);
    painter->setPen(TextColours::tertiary());
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, time);
    // From here x runs along the line. With a time 60 wide in a row that starts at 0, the category
    // begins at 12 + 60 + 8 = 80 and the message at 80 + 62 + 8 = 150.
    int x = line.left() + captionMetrics.horizontalAdvance(time) + meshEventGap;

    painter->setFont(meshEventCategoryFont());
    painter->setPen(Look::tint(meshCategoryTint(event->category)));
    painter->drawText(QRect(x, line.top(), meshEventCategoryWidth, line.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, Look::text(label(event->category)));
    x += meshEventCategoryWidth + meshEventGap;

    // A row too narrow for the message gives 0 rather than a negative width; longer text is elided
    // to what is left.
    const int width = std::max(0, line.right() - x);
    painter->setFont(caption);
    painter->setPen(Look::tint(meshLevelTint(event->level)));
    const QString message = QString::fromStdString(event->message);
    painter->drawText(QRect(x, line.top(), width, line.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      captionMetrics.elidedText(message, Qt::ElideRight, width));
    if (event->detail) {
        const QFontMetrics detailMetrics(caption2);
        painter->setFont(caption2);
        painter->setPen(TextColours::secondary());
        // The detail starts under the message, not under the time. QRect::bottom() is the last
        // pixel row inside the line, hence the + 1.
        painter->drawText(
            QRect(x, line.bottom() + 1, width, detailMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
            detailMetrics.elidedText(QString::fromStdString(*event->detail), Qt::ElideRight, width));
    }
    painter->restore();
}

// --- Model -------------------------------------------------------------------------------------

int MeshEventListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(events_.size());
}

QVariant MeshEventListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(events_.size())) return {};
    const MeshDiagnosticsEvent* event = events_[std::size_t(index.row())];
    // The delegate needs the event itself, not its text. QVariant carries it as a plain void
    // pointer, so the const is cast away here and put back by the readers, which must not write
    // through it.
    if (role == eventRole) return QVariant::fromValue(const_cast<void*>(static_cast<const void*>(event)));
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return MeshEventRow::copyText(*event);
    if (role == Qt::ToolTipRole && event->detail) return QString::fromStdString(*event->detail);
    return {};
}

// Replaces the rows while telling the view as little as possible, because a reset would lose the
// selection. Sequence numbers must rise along the list. Going from 3 4 5 6 to 5 6 7 drops 2 and
// keeps 2: rows 0 to 1 are removed, then row 2 is inserted.
void MeshEventListModel::show(std::vector<const MeshDiagnosticsEvent*> events) {
    std::vector<std::uint64_t> seqs;
    seqs.reserve(events.size());
    for (const MeshDiagnosticsEvent* event : events)
        seqs.push_back(event->seq);
    // The log only drops from the front and adds at the end; find how far the old rows moved,
    // by their numbers alone (the events of dropped rows are gone).
    std::size_t dropped = 0;
    if (!seqs.empty()) {
        while (dropped < seqs_.size() && seqs_[dropped] < seqs.front())
            ++dropped;
    } else {
        // Nothing to show means that every old row goes, through the removal below rather than a
        // reset.
        dropped = seqs_.size();
    }
    const std::size_t kept = seqs_.size() - dropped;
    // The kept rows must be the exact start of the new list. A changed filter usually breaks this:
    // from 1 2 3 4 to 2 4, one is dropped and three kept, more than the two new rows, so the model
    // resets.
    bool incremental = kept <= seqs.size();
    for (std::size_t i = 0; incremental && i < kept; ++i)
        incremental = seqs[i] == seqs_[dropped + i];
    if (!incremental) {
        beginResetModel();
        events_ = std::move(events);
        seqs_ = std::move(seqs);
        endResetModel();
        return;
    }
    if (dropped > 0) {
        // Qt takes the first and last row inclusively, so the last of the dropped rows is dropped
        // - 1.
        beginRemoveRows({}, 0, int(dropped) - 1);
        events_.erase(events_.begin(), events_.begin() + std::ptrdiff_t(dropped));
        seqs_.erase(seqs_.begin(), seqs_.begin() + std::ptrdiff_t(dropped));
        endRemoveRows();
    }
    if (events.size() > kept) {
        beginInsertRows({}, int(kept), int(events.size()) - 1);
        // The whole vector is swapped in, not just its new tail, so the kept rows get their
        // current pointers too.
        events_ = std::move(events);
        seqs_ = std::move(seqs);
        endInsertRows();
    } else {
        // Same rows; the pointers may still have moved with the log's storage.
        events_ = std::move(events);
        seqs_ = std::move(seqs);
    }
}

// --- Pane --------------------------------------------------------------------------------------

MeshEventLogPane::MeshEventLogPane(std::shared_ptr<AppStoreState> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), log_(store_->meshDiagnostics()) {
    setObjectName(QStringLiteral("MeshEventLogPane"));
    auto* outer = Look::column(this, 0);

    auto* bar = Look::row(10);
    bar->setContentsMargins(12, 8, 12, 8);
    bar->addWidget(Look::heading(QStringLiteral("Events")));
    category_ = new QComboBox;
    category_->setObjectName(QStringLiteral("categoryFilter"));
    category_->setAccessibleName(QStringLiteral("Category"));
    category_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Carries no item data, which is how the handler below tells it from a category and clears the
    // filter. It must stay at index 0, where setFilter looks for it.
    category_->addItem(QStringLiteral("All"));
    for (MeshDiagnosticsCategory category : allCases<MeshDiagnosticsCategory>())
        category_->addItem(Look::text(label(category)), int(category));
    // The activated signal comes from the user's choice alone, so setFilter can move the combo box
    // without being called back.
    connect(category_, &QComboBox::activated, this, [this](int index) {
        const QVariant value = category_->itemData(index);
        setFilter(value.isValid() ? std::optional(static_cast<MeshDiagnosticsCategory>(value.toInt()))
                                  : std::nullopt);
    });
    bar->addWidget(category_);
    problems_ = new QCheckBox(QStringLiteral("Problems only"));
    problems_->setObjectName(QStringLiteral("problemsOnly"));
    problems_->setFont(TextStyles::font(TextStyle::caption));
    connect(problems_, &QCheckBox::toggled, this, [this](bool on) { setProblemsOnly(on); });
    bar->addWidget(problems_);
    bar->addStretch(1);
    count_ = Look::label({}, TextStyle::caption, TextColours::secondary(), "shownCount");
    bar->addWidget(count_);
    followButton_ = new QToolButton;
    followButton_->setObjectName(QStringLiteral("followButton"));
    followButton_->setAutoRaise(true);
    connect(followButton_, &QToolButton::clicked, this, [this] { setFollow(!follow_); });
    bar->addWidget(followButton_);
    clearButton_ = new QToolButton;
    clearButton_->setObjectName(QStringLiteral("clearButton"));
    clearButton_->setAutoRaise(true);
    meshEventSetSymbol(*clearButton_, "trash");
    clearButton_->setToolTip(QStringLiteral("Clear the log (unified logging keeps the full trail)"));
    clearButton_->setAccessibleName(QStringLiteral("Clear the log"));
    connect(clearButton_, &QToolButton::clicked, this, [this] { log_->clear(); });
    bar->addWidget(clearButton_);
    outer->addLayout(bar);
    outer->addWidget(new HairlineDivider(Qt::Horizontal, this));

    stack_ = new QStackedWidget;
    empty_ = Look::label(QStringLiteral("No mesh events yet."), TextStyle::caption, TextColours::secondary(),
                         "emptyEvents");
    empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    empty_->setContentsMargins(12 + 8, 6 + 8, 12 + 8, 6 + 8);
    // Page 0 is the notice and page 1 the list; refresh picks them by these numbers, so the order
    // of the two addWidget calls matters.
    stack_->addWidget(empty_);
    list_ = new QListView;
    list_->setObjectName(QStringLiteral("eventList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setSpacing(0);
    list_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    model_ = new MeshEventListModel(this);
    list_->setModel(model_);
    list_->setItemDelegate(new MeshEventRow(list_));
    auto* copy = new QAction(list_);
    copy->setShortcut(QKeySequence::Copy);
    // Copy acts while the list itself has the focus, leaving the shortcut free for other widgets
    // in the window.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, [this] { copySelection(); });
    list_->addAction(copy);
    auto* listBox = new QWidget;
    auto* listLayout = Look::column(listBox, 0);
    listLayout->setContentsMargins(0, 6, 0, 6);
    listLayout->addWidget(list_);
    stack_->addWidget(listBox);
    outer->addWidget(stack_, 1);

    showFollow();
    // Has to run before the observer is added, since refresh takes an observer_ of 0 to mean the
    // first fill.
    refresh();
    // Told in the very step of each change, so the rows never point at events the log let go.
    observer_ = log_->addObserver([this](MeshDiagnosticsLog::Property property) {
        if (property == MeshDiagnosticsLog::Property::events) refresh();
    });
}

MeshEventLogPane::~MeshEventLogPane() {
    // The observer's lambda holds this pane, so it must be taken out before the pane's members and
    // widgets go.
    log_->removeObserver(observer_);
}

void MeshEventLogPane::setFilter(std::optional<MeshDiagnosticsCategory> filter) {
    if (filter_ == filter) return;
    filter_ = filter;
    const int index = filter ? category_->findData(int(*filter)) : 0;
    if (category_->currentIndex() != index) category_->setCurrentIndex(index);
    refresh();
}

void MeshEventLogPane::setProblemsOnly(bool on) {
    if (problemsOnly_ == on) return;
    // Stored before the box is set: setChecked emits toggled, which calls back into this method,
    // and the check above then ends that inner call.
    problemsOnly_ = on;
    if (problems_->isChecked() != on) problems_->setChecked(on);
    refresh();
}

void MeshEventLogPane::restyle() {
    for (QLabel* heading : findChildren<QLabel*>(QStringLiteral("heading")))
        TextColours::followTextColour(*heading, TextColours::Step::primary);
    TextColours::followTextColour(*count_, TextColours::Step::secondary);
    TextColours::followTextColour(*empty_, TextColours::Step::secondary);
    // The icons are drawn in the text colour of the moment and have to be made again. The rows
    // look up their colours on each paint, so a repaint is enough for them.
    meshEventSetSymbol(*clearButton_, "trash");
    showFollow();
    list_->viewport()->update();
}

void MeshEventLogPane::setFollow(bool on) {
    // Resuming does not scroll at once; the list moves to its end when the last shown event next
    // changes.
    follow_ = on;
    showFollow();
}

void MeshEventLogPane::showFollow() {
    meshEventSetSymbol(*followButton_, follow_ ? "pause.circle" : "play.circle");
    const QString tip = follow_ ? QStringLiteral("Pause auto-scroll") : QStringLiteral("Resume auto-scroll");
    followButton_->setToolTip(tip);
    followButton_->setAccessibleName(tip);
}

std::vector<const MeshDiagnosticsEvent*> MeshEventLogPane::events() const {
    return meshFilteredEvents(log_->events(), filter_, problemsOnly_);
}

void MeshEventLogPane::refresh() {
    std::vector<const MeshDiagnosticsEvent*> shown = events();
    // Read before the vector is moved into the model, as are the count and the choice of page.
    const std::optional<std::uint64_t> last = shown.empty() ? std::nullopt : std::optional(shown.back()->seq);
    Look::setText(*count_, QString::fromStdString(meshShownCountText(shown.size())));
    stack_->setCurrentIndex(shown.empty() ? 0 : 1);
    model_->show(std::move(shown));
    // The first fill leaves the list at its top; from then on each new last event is brought
    // into view while following.
    const bool first = observer_ == 0;
    // Compares the last shown event, not the log's: an event that the filter hides leaves it
    // unchanged and the list stays where it is. An emptied list has no last event and does not
    // scroll.
    if (!first && last != lastSeq_ && follow_ && last) list_->scrollToBottom();
    lastSeq_ = last;
}

void MeshEventLogPane::copySelection() const {
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    // The selection lists rows in the order they were picked; sorting copies them in log order.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex& row : rows)
        lines << MeshEventRow::copyText(*model_->event(row.row()));
    // With nothing selected the clipboard keeps what it had.
    if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

} // namespace morvane
