/*
 * Builds the card that asks to run a command on the host. execCardModel decides which parts appear
 * and how they are labelled, while the command and the reason are taken directly from the input.
 * The optional breakdown comes first, then the exact command, then the optional reason with its
 * trust badge. CommandBlock measures the wrapped command at its current width and fixes its own
 * height accordingly, scrolling once the limit is reached. The card's two height getters read that
 * block, so they reflect its latest measurement and size.
 */
#include "HostCards/HostExecCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "HostCards/HostCardPieces.h"
#include "HostCards/HostCommandBreakdown.h"
#include "Theme/ThemeQt.h"
#include "Widgets/StyleSheetColour.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// The gate's name on a capsule; selectable, with the raw tool name as its tooltip.
QLabel* gateChip(const HostCards::ExecCardModel& model, const QColor& colour) {
    auto* chip = new QLabel;
    chip->setObjectName("gateChip");
    // A QLabel otherwise guesses the format and would render a label that looks like markup as
    // rich text.
    chip->setTextFormat(Qt::PlainText);
    chip->setText(qs(model.gateLabel));
    chip->setToolTip(qs(model.gateTooltip));
    chip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chip->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    // Half the text height plus the 1-pixel vertical padding gives round ends: a 16-pixel font
    // makes a chip 18 high with a radius of 9. The font must be set before this, or the metrics
    // would belong to another one.
    const int radius = chip->fontMetrics().height() / 2 + 1;
    chip->setStyleSheet(
        QString("QLabel { color: %1; background: %2; border-radius: %3px; padding: 1px 7px; }")
            .arg(styleSheetColour(colour), styleSheetColour(TextColours::withOpacity(colour, 0.12)))
            .arg(radius));
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return chip;
}

// Returns a spinner with a caption while the check runs, and a tinted capsule afterwards. Both
// carry the same object names, so a lookup works in either state. When checking is false the model
// must hold a badge, because it is dereferenced here.
QWidget* trustBadge(const HostCards::ExecCardModel& model) {
    if (model.checking) {
        auto* badge = new QWidget;
        badge->setObjectName("trustBadge");
        auto* row = new QHBoxLayout(badge);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(new BusySpinner(12));
        auto* text = plainLabel("Checking…", TextStyles::font(TextStyle::caption), TextColours::secondary());
        text->setObjectName("badgeText");
        row->addWidget(text);
        return badge;
    }
    const HostCards::TrustStyle& style = *model.badge;
    const QColor colour = HostExecCard::trustColour(style.colour);
    // The box's own inset is 0 because the row inside sets its uneven margins, 7 on the left and 8
    // on the right.
    auto* badge = new TintedBox(colour, 0.12, 0, 9, 0);
    badge->setObjectName("trustBadge");
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(7, 2, 8, 2);
    row->setSpacing(4);
    row->addWidget(symbolLabel(style.symbol, colour, 13, 11));
    auto* text = plainLabel(qs(style.label),
                            TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium), colour);
    text->setObjectName("badgeText");
    row->addWidget(text);
    badge->contentLayout()->addLayout(row);
    if (model.badgeTooltip) badge->setToolTip(qs(*model.badgeTooltip));
    return badge;
}

} // namespace

// The exact command in a scroll area: as tall as the text while that fits under the most
// allowed, then capped and scrolling.
class HostExecCard::CommandBlock : public TintedBox {
public:
    // The box gets no inset, and its content layout stays empty. The scroll area is a direct child
    // that resizeEvent positions.
    CommandBlock(const QString& command, const QColor& colour, double maxHeight)
        : TintedBox(colour, 0.05, 0.12, 6, 0), maxHeight_(maxHeight) {
        setObjectName("commandBlock");
        scroll_ = new QScrollArea(this);
        scroll_->setObjectName("commandScroll");
        scroll_->setFrameShape(QFrame::NoFrame);
        // Makes the inner widget follow the viewport's width, which is what lets the command wrap.
        // With the horizontal bar off, long commands grow downwards.
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The block's tint shows through the scroll area.
        QPalette clear = scroll_->palette();
        clear.setColor(QPalette::Base, Qt::transparent);
        clear.setColor(QPalette::Window, Qt::transparent);
        scroll_->setPalette(clear);
        scroll_->setAutoFillBackground(false);
        scroll_->viewport()->setAutoFillBackground(false);
        auto* inner = new QWidget;
        inner->setAutoFillBackground(false);
        auto* row = new QHBoxLayout(inner);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(6);
        const QFont mono = TextStyles::monospaced(TextStyles::points(TextStyle::callout));
        // Kept apart from the command text, so a copied selection holds the command without the
        // prompt sign.
        dollar_ = plainLabel("$", mono, TextColours::withOpacity(colour, 0.7));
        row->addWidget(dollar_, 0, Qt::AlignTop);
        text_ = new WrappingText(command, mono, TextColours::primary());
        text_->setObjectName("command");
        row->addWidget(text_, 1);
        inner_ = inner;
        scroll_->setWidget(inner);
        // Placed by hand: the block's height is the text's, not the scroll area's preferred size.
        contentLayout()->setSizeConstraint(QLayout::SetNoConstraint);
    }

