/*
 * Shows one chat's events from the store's tolm log, newest first, with pickers and a text field
 * to narrow them. Log reports, filter changes, row toggles and palette changes all end in
 * refresh(), which rebuilds the pickers and then every row from the log. Between rebuilds the
 * panel keeps the chat, the filters, the sequence numbers of expanded rows and that of the top
 * row, which decides whether to scroll. Log reports are gathered into one queued refresh, and a
 * hidden panel puts it off until it is shown. Rebuilding deletes the old row widgets, so a row's
 * own click must not trigger it directly.
 */
#include "WorkPanels/TolmViewerPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Foundation/QtText.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "Theme/ThemeQt.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// The order here is the order of the kind picker. Index 0 there is "All kinds", so the entry at
// position i has picker index i + 1; both directions of that mapping use this array.
constexpr std::array<TolmEvent::Kind, 8> tolmKinds{
    TolmEvent::Kind::exec,   TolmEvent::Kind::cd,   TolmEvent::Kind::export_,  TolmEvent::Kind::redirect,
    TolmEvent::Kind::cmdsub, TolmEvent::Kind::pipe, TolmEvent::Kind::fallback, TolmEvent::Kind::dropped};

// The view refers to a string literal, so it stays valid after the call. There is no default case;
// a value outside the enumerators gets the agent's symbol.
std::string_view tolmEnvironmentSymbol(TolmEnvironment::Kind kind) {
    switch (kind) {
    case TolmEnvironment::Kind::agent:
        return "sparkles";
    case TolmEnvironment::Kind::host:
        return "desktopcomputer";
    case TolmEnvironment::Kind::macVM:
        return "macwindow";
    case TolmEnvironment::Kind::linuxVM:
        return "display";
    case TolmEnvironment::Kind::container:
        return "shippingbox";
    case TolmEnvironment::Kind::app:
        return "hammer";
    }
    return "sparkles";
}

// The named system colours of each kind, light and dark.
QColor tolmKindColour(TolmEvent::Kind kind, bool dark) {
    switch (kind) {
    case TolmEvent::Kind::exec:
        return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case TolmEvent::Kind::cd:
        return dark ? QColor(64, 200, 224) : QColor(48, 176, 199);
    case TolmEvent::Kind::export_:
        return dark ? QColor(191, 90, 242) : QColor(175, 82, 222);
    case TolmEvent::Kind::redirect:
        return dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    case TolmEvent::Kind::cmdsub:
        return dark ? QColor(99, 230, 226) : QColor(0, 160, 150);
    case TolmEvent::Kind::pipe:
        return dark ? QColor(94, 92, 230) : QColor(88, 86, 214);
    case TolmEvent::Kind::fallback:
        return dark ? QColor(255, 159, 10) : QColor(230, 130, 0);
    case TolmEvent::Kind::dropped:
        return dark ? QColor(255, 69, 58) : QColor(230, 40, 30);
    }
    // Reached only by a value outside the enumerators, and gives an invalid QColor.
    return {};
}

// Horizontal white space only: a line break in the query is looked for.
std::string tolmTrimmedLowered(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    // Lowering goes through QString so that letters beyond ASCII are folded as well. "  Git\t"
    // becomes "git", while "git\n" keeps its line break.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// Gives the local time of day. The cast drops fractions of a millisecond. A locale format such as
// "h:mm:ss AP t" becomes "h:mm:ss AP": removing the zone letter leaves a space at the end, which
// trimmed() takes off.
QString tolmTime(Date at) {
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(at.secondsSince1970() * 1000));
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    // Hours, minutes and seconds of the user's locale, without the zone.
    format.remove(QLatin1Char('t'));
    return QLocale().toString(time.time(), format.trimmed());
}

QLabel* tolmLabel(const QString& text, QFont font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Event text can contain angle brackets; without this QLabel might detect it as rich text and
    // render the markup instead of showing it.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(font);
    TextColours::setTextColour(*label, colour);
    return label;
}

} // namespace

