/*
 * Shows the fleet's activity feed, newest event first, or a short explanation while the feed is
 * empty. The reader calls render(), which has the model turn the feed into rows, picks the page to
 * show and fixes the widget's size. The model changes only the rows that differ, so the others
 * keep the wrapped lines, height and time text cached in them. The delegate measures and paints
 * straight from those rows, and both paths must work out the same text width and line heights. A
 * click goes through openRow(), which opens the event's chat and then dismisses the list.
 */
#include "Fleet/ActivityFeedList.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "Foundation/QtText.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/AppPalette.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace Rules = ActivityFeedRules;

// The system's green, orange and red, which the feed's symbols are drawn in.
const ThemeColour feedGreen{{0.20, 0.70, 0.33, 1}, {0.19, 0.82, 0.35, 1}};
const ThemeColour feedOrange{{0.96, 0.55, 0.00, 1}, {1.00, 0.62, 0.04, 1}};
const ThemeColour feedRed{{0.95, 0.23, 0.19, 1}, {1.00, 0.27, 0.23, 1}};

constexpr double feedHoverOpacity = 0.06;
constexpr int feedTitleToTimeGap = 16; // 6 on each side of a flexible space of at least 4
constexpr int feedTitleToSubtitle = 2;
constexpr int feedSymbolDrop = 2;
constexpr int feedSubtitleLines = 2;

// Green, orange and red are fixed colours resolved for the appearance. The secondary tint comes
// from the widget's own text colour instead, or from the general one when there is no widget.
QColor feedTintColour(Rules::Tint tint, const QWidget* widget) {
    switch (tint) {
    case Rules::Tint::green:
        return TextColours::resolved(feedGreen);
    case Rules::Tint::orange:
        return TextColours::resolved(feedOrange);
    case Rules::Tint::red:
        return TextColours::resolved(feedRed);
    case Rules::Tint::secondary:
        break;
    }
    return widget ? TextColours::secondary(*widget) : TextColours::secondary();
}

QFont feedTitleFont() {
    QFont font = TextStyles::font(TextStyle::callout);
    font.setWeight(QFont::Medium);
    return font;
}

// The title and the time share the first line, so the taller of the two fonts sets its height.
// heightForWidth() and paint() both use this value; if they differed, the subtitle would leave the
// space measured for it.
int feedFirstLineHeight() {
    return std::max(QFontMetrics(feedTitleFont()).height(),
                    QFontMetrics(TextStyles::font(TextStyle::caption2)).height());
}

// Must subtract the same insets as paint() does. Then the lines wrapped while measuring are the
// ones painted; with another width, the shared cache would wrap again and could give a number of
// lines that the row's height has no room for.
int feedTextColumnWidth(int rowWidth) {
    using Row = ActivityFeedRow;
    return std::max(0, rowWidth - 2 * Row::outerInset - 2 * Row::horizontalPadding - Row::symbolWidth -
                           Row::columnGap);
}

