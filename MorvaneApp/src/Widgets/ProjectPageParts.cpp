/*
 * Builds and paints the cards, rows and labels that project pages are composed of. PageCard paints
 * the rounded shape; the list card and the statistics card derive from it and lay their children
 * on top, while the chat row is a button that paints only its focus frame. Helper functions make
 * the plain-text labels and put tinted symbols on them. The statistics card and the chat row keep
 * the data and palette they were given, because the colours they hand to their children have to be
 * worked out again in restyle() when changeEvent reports a new palette.
 */
#include "Widgets/ProjectPageParts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTextDocument>
#include <QVBoxLayout>
#include <utility>

#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/StatusLight.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr double attentionBorderOpacity = 0.28;
// Longer than this, a one-line text also shows whole in its tooltip.
constexpr qsizetype longLine = 80;

} // namespace

// The length goes along with the pointer, so the view need not end in a null byte. The bytes are
// read as UTF-8.
QString qtText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor controlPurple() {
    return QColor::fromRgbF(0.62f, 0.51f, 0.93f, 1.0f);
}

// Left to itself a QLabel guesses the format, so a title that holds tags would be rendered as rich
// text; the fixed format rules that out.
QLabel* makePlainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The label becomes a square of `side` logical pixels, and its device pixel ratio is passed on for
// the drawing. The colour is part of the finished pixmap, so a palette change does not reach it:
// callers have to set the symbol again, as the restyle() methods do.
void setSymbol(QLabel& label, std::string_view symbol, int side, const QColor& colour) {
    label.setFixedSize(side, side);
    label.setPixmap(SymbolIcons::tinted(symbol, side, colour, label.devicePixelRatioF()));
}

// A text of 80 UTF-16 units gets no tooltip and one of 81 does. The empty string in the short case
// matters too: it clears the tooltip of a longer text shown earlier on the same label.
void setLineText(ElidedLineLabel& label, const QString& text) {
    label.setText(text);
    // A tooltip would take a text that looks like markup for markup; converted, it stays text.
    label.setToolTip(text.size() > longLine ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal)
                                            : QString());
}

// Finds the hint by the object name makeEmptyState gives it; a card without such a child is left
// as it is.
void restyleEmptyState(QWidget& card, const QColor& secondary) {
    if (auto* hint = card.findChild<QLabel*>(QStringLiteral("emptyDetail")))
        TextColours::setTextColour(*hint, secondary);
}

// The symbol's side is the height of the button's icon size, so a caller that wants another size
// has to set that first.
void setButtonSymbol(QPushButton& button, std::string_view symbol, const QColor& colour) {
    const int side = button.iconSize().height();
    button.setIcon(QIcon(SymbolIcons::tinted(symbol, side, colour, button.devicePixelRatioF())));
}