TolmViewerPanel::TolmViewerPanel(std::shared_ptr<AppStoreState> store, const Session* session,
                                 QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
    if (session) chat_ = session->id;
    stack_ = new QStackedLayout(this);

    placeholder_ = new QWidget(this);
    auto* centre = new QVBoxLayout(placeholder_);
    centre->setSpacing(8);
    centre->addStretch(1);
    placeholderSymbol_ = new QLabel(placeholder_);
    placeholderSymbol_->setAlignment(Qt::AlignCenter);
    centre->addWidget(placeholderSymbol_);
    placeholderText_ = new QLabel(QStringLiteral("No chat open"), placeholder_);
    placeholderText_->setAlignment(Qt::AlignCenter);
    placeholderText_->setFont(TextStyles::font(TextStyle::callout));
    centre->addWidget(placeholderText_);
    centre->addStretch(1);
    stack_->addWidget(placeholder_);

    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(10, 6, 10, 6);
    bar->setSpacing(8);
    environmentPicker_ = new QComboBox(body);
    environmentPicker_->setMaximumWidth(140);
    environmentPicker_->setAccessibleName(QStringLiteral("Environment"));
    environmentPicker_->setToolTip(QStringLiteral("Filter by the environment that emitted the event"));
    bar->addWidget(environmentPicker_);
    kindPicker_ = new QComboBox(body);
    kindPicker_->setAccessibleName(QStringLiteral("Kind"));
    kindPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    bar->addWidget(kindPicker_);
    filter_ = new QLineEdit(body);
    filter_->setPlaceholderText(QStringLiteral("Filter"));
    filter_->setFont(TextStyles::font(TextStyle::caption));
    filter_->setMinimumWidth(80);
    filter_->setClearButtonEnabled(true);
    bar->addWidget(filter_, 1);
    count_ = new QLabel(body);
    count_->setFont(TextStyles::font(TextStyle::caption));
    bar->addWidget(count_);
    followButton_ = new QToolButton(body);
    followButton_->setAutoRaise(true);
    bar->addWidget(followButton_);
    clearButton_ = new QToolButton(body);
    clearButton_->setAutoRaise(true);
    clearButton_->setToolTip(QStringLiteral("Clear the retained rows"));
    clearButton_->setAccessibleName(QStringLiteral("Clear"));
    bar->addWidget(clearButton_);
    column->addLayout(bar);
    column->addWidget(new HairlineDivider(Qt::Horizontal, body));
    scroll_ = new QScrollArea(body);
    // The rows take the width of the viewport, so long text wraps in its label; there is no
    // horizontal scroll bar to reach anything wider.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll_, 1);
    stack_->addWidget(body);

    // rebuildPickers() also changes the index while it refills the box, and the flag keeps those
    // changes from being taken for the user's choice. Entry 0 is "All environments", so index 2
    // selects offered[1]. An index of 0 or less, or one past the list, removes the filter.
    connect(environmentPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (updatingPickers_) return;
        const std::vector<TolmEnvironment> offered =
            environments(*store_->tolmEvents(), chat_, environmentFilter_);
        setEnvironmentFilter(
            index <= 0 || index > static_cast<int>(offered.size())
                ? std::nullopt
                : std::optional<TolmEnvironment>(offered[static_cast<std::size_t>(index - 1)]));
    });
    // The same offset as for environments: index 1 is the first entry of tolmKinds, and 0 or less
    // means no kind filter.
    connect(kindPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (updatingPickers_) return;
        setKindFilter(index <= 0
                          ? std::nullopt
                          : std::optional<TolmEvent::Kind>(tolmKinds[static_cast<std::size_t>(index - 1)]));
    });
    connect(filter_, &QLineEdit::textChanged, this,
            [this](const QString& text) { setQuery(text.toStdString()); });
    connect(followButton_, &QToolButton::clicked, this, [this] { setFollow(!follow_); });
    connect(clearButton_, &QToolButton::clicked, this, [this] { clear(); });

    // The log tells of each change; a burst of reports is read once, after it.
    log_ = store_->tolmEvents();
    // The log is kept in log_ so that the destructor removes the observer from the very log it was
    // added to. Reports about other chats are dropped here, before anything is queued.
    if (log_)
        observer_ = log_->addObserver([this](const SessionID& changed) {
            if (chat_ && changed == *chat_) scheduleRefresh();
        });
    // The observer tells only of later changes, so what the log already holds is read here.
    refresh();
}