// The subtitle as it is drawn at `width`: up to two wrapped lines, the second cut at its end.
QStringList feedSubtitleLinesAt(const QString& text, int width) {
    const QFont font = TextStyles::font(TextStyle::caption);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A line's length is known only once its width is set, while its start is known as soon as
        // it is created.
        line.setLineWidth(width);
        if (lines.size() == feedSubtitleLines - 1) {
            // The last line allowed takes the rest, elided.
            const QString rest = text.mid(line.textStart()).simplified();
            lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An empty subtitle still counts as one line, so its row is no shorter than a row with a
    // one-line subtitle.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

// Whether `item`'s identity is `identity`, without spelling it out: the feed is compared with
// the rows shown on every change of it.
bool feedItemHasIdentity(const ActivityFeedItem& item, std::string_view identity) {
    // The identity is read as the origin, a '#' and the decimal number, which must match what
    // Rules::rowIdentity() writes. Comparing the origin by its length, not by looking for '#',
    // lets an origin contain that character. The size test comes first so that
    // identity[origin.size()] exists.
    const std::string& origin = item.originHostID;
    if (identity.size() <= origin.size() || identity.compare(0, origin.size(), origin) != 0 ||
        identity[origin.size()] != '#')
        return false;
    std::uint64_t seq = 0;
    const std::string_view digits = identity.substr(origin.size() + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // The number must use up all the digits: for origin "a", the identity "a#1#7" leaves "1#7",
    // parsing stops after 1, and the item is refused.
    return error == std::errc() && end == digits.data() + digits.size() && seq == item.castSeq;
}

// The list of rows, inset above and below as a stack of rows would be.
class FeedRowsView final : public QListView {
public:
    explicit FeedRowsView(QWidget* parent) : QListView(parent) {
        // setViewportMargins() is protected in Qt's scroll area, hence the subclass. The margins
        // lie outside the scrolled content, so they stay in place while the rows move.
        setViewportMargins(0, Rules::listVerticalInset, 0, Rules::listVerticalInset);
    }
};

} // namespace

// ActivityFeedListModel

ActivityFeedListModel::ActivityFeedListModel(std::function<Date()> now, QObject* parent)
    : QAbstractListModel(parent), now_(std::move(now)) {}

// Copies what the row shows out of the feed item, so the row does not depend on the feed's
// storage. The time text, subtitle lines and height are left to be worked out when first asked
// for.
ActivityFeedListModel::Row ActivityFeedListModel::makeRow(const ActivityFeedItem& item) {
    Row row;
    row.identity = Rules::rowIdentity(item);
    row.sessionID = item.event.sessionID;
    row.title = qs(Rules::chatTitle(item.event));
    row.subtitle = qs(Rules::subtitle(item.event));
    row.symbol = Rules::symbol(item.event.kind);
    row.tint = Rules::tint(item.event.kind);
    row.at = item.event.at;
    return row;
}

// Finds the row now on top in the new feed; what is newer goes in above it and what has dropped
// off the old end is removed. With rows e3, e2, e1 and a feed of e2, e3, e4, e5, added is 2 and
// kept is 2: e1 is removed, then e5 and e4 are inserted, giving e5, e4, e3, e2. An unchanged feed
// sends no signal to the view.
void ActivityFeedListModel::apply(const std::vector<ActivityFeedItem>& feed) {
    // The feed is oldest first: row i shows feed[count - 1 - i].
    const std::size_t count = feed.size();
    // Stays at count when there are no rows or the top row is gone from the feed. Then kept is 0,
    // so any old rows are removed and the whole feed is inserted.
    std::size_t added = count;
    if (!rows_.empty())
        for (std::size_t i = 0; i < count; ++i)
            if (feedItemHasIdentity(feed[count - 1 - i], rows_.front().identity)) {
                added = i;
                break;
            }
    // The rows shown now must follow the new ones in the same order, the oldest possibly gone.
    const std::size_t kept = count - added;
    // This test also guards the loop below, which would otherwise read past the end of rows_.
    bool keeps = kept <= rows_.size();
    for (std::size_t j = 0; keeps && j < kept; ++j)
        keeps = feedItemHasIdentity(feed[count - 1 - (added + j)], rows_[j].identity);
    // The top row was found but the rows under it do not line up, so the list is rebuilt as a
    // whole, and the cached texts and heights go with the old rows.
    if (!keeps) {
        std::vector<Row> all;
        all.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            all.push_back(makeRow(feed[count - 1 - i]));
        beginResetModel();
        rows_ = std::move(all);
        endResetModel();
        return;
    }
    // Removal comes before insertion because kept counts from the top of the old rows; inserting
    // first would shift them. The last row given to Qt is inclusive.
    if (rows_.size() > kept) {
        beginRemoveRows({}, int(kept), int(rows_.size()) - 1);
        rows_.erase(rows_.begin() + std::ptrdiff_t(kept), rows_.end());
        endRemoveRows();
    }
    if (added > 0) {
        std::vector<Row> fresh;
        fresh.reserve(added);
        for (std::size_t i = 0; i < added; ++i)
            fresh.push_back(makeRow(feed[count - 1 - i]));
        beginInsertRows({}, 0, int(added) - 1);
        rows_.insert(rows_.begin(), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
        endInsertRows();
    }
}

// The text is cached in the row for one whole second: calls at 100.2 and 100.9 share it, and one
// at 101.0 writes it anew. The reference points into the row, so it must not be held across a
// change of the rows.
const QString& ActivityFeedListModel::whenText(const Row& row) const {
    const Date now = now_();
    const double second = std::floor(now.secondsSinceReferenceDate());
    if (row.whenSecond != second) {
        row.when = qs(Rules::whenText(row.at, now));
        row.whenSecond = second;
    }
    return row.when;
}

int ActivityFeedListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

// The delegate takes its rows from the model directly, so only the title and the text for
// assistive tools are answered here.
QVariant ActivityFeedListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& shown = rows_[std::size_t(index.row())];
    if (role == Qt::DisplayRole) return shown.title;
    if (role == Qt::AccessibleTextRole)
        return shown.title + QStringLiteral(", ") + shown.subtitle + QStringLiteral(", ") + whenText(shown);
    return {};
}

// ActivityFeedRow

ActivityFeedRow::ActivityFeedRow(const ActivityFeedListModel& model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

// Wraps again only when the width differs from that of the last call. Measuring and painting share
// this cache.
const QStringList& ActivityFeedRow::subtitleLines(const ActivityFeedListModel::Row& row, int textWidth) {
    if (row.linesWidth != textWidth) {
        row.subtitleLines = feedSubtitleLinesAt(row.subtitle, textWidth);
        row.linesWidth = textWidth;
    }
    return row.subtitleLines;
}

int ActivityFeedRow::heightForWidth(const ActivityFeedListModel::Row& row, int width) const {
    // The list measures every row on each change of its rows, far more often than a width
    // changes.
    if (row.heightWidth != width) {
        const int lines = int(subtitleLines(row, feedTextColumnWidth(width)).size());
        const int lineSpacing = QFontMetrics(TextStyles::font(TextStyle::caption)).lineSpacing();
        // The divider under the row is its last pixel.
        row.height =
            2 * verticalPadding + feedFirstLineHeight() + feedTitleToSubtitle + lines * lineSpacing + 1;
        row.heightWidth = width;
    }
    return row.height;
}

QSize ActivityFeedRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    // The viewport's width already leaves out a vertical scroll bar when one is shown, so the text
    // is wrapped for the space that is really visible.
    const int width = view ? view->viewport()->width() : option.rect.width();
    return {width, heightForWidth(model_.row(index.row()), width)};
}

void ActivityFeedRow::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const ActivityFeedListModel::Row& row = model_.row(index.row());
    const QWidget* widget = option.widget;
    const QColor primary = widget ? TextColours::primary(*widget) : TextColours::primary();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    const QRect bounds = option.rect;
    // The last pixel row is left out of the hover shape because the divider is drawn there.
    const QRectF body = QRectF(bounds).adjusted(outerInset, 0, -outerInset, -1);
    if (option.state & QStyle::State_MouseOver) {
        QPainterPath shape;
        shape.addRoundedRect(body, 6, 6);
        painter->fillPath(shape, TextColours::withOpacity(primary, feedHoverOpacity));
    }

    const QRect content = body.toRect().adjusted(horizontalPadding, verticalPadding, -horizontalPadding, 0);
    const int lineHeight = feedFirstLineHeight();
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // The symbol is as large as body text but no wider than its column; a smaller one is centred
    // across the column below.
    const int side = std::min(symbolWidth, TextStyles::pixels(TextStyle::body));
    const QPixmap symbol = SymbolIcons::tinted(row.symbol, side, feedTintColour(row.tint, widget), ratio);
    painter->drawPixmap(QPointF(content.left() + (symbolWidth - side) / 2.0, content.top() + feedSymbolDrop),
                        symbol);

    const int textLeft = content.left() + symbolWidth + columnGap;
    // QRect::right() is the last column inside the rectangle, hence the 1 added to get a width.
    const int textWidth = std::max(0, content.right() + 1 - textLeft);

    const QFont timeFont = TextStyles::font(TextStyle::caption2);
    const QString& when = model_.whenText(row);
    const int whenWidth = QFontMetrics(timeFont).horizontalAdvance(when);
    const QRect firstLine(textLeft, content.top(), textWidth, lineHeight);
    painter->setFont(timeFont);
    painter->setPen(widget ? TextColours::tertiary(*widget) : TextColours::tertiary());
    painter->drawText(firstLine, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, when);

    const QFont titleFont = feedTitleFont();
    // The time keeps its full width and the title gives way. With 300 for the text and 50 for the
    // time, the title gets 300 - 50 - 16 = 234 and is elided to that; on a very narrow row it gets
    // 0, not a negative width.
    const int titleWidth = std::max(0, textWidth - whenWidth - feedTitleToTimeGap);
    painter->setFont(titleFont);
    painter->setPen(primary);
    painter->drawText(QRect(textLeft, content.top(), titleWidth, lineHeight),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      QFontMetrics(titleFont).elidedText(row.title, Qt::ElideRight, titleWidth));

    const QFont captionFont = TextStyles::font(TextStyle::caption);
    const int lineSpacing = QFontMetrics(captionFont).lineSpacing();
    painter->setFont(captionFont);
    painter->setPen(widget ? TextColours::secondary(*widget) : TextColours::secondary());
    int y = content.top() + lineHeight + feedTitleToSubtitle;
    for (const QString& line : subtitleLines(row, textWidth)) {
        painter->drawText(QRect(textLeft, y, textWidth, lineSpacing),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
        y += lineSpacing;
    }

    // Without antialiasing the divider stays one sharp line on the row's last pixel instead of
    // being smeared over two.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(TextColours::resolved(AppTheme::hairline()));
    painter->drawLine(bounds.left() + dividerIndent, bounds.bottom(), bounds.right(), bounds.bottom());
    painter->restore();
}

// ActivityFeedList

namespace {

QLabel* feedEmptyLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps Qt from reading characters such as '<' as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(TextStyles::font(style));
    return label;
}

} // namespace

ActivityFeedList::ActivityFeedList(std::shared_ptr<AppStoreState> store, std::function<void()> dismiss,
                                   QWidget* parent)
    : QWidget(parent), store_(std::move(store)), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("ActivityFeedList"));
    pages_ = new QStackedLayout(this);
    pages_->setContentsMargins(0, 0, 0, 0);

    empty_ = new QWidget(this);
    empty_->setObjectName(QStringLiteral("activityFeedEmpty"));
    auto* column = new QVBoxLayout(empty_);
    column->setContentsMargins(Rules::emptyInset, Rules::emptyInset, Rules::emptyInset, Rules::emptyInset);
    column->setSpacing(6);
    auto* symbol = new QLabel(empty_);
    symbol->setObjectName(QStringLiteral("emptySymbol"));
    symbol->setAlignment(Qt::AlignHCenter);
    column->addWidget(symbol);
    QLabel* title = feedEmptyLabel(qs(Rules::emptyTitle), TextStyle::callout, empty_);
    title->setObjectName(QStringLiteral("emptyTitle"));
    column->addWidget(title);
    QLabel* explanation = feedEmptyLabel(qs(Rules::emptyExplanation), TextStyle::caption, empty_);
    explanation->setObjectName(QStringLiteral("emptyExplanation"));
    // Wrapping also gives the page a height that depends on its width. Without it, the
    // heightForWidth() call in render() would answer -1.
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    pages_->addWidget(empty_);

    model_ = new ActivityFeedListModel(store_->now(), this);
    view_ = new FeedRowsView(this);
    view_->setObjectName(QStringLiteral("activityFeedRows"));
    view_->setModel(model_);
    // The view does not take ownership of a delegate set on it; making the view its parent does.
    // The delegate reads the same model that the view shows, so the two must be given together.
    view_->setItemDelegate(new ActivityFeedRow(*model_, view_));
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    // Lays the rows out again when the view is resized, so that their heights follow the new
    // width.
    view_->setResizeMode(QListView::Adjust);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setMouseTracking(true);
    view_->viewport()->setAttribute(Qt::WA_Hover);
    view_->viewport()->setAutoFillBackground(false);
    view_->setAutoFillBackground(false);
    pages_->addWidget(view_);
    connect(view_, &QListView::clicked, this, [this](const QModelIndex& index) { openRow(index.row()); });

    recolour();
    // Comes last because render() uses the model, the view and the pages built above.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