    // The full height the text needs, before the cap, as of the last heightForWidth call. It is 0
    // until the first one.
    double contentHeight() const { return contentHeight_; }

    // Also records the uncapped height, although it is const. At width 402 the row is measured at
    // 400; if it needs 300, contentHeight_ becomes 302, and that value is then held against
    // maxHeight_. The lower bound of 1 keeps very small widths from giving a zero or negative
    // measuring width.
    int heightForWidth(int width) const override {
        // The inset row's own height at this width (inside the 1-point border) is what the block
        // reports upward, measured as the scroll area will measure it.
        contentHeight_ = double(inner_->heightForWidth(std::max(1, width - 2)) + 2);
        return int(HostCards::commandBlockHeight(contentHeight_, maxHeight_));
    }

    QSize sizeHint() const override {
        // A width of 0 or 1 means the block has not been laid out yet, so 480 stands in to give a
        // usable first hint.
        const int w = width() > 1 ? width() : 480;
        return {w, heightForWidth(w)};
    }

    QScrollArea* scroll() const { return scroll_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        TintedBox::resizeEvent(event);
        // A new width rewraps the text: follow its height.
        const int h = heightForWidth(width());
        // Fixing the height causes another resize event. The width is unchanged then, so the same
        // height comes out, the comparison fails and the recursion ends. Without the comparison it
        // would have no such stopping point.
        if (h > 0 && h != height()) setFixedHeight(h);
        // Leaves one pixel free on every side, so the scroll area does not cover the border the
        // box paints. A block of 402 by 302 gets a scroll area of 400 by 300.
        scroll_->setGeometry(1, 1, width() - 2, std::max(h, height()) - 2);
    }

private:
    double maxHeight_;
    // Mutable because the const heightForWidth stores its measurement here.
    mutable double contentHeight_ = 0;
    QScrollArea* scroll_ = nullptr;
    QWidget* inner_ = nullptr;
    QLabel* dollar_ = nullptr;
    WrappingText* text_ = nullptr;
};

// Picks the lighter shade for a dark appearance and the deeper one for a light appearance. The
// appearance is read at the time of the call, so a widget that stores the result keeps that shade.
QColor HostExecCard::trustColour(HostCards::TrustStyle::Colour colour) {
    const bool dark = isDarkAppearance();
    switch (colour) {
    case HostCards::TrustStyle::Colour::green:
        return dark ? QColor(0x57, 0xe3, 0x89) : QColor(0x1f, 0x8a, 0x4c);
    case HostCards::TrustStyle::Colour::orange:
        return dark ? QColor(0xff, 0xa3, 0x48) : QColor(0xc6, 0x46, 0x00);
    case HostCards::TrustStyle::Colour::red:
        return dark ? QColor(0xff, 0x6b, 0x5e) : QColor(0xc0, 0x1c, 0x28);
    // Has no fixed shade: it leaves the switch and takes the secondary text colour returned at the
    // end.
    case HostCards::TrustStyle::Colour::secondary:
        break;
    }
    return TextColours::secondary();
}

