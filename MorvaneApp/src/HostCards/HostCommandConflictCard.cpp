/*
 * Builds the whole conflict card in the constructor from a finished ConflictInfo: a header, this
 * session's command, one entry for each other session and a closing explanation. One tint,
 * resolved at the start, colours the symbols and command boxes. Pieces are created without a
 * parent and pass to the card when their layouts are attached. No pointers to them are kept here,
 * so the card goes on showing the info it was built with.
 */
#include "HostCards/HostCommandConflictCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "HostCards/HostCardPieces.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A command in a tinted box: neither scrolling nor capped.
QWidget* commandBlock(const std::string& command, const QColor& c) {
    auto* box = new TintedBox(c, 0.05, 0.12, 6, 8);
    box->setObjectName("commandBlock");
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    const QFont mono = TextStyles::monospaced(TextStyles::points(TextStyle::footnote));
    // The prompt sign is a label of its own, so selecting and copying the command does not pick it
    // up.
    row->addWidget(plainLabel("$", mono, TextColours::withOpacity(c, 0.7)), 0, Qt::AlignTop);
    auto* text = new WrappingText(qs(command), mono, TextColours::primary());
    text->setObjectName("command");
    row->addWidget(text, 1);
    box->contentLayout()->addLayout(row);
    return box;
}

// Uses WrappingText rather than plainLabel because these texts can be longer than the card is
// wide. The name becomes the object name, which tells the reason and the explanation apart.
WrappingText* caption(const std::string_view text, const char* name) {
    auto* label = new WrappingText(qs(text), TextStyles::font(TextStyle::caption), TextColours::secondary());
    label->setObjectName(name);
    return label;
}

} // namespace

HostCommandConflictCard::HostCommandConflictCard(const HostCards::ConflictInfo& info,
                                                 const AppPalette& palette,
                                                 const std::optional<ThemeColour>& tint, QWidget* parent)
    : WorkCardFrame(parent) {
    setObjectName("hostCommandConflictCard");
    // A tint given by the caller wins over the palette's attention colour. The frame takes the
    // theme colour itself, while the pieces below need it resolved to a QColor.
    const ThemeColour cardTint = tint.value_or(palette.attention);
    setTint(cardTint);
    const QColor c = TextColours::resolved(cardTint);
    QVBoxLayout* content = contentLayout();
    content->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(symbolLabel("exclamationmark.arrow.triangle.2.circlepath", c, 22, 16), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = plainLabel("Possible host-command conflict", TextStyles::font(TextStyle::headline),
                             TextColours::primary());
    title->setObjectName("title");
    titles->addWidget(title);
    titles->addWidget(plainLabel("another session is running a similar command",
                                 TextStyles::font(TextStyle::caption), TextColours::secondary()));
    header->addLayout(titles, 1);
    content->addLayout(header);

    auto* mine = new QVBoxLayout;
    mine->setSpacing(4);
    auto* wants = plainLabel("This session wants to run", TextStyles::font(TextStyle::caption),
                             TextColours::secondary());
    wants->setObjectName("wantsCaption");
    mine->addWidget(wants);
    mine->addWidget(commandBlock(info.command, c));
    content->addLayout(mine);

    // Entries keep the order of the list. With an empty list the card goes straight from this
    // session's command to the explanation.
    for (const auto& other : info.others) {
        auto* entry = new QWidget;
        entry->setObjectName("otherEntry");
        auto* column = new QVBoxLayout(entry);
        // The top margin of 2 adds to the content spacing of 8, so each entry starts 10 below
        // whatever precedes it.
        column->setContentsMargins(0, 2, 0, 0);
        column->setSpacing(4);
        auto* nameRow = new QHBoxLayout;
        nameRow->setSpacing(6);
        nameRow->addWidget(symbolLabel("person.fill.questionmark", c, 14, 12));
        auto* name =
            plainLabel(qs(other.session), TextStyles::font(TextStyle::headline), TextColours::primary());
        name->setObjectName("session");
        name->setTextInteractionFlags(Qt::TextSelectableByMouse);
        nameRow->addWidget(name);
        nameRow->addWidget(
            plainLabel("is already running", TextStyles::font(TextStyle::caption), TextColours::secondary()));
        nameRow->addStretch(1);
        column->addLayout(nameRow);
        // Command and reason are left out independently. An entry with neither is just the line
        // naming the session, with no empty box beneath it.
        if (!other.command.empty()) column->addWidget(commandBlock(other.command, c));
        if (!other.reason.empty()) column->addWidget(caption(other.reason, "reason"));
        content->addWidget(entry);
    }
    content->addWidget(caption(HostCards::conflictExplanation, "explanation"));
}

} // namespace morvane