ActivityFeedList::~ActivityFeedList() {
    // The reader's callback points at this object, so it is released before the rest is taken
    // down.
    reader_.reset();
}

bool ActivityFeedList::showsEmptyState() const {
    return pages_->currentWidget() == empty_;
}

// A row outside the list is ignored. The dismissal comes last, as it closes the popover that holds
// this list, and nothing here is touched after it.
void ActivityFeedList::openRow(int index) {
    if (index < 0 || index >= model_->rowCount()) return;
    store_->setOpenSessionID(model_->row(index).sessionID);
    if (dismiss_) dismiss_();
}

// The symbol's colour is baked into its pixmap and the labels are given theirs explicitly, so a
// new palette reaches them only through this method. The rows need nothing, since they look up
// their colours on each paint.
void ActivityFeedList::recolour() {
    auto* symbol = empty_->findChild<QLabel*>(QStringLiteral("emptySymbol"));
    const int side = TextStyles::pixels(TextStyle::title3);
    symbol->setPixmap(
        SymbolIcons::tinted("bell.slash", side, TextColours::secondary(*this), devicePixelRatioF()));
    TextColours::setTextColour(*empty_->findChild<QLabel*>(QStringLiteral("emptyTitle")),
                               TextColours::secondary(*this));
    TextColours::setTextColour(*empty_->findChild<QLabel*>(QStringLiteral("emptyExplanation")),
                               TextColours::tertiary(*this));
}

void ActivityFeedList::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Before the empty page exists there is nothing to recolour.
    if (empty_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        recolour();
}

void ActivityFeedList::render() {
    const std::vector<ActivityFeedItem>& feed = store_->activityFeed();
    // Applied for an empty feed too, so that no old rows remain behind the empty page.
    model_->apply(feed);
    if (feed.empty()) {
        pages_->setCurrentWidget(empty_);
        setFixedSize(Rules::emptyWidth, empty_->heightForWidth(Rules::emptyWidth));
        return;
    }
    pages_->setCurrentWidget(view_);
    // The size is fixed to the number of rows, so the popover around the list grows or shrinks
    // with the feed.
    setFixedSize(Rules::listWidth, Rules::listHeight(feed.size()));
}

} // namespace morvane
