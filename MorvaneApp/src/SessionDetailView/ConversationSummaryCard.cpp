/*
 * Turns the host's inputs into a card: `setInputs` stores them, and `render` derives `look_` from
 * them and sets texts, visibility and widths by it. `applyColours` tints the icons and texts from
 * `look_` and `palette_`, so it runs after `look_` is renewed, and alone when only colours change.
 * Clicks leave the state here untouched and go out through the two callbacks. `paintEvent` draws
 * the shadow, fill and border by hand within the margin that the layout leaves free.
 */
#include "SessionDetailView/ConversationSummaryCard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "Markdown/MarkdownText.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int cardSpinnerDiameter = 12;
constexpr double cardShadowOpacity = 0.12;
constexpr double cardShadowBlur = 5;
constexpr double cardShadowOffset = 2;

int summaryCardCaptionSide() {
    return TextStyles::pixels(TextStyle::caption2);
}

// The status symbol goes with the text around the card, the body size.
int summaryCardSymbolSide() {
    return TextStyles::pixels(TextStyle::body);
}

} // namespace

// A plain button over the whole header row: its labels pass their clicks to it, so the empty
// middle of the row opens and closes the card too. It draws nothing of its own.
class ConversationSummaryCard::Header : public QAbstractButton {
public:
    explicit Header(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    // `QAbstractButton` leaves `paintEvent` pure virtual, so the class needs this body even though
    // the child widgets do all the drawing.
    void paintEvent(QPaintEvent*) override {}
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

ConversationSummaryCard::ConversationSummaryCard(const AppPalette& palette,
                                                 std::function<void(bool)> setExpanded,
                                                 std::function<void()> onRefresh, QWidget* parent)
    : QWidget(parent), palette_(palette), setExpanded_(std::move(setExpanded)),
      onRefresh_(std::move(onRefresh)) {
    setObjectName(QStringLiteral("ConversationSummaryCard"));
    setAccessibleName(QStringLiteral("Conversation summary"));
    auto* stack = new QVBoxLayout(this);
    // The margin holds the shadow room and the padding together. A closed card's header is W - 2 *
    // padding wide, so the widget becomes W + 14 with a shadow room of 7 a side, and `paintEvent`,
    // which insets by the same room, draws a card exactly W wide.
    const int margin = shadowRoom + SummaryCard::padding;
    stack->setContentsMargins(margin, margin, margin, margin);
    stack->setSpacing(6);
    // The widget takes the layout's size hint as its fixed size, so hiding or showing the body
    // resizes the card without a resize from the host.
    stack->setSizeConstraint(QLayout::SetFixedSize);

    header_ = new Header(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    symbol_ = new QLabel(header_);
    title_ = new QLabel(header_);
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = TextStyles::font(TextStyle::title3);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    spinner_ = new BusySpinner(cardSpinnerDiameter, {}, header_);
    regenerate_ = new QToolButton(header_);
    regenerate_->setAutoRaise(true);
    regenerate_->setCursor(Qt::PointingHandCursor);
    regenerate_->setToolTip(qs(SummaryCard::regenerateHelp));
    regenerate_->setAccessibleName(qs(SummaryCard::regenerateHelp));
    regenerate_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    chevron_ = new QLabel(header_);
    // Mouse events go through the symbol and the chevron to the header beneath, which takes the
    // click.
    for (QLabel* label : {symbol_, chevron_})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(regenerate_, 0, Qt::AlignVCenter);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    stack->addWidget(header_);

    // Its own click only asks for a summary: the card stays open and keeps what it shows.
    connect(regenerate_, &QToolButton::clicked, this, [this] {
        if (onRefresh_) onRefresh_();
    });
    // The flag is read at click time and is not flipped here. A closed card asks for true, and
    // would ask for true again on a second click until the host answers through `setInputs`.
    connect(header_, &QAbstractButton::clicked, this, [this] {
        if (setExpanded_) setExpanded_(!inputs_.isExpanded);
    });

    body_ = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(body_);
    bodyLayout->setContentsMargins(0, 0, 0, 6);
    bodyLayout->setSpacing(0);
    placeholder_ = new QLabel(body_);
    placeholder_->setTextFormat(Qt::PlainText);
    placeholder_->setFont(TextStyles::font(TextStyle::callout));
    placeholder_->setWordWrap(true);
    summary_ = new MarkdownText(body_, 15);
    summary_->setFont(TextStyles::font(TextStyle::callout));
    bodyLayout->addWidget(placeholder_);
    bodyLayout->addWidget(summary_);
    body_->setFixedWidth(SummaryCard::bodyWidth);
    stack->addWidget(body_);

    applyColours();
    render();
}

ConversationSummaryCard::~ConversationSummaryCard() = default;

// Defined here because turning a `Header` pointer into its base needs the complete class, which is
// declared in this source.
QAbstractButton* ConversationSummaryCard::headerButton() const {
    return header_;
}

void ConversationSummaryCard::setInputs(const SummaryCard::Inputs& inputs) {
    // Skips the redraw when nothing differs. The fields are compared one by one, so a field added
    // to the inputs must be added here too, or a change in it alone would not be drawn.
    if (rendered_ && inputs.text == inputs_.text && inputs.summarizing == inputs_.summarizing &&
        inputs.completed == inputs_.completed && inputs.working == inputs_.working &&
        inputs.waiting == inputs_.waiting && inputs.isExpanded == inputs_.isExpanded)
        return;
    inputs_ = inputs;
    render();
}

void ConversationSummaryCard::setPalette(const AppPalette& palette) {
    palette_ = palette;
    applyColours();
}

int ConversationSummaryCard::cardHeight() const {
    // The total hint includes the layout's margins, and with them the shadow room above and below.
    return layout()->totalSizeHint().height();
}

void ConversationSummaryCard::render() {
    rendered_ = true;
    look_ = SummaryCard::look(inputs_);
    title_->setText(qs(look_.title));
    header_->setEnabled(look_.headerEnabled);
    header_->setAccessibleName(qs(look_.title));
    spinner_->setVisible(look_.spinner);
    regenerate_->setVisible(look_.regenerate);
    chevron_->setVisible(!look_.chevron.empty());
    // The open card is as wide as its body and paddings; the header fills what is left.
    header_->setFixedWidth((look_.open ? SummaryCard::openWidth : SummaryCard::closedWidth) -
                           2 * SummaryCard::padding);
    body_->setVisible(look_.open);
    placeholder_->setVisible(look_.body == SummaryCard::Body::summarizing ||
                             look_.body == SummaryCard::Body::noSummary);
    placeholder_->setText(qs(look_.body == SummaryCard::Body::summarizing ? SummaryCard::summarizingText
                                                                          : SummaryCard::noSummaryText));
    // The markdown is set again only when the shown text differs, so a change of flags alone does
    // not parse and lay out the same summary once more. A hidden summary keeps its old text until
    // then.
    summary_->setVisible(look_.body == SummaryCard::Body::summary);
    if (look_.body == SummaryCard::Body::summary && summary_->markdown() != look_.shownText)
        summary_->setMarkdown(look_.shownText);
    applyColours();
    // Applies the new layout at once instead of at the next layout event, so the widget already
    // has its new size when `setInputs` returns.
    layout()->activate();
    update();
}

// The icons are pixmaps with their colour and pixel ratio baked in, so a new palette means making
// them again. An empty symbol or chevron name makes no pixmap and leaves the old one in the label;
// `render` hides the chevron in that case.
void ConversationSummaryCard::applyColours() {
    const bool dark = isDarkAppearance();
    const ThemeColour& role =
        look_.symbolColour == SummaryCard::SymbolColour::success ? palette_.success : palette_.accent;
    const qreal ratio = devicePixelRatioF();
    if (!look_.symbol.empty())
        symbol_->setPixmap(
            SymbolIcons::tinted(look_.symbol, summaryCardSymbolSide(), qColor(role.resolved(dark)), ratio));
    const QColor secondary = TextColours::secondary(*this);
    if (!look_.chevron.empty())
        chevron_->setPixmap(SymbolIcons::tinted(look_.chevron, summaryCardCaptionSide(), secondary, ratio));
    regenerate_->setIcon(
        QIcon(SymbolIcons::tinted("arrow.clockwise", summaryCardCaptionSide(), secondary, ratio)));
    regenerate_->setIconSize(QSize(summaryCardCaptionSide(), summaryCardCaptionSide()));
    TextColours::setTextColour(*placeholder_, secondary);
    TextColours::setTextColour(*summary_, secondary);
}

void ConversationSummaryCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only the baked icons and the label colours need work here, as `paintEvent` reads the window
    // colour afresh at each painting.
    if (event->type() == QEvent::PaletteChange) applyColours();
}

void ConversationSummaryCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(shadowRoom, shadowRoom, -shadowRoom, -shadowRoom);
    const double radius = SummaryCard::cornerRadius;

    // The shadow: black at 12 %, blurred 5 and 2 down, as rings that widen and fade.
    painter.setPen(Qt::NoPen);
    constexpr int rings = 5;
    for (int i = rings; i >= 1; --i) {
        // The spread runs from 2.5 for the outermost ring (5 * 5 / 5 - 2.5) down to -1.5 for the
        // innermost. Each ring has alpha int(255 * 0.12 / 5) = 6, and where all five overlap they
        // add up to about 11 %. The furthest reach is 2.5 + 2 = 4.5 below the card, which stays
        // within the 7 of `shadowRoom`; a larger blur or offset needs more room there, or the
        // widget's edge cuts the shadow.
        const double spread = cardShadowBlur * i / rings - cardShadowBlur / 2;
        painter.setBrush(QColor(0, 0, 0, int(255 * cardShadowOpacity / rings)));
        painter.drawRoundedRect(
            card.adjusted(-spread, -spread + cardShadowOffset, spread, spread + cardShadowOffset),
            radius + spread, radius + spread);
    }

    // The material: the window's colour, nearly opaque, lifted a little on a dark surface so
    // the card stands off the transcript.
    QColor fill = palette().color(QPalette::Window);
    if (fill.lightnessF() < 0.5) fill = fill.lighter(125);
    fill.setAlphaF(0.94f);
    QPainterPath shape;
    shape.addRoundedRect(card, radius, radius);
    painter.fillPath(shape, fill);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(TextColours::quaternary(*this), 1));
    // A pen 1 wide is centred on its path, so the half-pixel inset keeps the whole stroke inside
    // the card's edge. The radius shrinks by the same half to stay parallel to the fill's corners.
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

} // namespace morvane