// The observer's callback holds this panel, so it must not stay registered once the panel is gone.
TolmViewerPanel::~TolmViewerPanel() {
    if (log_) log_->removeObserver(observer_);
}

// The first report queues a refresh and raises the flag; the following ones return at once until
// it has run. Fifty reports in one turn of the event loop thus cost one rebuild. The queued call
// is tied to this panel and is discarded if the panel is destroyed first.
void TolmViewerPanel::scheduleRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Lowered before the refresh, so a report that arrives during it can queue another.
            refreshQueued_ = false;
            // A hidden panel reads the log when it shows again.
            if (isVisible())
                refresh();
            else
                stale_ = true;
        },
        Qt::QueuedConnection);
}

// Catches up on a refresh that was put off while hidden. refresh() lowers stale_, so showing the
// panel again without new reports rebuilds nothing.
void TolmViewerPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (stale_) refresh();
}

// Lists what the environment picker offers: those the log knows for the chat, plus the agent, plus
// the selected one. Keeping the selected one lets the picker still show the active filter when the
// log no longer has that environment, for example after a clear. Without a chat the list is empty.
std::vector<TolmEnvironment> TolmViewerPanel::environments(const TolmEventLog& log,
                                                           const std::optional<SessionID>& chat,
                                                           const std::optional<TolmEnvironment>& selected) {
    if (!chat) return {};
    std::vector<TolmEnvironment> out = log.environments(*chat);
    const auto add = [&](const TolmEnvironment& environment) {
        // Prevents duplicates: with the agent already in the log's list, or selected, it still
        // appears once.
        if (std::ranges::find(out, environment) == out.end()) out.push_back(environment);
    };
    add(TolmEnvironment::agent());
    if (selected) add(*selected);
    // The sort is stable, so environments with equal keys keep the order in which they were
    // gathered.
    std::ranges::stable_sort(out, {}, [](const TolmEnvironment& e) { return e.sortKey(); });
    return out;
}

// An event must pass the environment, the kind and the text filter; an absent filter or a blank
// query passes everything. The text may be in any one of summary, detail or preview, and case does
// not matter. No chat gives no events.
std::vector<TolmEvent> TolmViewerPanel::filtered(const TolmEventLog& log,
                                                 const std::optional<SessionID>& chat,
                                                 const std::optional<TolmEnvironment>& environment,
                                                 const std::optional<TolmEvent::Kind>& kind,
                                                 const std::string& query) {
    if (!chat) return {};
    const std::string needle = tolmTrimmedLowered(query);
    // An absent field never matches. The field is lowered in the same way as the query, as find()
    // compares bytes exactly.
    const auto holds = [&](const std::optional<std::string>& field) {
        return field &&
               QString::fromStdString(*field).toLower().toStdString().find(needle) != std::string::npos;
    };
    std::vector<TolmEvent> out;
    for (const TolmEvent& event : log.events(*chat)) {
        if (environment && event.environment != *environment) continue;
        if (kind && event.kind != *kind) continue;
        if (!needle.empty() && !holds(event.summary) && !holds(event.detail) && !holds(event.preview))
            continue;
        out.push_back(event);
    }
    // Turns the log's order round, so its last event comes first. If the log gives 1 exec, 2 cd
    // and 3 exec, the exec filter yields 3, 1.
    std::ranges::reverse(out);
    return out;
}

// Filters the log anew on each call; the result is not cached.
std::vector<TolmEvent> TolmViewerPanel::events() const {
    return filtered(*store_->tolmEvents(), chat_, environmentFilter_, kindFilter_, query_);
}

// The environment filter and the expanded rows belong to the old chat and are dropped, while the
// kind filter and the query carry over to the new one. The same id again leaves everything as it
// is.
void TolmViewerPanel::setSession(const Session* session) {
    const std::optional<SessionID> next = session ? std::optional<SessionID>(session->id) : std::nullopt;
    if (next == chat_) return;
    chat_ = next;
    environmentFilter_.reset();
    expanded_.clear();
    refresh();
}