HostExecCard::HostExecCard(const HostCards::ExecCardInput& input, const AppPalette& palette,
                           const std::optional<ThemeColour>& tint, QWidget* parent)
    : WorkCardFrame(parent) {
    setObjectName("hostExecCard");
    const ThemeColour cardTint = tint.value_or(palette.attention);
    setTint(cardTint);
    const QColor c = TextColours::resolved(cardTint);
    // Computed once. The sections below test its flags rather than working out the conditions
    // again from the input.
    const HostCards::ExecCardModel model = HostCards::execCardModel(input);
    QVBoxLayout* content = contentLayout();
    content->setSpacing(10);

    // Header
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(symbolLabel("desktopcomputer", c, 22, 16), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    auto* title =
        plainLabel("Run on host machine", TextStyles::font(TextStyle::headline), TextColours::primary());
    title->setObjectName("title");
    titles->addWidget(title);
    auto* gateRow = new QHBoxLayout;
    gateRow->setSpacing(5);
    gateRow->addWidget(gateChip(model, c));
    gateRow->addWidget(
        plainLabel("outside the sandbox", TextStyles::font(TextStyle::caption), TextColours::secondary()));
    gateRow->addStretch(1);
    titles->addLayout(gateRow);
    header->addLayout(titles, 1);
    content->addLayout(header);

    // Breakdown
    if (model.summary) {
        content->addWidget(new HostCommandBreakdown(*model.summary, cardTint, true, input.projectRoot,
                                                    input.worktreeRoot, palette));
        // The caption appears just together with a breakdown, where it separates the literal
        // command from the explained one. Without a summary the command block directly follows the
        // header.
        auto* caption = plainLabel("Exact command",
                                   TextStyles::font(TextStyles::points(TextStyle::caption), QFont::DemiBold),
                                   TextColours::secondary());
        caption->setObjectName("exactCommandCaption");
        content->addWidget(caption);
    }

    // Command
    commandBlock_ = new CommandBlock(qs(input.command), c, input.maxHeight);
    content->addWidget(commandBlock_);

    // Reason
    if (model.showsReason) {
        // input.reason is dereferenced below, so showsReason must be true only when a reason is
        // present.
        auto* section = new QWidget;
        section->setObjectName("reasonSection");
        auto* column = new QVBoxLayout(section);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(5);
        auto* labelRow = new QHBoxLayout;
        labelRow->addWidget(plainLabel(
            "Agent's reason", TextStyles::font(TextStyles::points(TextStyle::caption), QFont::DemiBold),
            TextColours::secondary()));
        labelRow->addStretch(1);
        // The stretch pushes the badge to the right edge. The fixed 8 keeps a gap to the label
        // when the card is too narrow for the stretch to have any width.
        labelRow->addSpacing(8);
        labelRow->addWidget(trustBadge(model));
        column->addLayout(labelRow);
        // The flag must come with a badge, since its colour is read here. If the flag is false,
        // the box takes the card's tint like the command block.
        const QColor r = model.reasonBoxTakesTrustColour ? trustColour(model.badge->colour) : c;
        auto* box = new TintedBox(r, 0.06, 0.20, 6, 8);
        box->setObjectName("reasonBox");
        auto* reason =
            new WrappingText(qs(*input.reason), TextStyles::font(TextStyle::body), TextColours::primary());
        reason->setObjectName("reason");
        box->contentLayout()->addWidget(reason);
        column->addWidget(box);
        if (model.rationaleLine) {
            QFont italic = TextStyles::font(TextStyle::caption);
            italic.setItalic(true);
            auto* rationale = new WrappingText(qs(*model.rationaleLine), italic, TextColours::secondary());
            rationale->setObjectName("rationale");
            // Turns off the selection WrappingText otherwise offers, so the rationale behaves as a
            // note while the reason above it can still be copied.
            rationale->setTextInteractionFlags(Qt::NoTextInteraction);
            column->addWidget(rationale);
        }
        content->addWidget(section);
    }
}

HostExecCard::~HostExecCard() = default;

// Height of the whole command, including any part that has to be scrolled to. It is 0 until the
// block has been measured.
double HostExecCard::contentHeight() const {
    return commandBlock_->contentHeight();
}

// The height the block has on screen now, which stays below contentHeight once the cap applies.
int HostExecCard::commandBlockHeight() const {
    return commandBlock_->height();
}

} // namespace morvane
