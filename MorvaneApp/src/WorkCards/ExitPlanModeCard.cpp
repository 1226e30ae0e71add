/*
 * Lays out an icon and title above a Markdown body inside a tinted frame. The constructor fixes
 * the structure and the title; bind() replaces only the body text and the accent, then
 * applyColours() recolours the frame, icon and title. A palette change repeats just that last
 * step, leaving the Markdown alone.
 */
#include "WorkCards/ExitPlanModeCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/PlanCardContent.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {
constexpr int partSpacing = 10;
constexpr int headerSpacing = 8;
// Fixed, so that the title starts at the same place whatever the symbol's own width.
constexpr int iconFrameWidth = 15;
} // namespace

ExitPlanModeCard::ExitPlanModeCard(QWidget* parent)
    : QWidget(parent), accent_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    frame_ = new WorkCardFrame(this);
    frame_->setBorderOpacity(borderOpacity);
    layout->addWidget(frame_);
    frame_->contentLayout()->setSpacing(partSpacing);

    auto* header = new QHBoxLayout;
    header->setSpacing(headerSpacing);
    icon_ = new WorkCardText::SymbolLabel(frame_);
    icon_->setFixedWidth(iconFrameWidth);
    // The title is passed with its length, so the conversion does not look for a terminating null.
    title_ = new QLabel(QString::fromUtf8(PlanCard::title.data(), qsizetype(PlanCard::title.size())), frame_);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TextStyles::font(TextStyles::points(TextStyle::callout), QFont::Medium));
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    // The stretch takes the leftover width and keeps the icon and title together at the leading
    // edge.
    header->addStretch(1);
    frame_->contentLayout()->addLayout(header);

    body_ = new MarkdownText(frame_, bodyPoints);
    frame_->contentLayout()->addWidget(body_);

    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Comes last because it uses the frame, the icon and the title, and measures the title in the
    // font set above.
    applyColours();
}

ExitPlanModeCard::~ExitPlanModeCard() = default;

void ExitPlanModeCard::bind(const ExitPlanMode::Plan& plan, const AppPalette& palette) {
    accent_ = palette.accent;
    body_->setMarkdown(plan.markdown);
    applyColours();
    // A new plan can change the height the card needs, so the parent layout is told to ask again.
    updateGeometry();
}

void ExitPlanModeCard::applyColours() {
    frame_->setTint(accent_);
    const int iconPixels = TextStyles::pixels(TextStyle::caption);
    // The symbol is drawn at caption size but given the height of a title line, so this has to run
    // after the title's font is set.
    icon_->setSymbol("list.bullet.clipboard", TextColours::resolved(accent_), iconPixels,
                     title_->fontMetrics().height());
    TextColours::followTextColour(*title_, TextColours::Step::primary);
}

int ExitPlanModeCard::heightForWidth(int width) const {
    return frame_->heightForWidth(width);
}

void ExitPlanModeCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
}

} // namespace morvane