void TolmViewerPanel::setKindFilter(std::optional<TolmEvent::Kind> kind) {
    kindFilter_ = kind;
    refresh();
}

void TolmViewerPanel::setEnvironmentFilter(std::optional<TolmEnvironment> environment) {
    environmentFilter_ = std::move(environment);
    refresh();
}

// Called both by code and by the text field. While the user types, the texts already agree and the
// field is left alone. When code passes "git" and the field is empty, setText() emits textChanged,
// which calls this again; that inner call finds the texts equal, so the loop ends there. query_ is
// set first so that the inner refresh already uses it.
void TolmViewerPanel::setQuery(const std::string& query) {
    query_ = query;
    if (filter_->text().toStdString() != query) filter_->setText(qs(query));
    refresh();
}

// Turning following on does not scroll by itself: rebuildRows() jumps to the top only when the top
// event changes. The refresh updates the button's icon and tool tip.
void TolmViewerPanel::setFollow(bool follow) {
    follow_ = follow;
    refresh();
}

void TolmViewerPanel::toggle(const TolmEvent& event) {
    // erase() returns 0 when the number was not in the set, which means the row was collapsed and
    // is now to be expanded. Numbers are stored rather than widgets, because the widgets do not
    // survive a rebuild.
    if (!expanded_.erase(event.seq)) expanded_.insert(event.seq);
    refresh();
}

// Empties the log for this chat, not just the view, so anything else reading that log loses the
// events too. Without a chat the log is left alone.
void TolmViewerPanel::clear() {
    if (chat_) store_->tolmEvents()->clear(*chat_);
    expanded_.clear();
    refresh();
}

void TolmViewerPanel::refresh() {
    // Lowered first: this reading covers every change reported so far, whoever asked for it.
    stale_ = false;
    stack_->setCurrentIndex(chat_ ? 1 : 0);
    // Keeps palette events raised by colouring the placeholder from starting a second refresh
    // through changeEvent().
    restyling_ = true;
    placeholderSymbol_->setPixmap(SymbolIcons::tinted("waveform", TextStyles::pixels(TextStyle::largeTitle),
                                                      TextColours::tertiary(*this), devicePixelRatioF()));
    TextColours::setTextColour(*placeholderText_, TextColours::secondary(*this));
    restyling_ = false;
    if (!chat_) {
        // With no top event remembered, the next list that has rows counts as having a new top
        // and, when following, starts at 0.
        topSeq_.reset();
        return;
    }
    rebuildPickers();
    rebuildRows();
}

// Expects a chat, which refresh() checks. The environment box is refilled each time, as its
// entries follow the log. The flag stays up throughout, since clear(), the first addItem() and
// setCurrentIndex() can all emit currentIndexChanged, whose handlers would change the filters and
// refresh again.
void TolmViewerPanel::rebuildPickers() {
    updatingPickers_ = true;
    const int side = TextStyles::pixels(TextStyle::caption);
    const QColor secondary = TextColours::secondary(*this);
    environmentPicker_->clear();
    environmentPicker_->addItem(QStringLiteral("All environments"));
    int selected = 0;
    const std::vector<TolmEnvironment> offered =
        environments(*store_->tolmEvents(), chat_, environmentFilter_);
    for (std::size_t i = 0; i < offered.size(); ++i) {
        environmentPicker_->addItem(QIcon(SymbolIcons::tinted(tolmEnvironmentSymbol(offered[i].kind), side,
                                                              secondary, devicePixelRatioF())),
                                    qs(offered[i].label));
        if (environmentFilter_ && offered[i] == *environmentFilter_) selected = static_cast<int>(i) + 1;
    }
    environmentPicker_->setCurrentIndex(selected);
    // The kinds are fixed, so the box is filled only once; later calls just move the selection.
    if (kindPicker_->count() == 0) {
        kindPicker_->addItem(QStringLiteral("All kinds"));
        for (TolmEvent::Kind kind : tolmKinds)
            kindPicker_->addItem(qs(TolmEvent::label(kind)));
    }
    int kindIndex = 0;
    // An empty filter equals none of the kinds and leaves index 0, "All kinds". A filter on
    // redirect, at position 3, gives index 4.
    for (std::size_t i = 0; i < tolmKinds.size(); ++i)
        if (kindFilter_ == tolmKinds[i]) kindIndex = static_cast<int>(i) + 1;
    kindPicker_->setCurrentIndex(kindIndex);
    followButton_->setIcon(
        QIcon(SymbolIcons::tinted(follow_ ? "pause.circle" : "play.circle",
                                  TextStyles::pixels(TextStyle::body), secondary, devicePixelRatioF())));
    followButton_->setToolTip(follow_ ? QStringLiteral("Pause auto-scroll")
                                      : QStringLiteral("Follow new emissions"));
    followButton_->setAccessibleName(followButton_->toolTip());
    clearButton_->setIcon(QIcon(
        SymbolIcons::tinted("trash", TextStyles::pixels(TextStyle::body), secondary, devicePixelRatioF())));
    updatingPickers_ = false;
}

