/*
 * Shows a shell command's steps as rows in a tinted frame, with the literal command in a
 * disclosure below them. The constructor creates the frame, the row container and the disclosure
 * once; bind() then stores the palette, colour and content, and rebuild() pushes that stored state
 * into the widgets. A palette change runs rebuild() again with no new bind(), so whatever it reads
 * has to be held in members.
 */
#include "WorkCards/CommandStepsCard.h"

#include <QEvent>
#include <QVBoxLayout>

#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"
#include "WorkCards/CommandDisclosure.h"
#include "WorkCards/StepRow.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {
constexpr int stepRowSpacing = 8;
}

CommandStepsCard::CommandStepsCard(QWidget* parent)
    : QWidget(parent), palette_(AppPalette::make(ColorVisionMode::standard, false)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    frame_ = new WorkCardFrame(this);
    layout->addWidget(frame_);
    frame_->contentLayout()->setSpacing(stepRowSpacing);
    steps_ = new QWidget(frame_);
    auto* stepsLayout = new QVBoxLayout(steps_);
    stepsLayout->setContentsMargins(0, 0, 0, 0);
    stepsLayout->setSpacing(stepRowSpacing);
    frame_->contentLayout()->addWidget(steps_);
    disclosure_ = new CommandDisclosure(frame_);
    frame_->contentLayout()->addWidget(disclosure_);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    cardColour_ = palette_.accent;
    // Runs on a default-constructed content_, so the card is in a consistent state before the
    // first bind(). It has to come after the frame, the step container and the disclosure are
    // created, since rebuild() uses them all.
    rebuild();
}

CommandStepsCard::~CommandStepsCard() = default;

void CommandStepsCard::bind(const ShellCommandSummary::Block& block,
                            const std::optional<std::string>& rawCommand, std::optional<ThemeColour> tint,
                            const AppPalette& palette) {
    palette_ = palette;
    cardColour_ = tint.value_or(palette.accent);
    content_ = CommandStepsContent::content(block, rawCommand);
    rebuild();
}

// The disclosure widget exists for the card's whole life, so the answer comes from the content and
// not from the pointer or from visibility.
CommandDisclosure* CommandStepsCard::disclosure() const {
    return content_.disclosedCommand ? disclosure_ : nullptr;
}

void CommandStepsCard::rebuild() {
    frame_->setTint(cardColour_);
    auto* stepsLayout = static_cast<QVBoxLayout*>(steps_->layout());
    // The layout holds nothing but StepRow widgets, so its item count is the number of rows made
    // so far, and the static_cast below depends on that.
    const auto rows = static_cast<std::size_t>(stepsLayout->count());
    // Rows are kept and rebound, so that a card recycled for another command costs no widgets.
    for (std::size_t i = rows; i < content_.rows.size(); ++i)
        stepsLayout->addWidget(new StepRow(true, steps_));
    // Walks the rows that exist, not just those needed. A card with 5 rows bound to 3 steps
    // creates none, refills rows 0 to 2 and hides rows 3 and 4, which keep their old text until a
    // longer command needs them.
    for (std::size_t i = 0; i < static_cast<std::size_t>(stepsLayout->count()); ++i) {
        auto* row = static_cast<StepRow*>(stepsLayout->itemAt(int(i))->widget());
        row->setVisible(i < content_.rows.size());
        if (i >= content_.rows.size()) continue;
        const auto& step = content_.rows[i];
        const QFont font = TextStyles::font(TextStyles::points(TextStyle::callout),
                                            step.emphasised ? QFont::DemiBold : QFont::Normal);
        const QColor icon = TextColours::resolved(
            step.iconColour == CommandStepsContent::IconColour::attention ? palette_.attention : cardColour_);
        const QColor text = step.emphasised ? TextColours::primary() : TextColours::secondary(*this);
        row->bind(step.symbol, QString::fromStdString(step.label), font, icon, text,
                  TextStyles::pixels(TextStyle::callout));
    }
    // An empty container would still cost the frame's layout one spacing, so it is hidden with its
    // rows.
    steps_->setVisible(!content_.rows.empty());
    if (content_.disclosedCommand)
        disclosure_->setCommand(QString::fromStdString(*content_.disclosedCommand), cardColour_);
    disclosure_->setVisible(content_.disclosedCommand.has_value());
    updateGeometry();
}

int CommandStepsCard::heightForWidth(int width) const {
    // The outer layout has no margins and holds only the frame, so the frame's height is the
    // card's height.
    return frame_->heightForWidth(width);
}

void CommandStepsCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // rebuild() hands the rows finished QColor values, which do not follow a palette change by
    // themselves, so they are resolved again here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        rebuild();
}

} // namespace morvane