PageCard::PageCard(int radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

// Only schedules a repaint; paintEvent reads the stored colour. Passing no value brings the
// hairline back.
void PageCard::setAttentionBorder(std::optional<ThemeColour> colour) {
    attention_ = std::move(colour);
    update();
}

void PageCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border is stroked inside the shape: half a pixel in from the edge.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // On a card 100 pixels wide the path runs from 0.5 to 99.5, so the one-pixel pen covers 0 to 1
    // and 99 to 100 and nothing is cut off. The fill has to come before the stroke, or it would
    // cover the border's inner half.
    QPainterPath path;
    path.addRoundedRect(shape, radius_, radius_);
    painter.fillPath(path, TextColours::resolved(AppTheme::surface()));
    // Both colours are resolved at each paint rather than stored, so a repaint is enough to pick
    // up another appearance.
    const QColor border = attention_ ? TextColours::withOpacity(*attention_, attentionBorderOpacity)
                                     : TextColours::resolved(AppTheme::hairline());
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

PageListCard::PageListCard(QWidget* parent) : PageCard(12, parent), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

// The card becomes the parent of the entries and deletes them when they are replaced. Pass new
// widgets each time: one the card already holds would be put up for deletion by the first loop. An
// empty list leaves the card empty.
void PageListCard::setEntries(const std::vector<QWidget*>& entries) {
    // Later, not now: the old entry may be the one whose click made the page draw again.
    for (std::vector<QWidget*>* list : {&entries_, &dividers_}) {
        for (QWidget* old : *list) {
            // Deletion waits for the event loop, so until then the old widgets must be out of the
            // layout and hidden, or they would show among the new ones.
            column_->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
    }
    entries_.clear();
    dividers_.clear();
    for (QWidget* entry : entries) {
        // `entries_` fills up as the loop runs and is empty only for the first entry. Three
        // entries therefore give entry, divider, entry, divider, entry.
        if (!entries_.empty()) {
            auto* divider = new HairlineDivider(Qt::Horizontal, this);
            column_->addWidget(divider);
            dividers_.push_back(divider);
        }
        entry->setParent(this);
        column_->addWidget(entry);
        // setParent() hides a widget, so each entry has to be shown again explicitly.
        entry->show();
        entries_.push_back(entry);
    }
}

ProjectStatCard::ProjectStatCard(QWidget* parent)
    : PageCard(12, parent), icon_(makePlainLabel(this)), value_(makePlainLabel(this)),
      label_(makePlainLabel(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(icon_, 0, Qt::AlignLeft);
    // The interface fonts draw their digits at one width already, so numbers do not jitter.
    value_->setFont(TextStyles::font(30, QFont::DemiBold));
    column->addWidget(value_, 0, Qt::AlignLeft);
    label_->setFont(TextStyles::font(TextStyle::caption));
    column->addWidget(label_, 0, Qt::AlignLeft);
    setMinimumWidth(96);
    // The card may grow wider than its size hint but keeps the hint's height, so cards in a row
    // stretch sideways only.
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
}

// Keeps copies of both arguments, since restyle() needs them again on a later palette change, when
// no caller is there to supply them.
void ProjectStatCard::setStat(const ProjectPageRules::ProjectStat& stat, const AppPalette& palette) {
    stat_ = stat;
    palette_ = palette;
    value_->setText(QString::number(stat.value));
    label_->setText(qtText(stat.label));
    setAccessibleName(qtText(stat.label));
    restyle();
}

// With `attentionTint` set, the symbol and the number both take the attention colour. Without it
// the symbol is secondary and the number primary. The label is secondary either way.
void ProjectStatCard::restyle() {
    // A palette change that reaches the card while its colours are being set is ignored by
    // changeEvent as long as this is true, so restyle() cannot call itself.
    restyling_ = true;
    const std::optional<QColor> tint =
        stat_.attentionTint ? std::optional<QColor>(TextColours::resolved(palette_.attention)) : std::nullopt;
    setSymbol(*icon_, stat_.icon, TextStyles::pixels(TextStyle::body),
              tint.value_or(TextColours::secondary(*this)));
    TextColours::setTextColour(*value_, tint.value_or(TextColours::primary(*this)));
    TextColours::setTextColour(*label_, TextColours::secondary(*this));
    restyling_ = false;
}

void ProjectStatCard::changeEvent(QEvent* event) {
    PageCard::changeEvent(event);
    if (restyling_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        restyle();
}

// Lays out the status light, the title above the meta line, and the chevron, from left to right.
// Each child lets mouse events through, so a press on a text or the light lands on the row and
// counts as its click. `row` is moved from in the initialiser list, so the body must read `row_`.
ProjectChatRow::ProjectChatRow(ProjectPageRules::ChatRow row, const AppPalette& palette,
                               std::function<void()> open, QWidget* parent)
    : QAbstractButton(parent), row_(std::move(row)), palette_(palette) {
    setCursor(Qt::PointingHandCursor);
    // Focus comes by the Tab key only, so a mouse click does not bring up the focus frame that
    // paintEvent draws.
    setFocusPolicy(Qt::TabFocus);
    setForegroundRole(QPalette::WindowText);
    // A button's own policy would make the whole title its least width; the title elides.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(qtText(row_.title));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(10);
    dot_ = new StatusLight(8, this);
    dot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(dot_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new ElidedLineLabel(Qt::ElideRight, this);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setLineText(*title_, qtText(row_.title));
    texts->addWidget(title_);

    auto* meta = new QHBoxLayout;
    meta->setSpacing(8);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    const auto addText = [&](const QString& text, const QFont& font) {
        // Drawn in the colour the row gives it, whatever palette the label ends up with.
        auto* label = new ElidedLineLabel(Qt::ElideRight, this);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setFont(font);
        label->setText(text);
        meta->addWidget(label);
        // restyle() colours the labels through this list; one left out would never get the
        // secondary colour.
        meta_.push_back(label);
    };
    const QString dot = qtText(ProjectPageRules::separator);
    addText(qtText(row_.statusWord), caption2);
    addText(dot, caption2);
    addText(qtText(row_.age), caption2);
    // Each optional part brings the separator in front of it, so a row without branch and diff
    // ends at its age with no dangling dot.
    if (row_.branch) {
        addText(dot, caption2);
        QLabel* icon = makePlainLabel(this);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        meta->addWidget(icon);
        metaIcons_.push_back(icon);
        // Eliding in the middle keeps both ends of a long branch name readable. The label stays
        // out of `meta_`, and restyle() colours it separately.
        branch_ = new ElidedLineLabel(Qt::ElideMiddle, this);
        branch_->setAttribute(Qt::WA_TransparentForMouseEvents);
        branch_->setFont(caption2);
        branch_->setText(qtText(*row_.branch));
        meta->addWidget(branch_);
    }
    if (row_.diff) {
        addText(dot, caption2);
        addText(qtText(*row_.diff), TextStyles::monospaced(TextStyles::points(TextStyle::caption2)));
    }
    // Takes up the spare width, so the words stay together on the left.
    meta->addStretch(1);
    texts->addLayout(meta);
    line->addLayout(texts, 1);

    chevron_ = makePlainLabel(this);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(chevron_, 0, Qt::AlignVCenter);
    // An empty `open` is accepted; the click then does nothing.
    connect(this, &QAbstractButton::clicked, this, [open = std::move(open)] {
        if (open) open();
    });
    // Has to come last, because restyle() uses the light and the chevron without checking them for
    // null.
    restyle();
}

// Built from the row's data and not from the labels, so eliding does not shorten it. The order of
// the parts repeats the constructor's and has to change with it: a running chat on branch main
// gives its status word, age and "main", with separators between them.
QString ProjectChatRow::metaText() const {
    QStringList parts{qtText(row_.statusWord), qtText(ProjectPageRules::separator), qtText(row_.age)};
    if (row_.branch) parts << qtText(ProjectPageRules::separator) << qtText(*row_.branch);
    if (row_.diff) parts << qtText(ProjectPageRules::separator) << qtText(*row_.diff);
    return parts.join(QLatin1Char(' '));
}

QSize ProjectChatRow::sizeHint() const {
    return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

QSize ProjectChatRow::minimumSizeHint() const {
    return layout() ? layout()->minimumSize() : QAbstractButton::minimumSizeHint();
}

void ProjectChatRow::paintEvent(QPaintEvent*) {
    // Plain: nothing but the keyboard's focus.
    if (!hasFocus()) return;
    QStylePainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

void ProjectChatRow::restyle() {
    restyling_ = true;
    const bool dark = isDarkAppearance();
    // `dot_` is declared as a plain QWidget, but the constructor puts a StatusLight there and
    // nothing replaces it, so the cast holds.
    static_cast<StatusLight*>(dot_)->setColour(
        qColor(palette_.status(row_.status, row_.disposition).resolved(dark)));
    const QColor secondary = TextColours::secondary(*this);
    for (ElidedLineLabel* label : meta_)
        label->setColour(secondary);
    // Null for a row without a branch; `metaIcons_` is empty then as well.
    if (branch_) branch_->setColour(secondary);
    const int side = TextStyles::pixels(TextStyle::caption2);
    for (QLabel* icon : metaIcons_)
        setSymbol(*icon, "arrow.triangle.branch", side, secondary);
    setSymbol(*chevron_, "chevron.right", side, TextColours::tertiary(*this));
    restyling_ = false;
}

void ProjectChatRow::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Not while the row is still being built: its parts come last.
    if (restyling_ || !chevron_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        restyle();
}

void makeProminent(QPushButton& button) {
    button.setDefault(true);
    QFont font = button.font();
    font.setWeight(QFont::DemiBold);
    button.setFont(font);
}

PageCard* makeEmptyState(std::string_view detail, QWidget* parent) {
    auto* card = new PageCard(14, parent);
    card->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(6);
    QLabel* title = makePlainLabel(card);
    QFont callout = TextStyles::font(TextStyle::callout);
    callout.setWeight(QFont::Medium);
    title->setFont(callout);
    title->setText(qtText(ProjectPageRules::emptyTitle));
    column->addWidget(title);
    QLabel* hint = makePlainLabel(card);
    // restyleEmptyState looks the hint up by this name, so the two strings must stay the same.
    hint->setObjectName(QStringLiteral("emptyDetail"));
    hint->setFont(TextStyles::font(TextStyle::caption));
    hint->setWordWrap(true);
    hint->setText(qtText(detail));
    TextColours::followTextColour(*hint, TextColours::Step::secondary);
    column->addWidget(hint);
    return card;
}

QLabel* makeSectionTitle(std::string_view text, QWidget* parent) {
    QLabel* title = makePlainLabel(parent);
    title->setFont(TextStyles::font(TextStyle::headline));
    title->setText(qtText(text));
    return title;
}

} // namespace morvane