void TolmViewerPanel::rebuildRows() {
    const std::vector<TolmEvent> shown = events();
    const TolmEventLog& log = *store_->tolmEvents();
    count_->setText(QString::number(shown.size()));
    TextColours::setTextColour(*count_, TextColours::secondary(*this));
    // The first number is what passes the filters now, the second the log's own total for the
    // chat.
    count_->setToolTip(QStringLiteral("%1 shown · %2 since launch").arg(shown.size()).arg(log.total(*chat_)));

    // Read before setWidget() replaces the rows, because the scroll position is lost in the swap.
    const int keep = scroll_->verticalScrollBar()->value();
    // Made without a parent, as setWidget() takes ownership. It must exist before makeRow() is
    // called, which parents each row to it.
    rowsHolder_ = new QWidget;
    rows_ = new QVBoxLayout(rowsHolder_);
    rows_->setContentsMargins(10, 6, 10, 6);
    rows_->setSpacing(2);
    // The old label is deleted with the old rows, so the pointer must not outlive them.
    empty_ = nullptr;
    if (shown.empty()) {
        // An empty list has two causes, told apart by asking the log without filters: the chat has
        // no events, or the filters hide them all.
        empty_ = tolmLabel(log.events(*chat_).empty() ? QStringLiteral("No tolm emissions yet.")
                                                      : QStringLiteral("Nothing matches this filter."),
                           TextStyles::font(TextStyle::caption), TextColours::secondary(*this), rowsHolder_);
        empty_->setContentsMargins(8, 8, 8, 8);
        rows_->addWidget(empty_);
    }
    for (const TolmEvent& event : shown)
        rows_->addWidget(makeRow(event));
    rows_->addStretch(1);
    // Deletes the former holder together with all its rows and their buttons.
    scroll_->setWidget(rowsHolder_);

    // With topSeq_ at 41, a new event 42 makes a new top, and a following panel goes to 0.
    // Expanding a row leaves 41 on top, so the position is restored. A filter change that puts
    // another event on top counts as new as well.
    const std::optional<std::uint64_t> top = shown.empty() ? std::nullopt : std::optional(shown.front().seq);
    const bool newTop = top != topSeq_;
    topSeq_ = top;
    // Following puts the newest at the top when it changes; otherwise the position stays.
    scroll_->verticalScrollBar()->setValue(follow_ && newTop ? 0 : keep);
}

