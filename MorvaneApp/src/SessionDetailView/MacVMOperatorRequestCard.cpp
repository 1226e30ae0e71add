/*
 * Builds the whole card in its constructor: a header with a symbol, a title and a subtitle, then a
 * tinted block with the instructions and, if it holds any text, one with the reason. The card has
 * no setters, so a changed request needs a new card.
 */
#include "SessionDetailView/MacVMOperatorRequestCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "HostCards/HostCardPieces.h"
#include "MorvaneProtocol/Text.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Returned without a parent; the layout that takes the label gives it one, and with it an owner.
WrappingText* wrapping(const QString& text, const QFont& font, const QColor& colour, const char* name) {
    auto* label = new WrappingText(text, font, colour);
    label->setObjectName(name);
    return label;
}

// Both blocks name their text label "text", so a lookup has to start from the box's own name.
TintedBox* block(const char* caption, const std::string& text, const QColor& tint, double fill, int inset,
                 const char* name) {
    auto* box = new TintedBox(tint, fill, 0.12, 6, inset);
    box->setObjectName(name);
    box->contentLayout()->setSpacing(5);
    QFont captionFont = TextStyles::font(TextStyle::caption2);
    captionFont.setWeight(QFont::DemiBold);
    box->contentLayout()->addWidget(plainLabel(caption, captionFont, TextColours::secondary()));
    box->contentLayout()->addWidget(
        wrapping(qs(text), TextStyles::font(TextStyle::callout), TextColours::primary(), "text"));
    return box;
}

} // namespace

MacVMOperatorRequestCard::MacVMOperatorRequestCard(const std::string& instructions,
                                                   const std::optional<std::string>& reason,
                                                   const AppPalette& palette,
                                                   const std::optional<ThemeColour>& tint, QWidget* parent)
    : WorkCardFrame(parent) {
    setObjectName("macVMOperatorRequestCard");
    // The frame takes the theme colour itself, while the symbol and the blocks take it resolved to
    // a plain colour at this moment.
    const ThemeColour cardTint = tint.value_or(palette.attention);
    setTint(cardTint);
    const QColor c = TextColours::resolved(cardTint);
    QVBoxLayout* content = contentLayout();
    content->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(9);
    header->addWidget(symbolLabel("person.crop.circle.badge.questionmark", c, 16, 14), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    QFont titleFont = TextStyles::font(TextStyle::callout);
    titleFont.setWeight(QFont::DemiBold);
    titles->addWidget(
        wrapping("The agent needs your help in its macOS VM", titleFont, TextColours::primary(), "title"));
    titles->addWidget(
        wrapping("You'll operate the VM by hand \u2014 e.g. a CAPTCHA or a login the agent can't do itself",
                 TextStyles::font(TextStyle::caption), TextColours::secondary(), "subtitle"));
    header->addLayout(titles, 1);
    // The header's labels have had no parent so far; joining the card's layout hands them over.
    content->addLayout(header);

    content->addWidget(block("What to do", instructions, c, 0.05, 10, "instructions"));
    // Trimming only decides whether the block appears: a reason of spaces and line breaks gives
    // none, while any other is passed on untrimmed.
    if (reason && !text::trimmed(*reason).empty())
        content->addWidget(block("Agent's reason", *reason, c, 0.04, 8, "reason"));
}

} // namespace morvane