// Builds a row as one line of time, kind, environment, texts and an optional chevron, with the
// preview below it when expanded. Colours and icons are fixed at this point, so a change of
// palette needs new rows.
QWidget* TolmViewerPanel::makeRow(const TolmEvent& event) {
    const bool dark = isDarkAppearance();
    const bool isExpanded = expanded_.contains(event.seq);
    auto* row = new QWidget(rowsHolder_);
    row->setObjectName(QStringLiteral("tolmRow"));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    line->addWidget(tolmLabel(tolmTime(event.at), TextStyles::font(TextStyle::caption),
                              TextColours::tertiary(*this), row),
                    0, Qt::AlignTop);
    QFont kindFont = caption2;
    kindFont.setWeight(QFont::Medium);
    QLabel* kind =
        tolmLabel(qs(TolmEvent::label(event.kind)), kindFont, tolmKindColour(event.kind, dark), row);
    // The same width in every row, so the environments after it line up whatever the kind's label.
    kind->setFixedWidth(58);
    line->addWidget(kind, 0, Qt::AlignTop);
    auto* place = new QWidget(row);
    auto* placeRow = new QHBoxLayout(place);
    placeRow->setContentsMargins(0, 0, 0, 0);
    placeRow->setSpacing(3);
    auto* placeIcon = new QLabel(place);
    placeIcon->setPixmap(SymbolIcons::tinted(tolmEnvironmentSymbol(event.environment.kind),
                                             QFontMetrics(caption2).height(), TextColours::secondary(*this),
                                             devicePixelRatioF()));
    placeRow->addWidget(placeIcon);
    QLabel* placeLabel =
        tolmLabel(qs(event.environment.label), caption2, TextColours::secondary(*this), place);
    placeRow->addWidget(placeLabel, 1);
    place->setMaximumWidth(92);
    place->setToolTip(qs("Emitted by " + event.environment.label));
    line->addWidget(place, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    const QColor primary = qColor(AppTheme::primaryText());
    // A dropped event shows its summary in the colour of its kind; the others use the primary text
    // colour.
    QLabel* summary = tolmLabel(
        qs(event.summary), TextStyles::monospaced(TextStyles::points(TextStyle::caption)),
        event.kind == TolmEvent::Kind::dropped ? tolmKindColour(TolmEvent::Kind::dropped, dark) : primary,
        row);
    summary->setWordWrap(true);
    texts->addWidget(summary);
    if (event.detail) {
        QLabel* detail = tolmLabel(qs(*event.detail), caption2, TextColours::secondary(*this), row);
        detail->setWordWrap(true);
        texts->addWidget(detail);
    }
    line->addLayout(texts, 1);
    // Only events with a preview can be expanded, so the others get no button.
    if (event.preview) {
        auto* chevron = new QToolButton(row);
        chevron->setAutoRaise(true);
        chevron->setIcon(QIcon(SymbolIcons::tinted(isExpanded ? "chevron.down" : "chevron.right",
                                                   QFontMetrics(caption2).height(),
                                                   TextColours::secondary(*this), devicePixelRatioF())));
        chevron->setAccessibleName(isExpanded ? QStringLiteral("Collapse") : QStringLiteral("Expand"));
        chevron->setObjectName(QStringLiteral("tolmChevron"));
        // Rebuilding the rows deletes this button: after its click, not inside it.
        connect(chevron, &QToolButton::clicked, this, [this, event] {
            QMetaObject::invokeMethod(
                this, [this, event] { toggle(event); }, Qt::QueuedConnection);
        });
        line->addWidget(chevron, 0, Qt::AlignTop);
    }
    column->addLayout(line);
    if (isExpanded && event.preview) {
        auto* block = new QWidget(row);
        block->setObjectName(QStringLiteral("tolmPreview"));
        // A plain child QWidget does not paint its own background; without this the colour set
        // below would not show.
        block->setAutoFillBackground(true);
        QPalette fill = block->palette();
        fill.setColor(QPalette::Window, qColor(AppTheme::sidebar()));
        block->setPalette(fill);
        auto* previewColumn = new QVBoxLayout(block);
        previewColumn->setContentsMargins(6, 6, 6, 6);
        previewColumn->setSpacing(2);
        QLabel* preview =
            tolmLabel(qs(*event.preview), TextStyles::monospaced(TextStyles::points(TextStyle::caption2)),
                      TextColours::secondary(*this), block);
        preview->setWordWrap(true);
        previewColumn->addWidget(preview);
        if (event.truncated)
            previewColumn->addWidget(tolmLabel(QStringLiteral("… truncated (tolm caps previews)"), caption2,
                                               TextColours::tertiary(*this), block));
        auto* indent = new QHBoxLayout;
        indent->setContentsMargins(66, 0, 0, 0);
        indent->addWidget(block);
        column->addLayout(indent);
    }
    return row;
}

// Icons and text colours are computed at build time and do not follow a new palette by themselves,
// so everything is rebuilt. Events raised by refresh() while it colours the placeholder are passed
// over.
void TolmViewerPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (!restyling_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        refresh();
}

} // namespace morvane
