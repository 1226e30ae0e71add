/*
 * Shows a git command as up to four stacked sections in one tinted frame: the commit, the steps,
 * the printed output and the literal command. The constructor creates all four; bind() stores the
 * colour and the content, and rebuild() fills the sections that have content and hides the others.
 * Step rows are the only widgets added later, and they are reused from one bind() to the next. A
 * palette change runs rebuild() again on the stored content.
 */
#include "WorkCards/GitBlockCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Markdown/MarkdownText.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"
#include "WorkCards/CommandDisclosure.h"
#include "WorkCards/StepRow.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {
constexpr int gitSectionSpacing = 10;
constexpr int titleToBody = 6;
constexpr int captionToSubject = 2;
constexpr int stepSpacing = 4;
constexpr int gitIconGap = 9;
constexpr double bodyPoints = 12;
constexpr double dividerOpacity = 0.14;

} // namespace

GitBlockCard::GitBlockCard(QWidget* parent)
    : QWidget(parent), cardColour_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    WorkCardText::stack(this, 0);
    frame_ = new WorkCardFrame(this);
    layout()->addWidget(frame_);
    frame_->contentLayout()->setSpacing(gitSectionSpacing);

    // The commit: icon, caption and subject on one side of the column, the body under them.
    commitSection_ = new QWidget(frame_);
    auto* commit = WorkCardText::stack(commitSection_, titleToBody);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(gitIconGap);
    commitIcon_ = new WorkCardText::SymbolLabel(commitSection_);
    // Top alignment keeps the icon beside the caption when the subject wraps over several lines.
    titleRow->addWidget(commitIcon_, 0, Qt::AlignTop);
    auto* titleLines = new QVBoxLayout;
    titleLines->setSpacing(captionToSubject);
    caption_ = new QLabel(commitSection_);
    caption_->setTextFormat(Qt::PlainText);
    caption_->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::DemiBold));
    subject_ = new WorkCardText::WrappingLabel(commitSection_, true);
    subject_->setFont(TextStyles::font(TextStyles::points(TextStyle::callout), QFont::DemiBold));
    titleLines->addWidget(caption_);
    titleLines->addWidget(subject_);
    titleRow->addLayout(titleLines, 1);
    commit->addLayout(titleRow);
    // Under the subject: the icon column and its gap. A hidden body leaves nothing in the row,
    // so the section loses the spacing above it too.
    auto* bodyRow = new QHBoxLayout;
    // Indents the body by the icon column plus the gap used in the title row, so that it lines up
    // under the subject.
    bodyRow->setContentsMargins(WorkCardText::iconColumnWidth + gitIconGap, 0, 0, 0);
    body_ = new MarkdownText(commitSection_, bodyPoints);
    bodyRow->addWidget(body_);
    commit->addLayout(bodyRow);
    frame_->contentLayout()->addWidget(commitSection_);

    stepList_ = new QWidget(frame_);
    WorkCardText::stack(stepList_, stepSpacing);
    // The divider is item 0 of this layout and stays there; step rows follow from item 1.
    // rebuild() and stepRows() both count on that order.
    divider_ = new QWidget(stepList_);
    divider_->setFixedHeight(1);
    // A plain QWidget paints no background of its own. With auto-fill it paints the palette's
    // Window colour, which rebuild() sets.
    divider_->setAutoFillBackground(true);
    stepList_->layout()->addWidget(divider_);
    frame_->contentLayout()->addWidget(stepList_);

    outputRow_ = new QWidget(frame_);
    auto* output = new QHBoxLayout(outputRow_);
    output->setContentsMargins(0, 0, 0, 0);
    output->setSpacing(gitIconGap);
    outputIcon_ = new WorkCardText::SymbolLabel(outputRow_);
    output_ = new WorkCardText::ClampedTextLabel(outputRow_, true);
    output_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    output_->setLineLimit(GitBlockContent::outputLineLimit);
    output->addWidget(outputIcon_, 0, Qt::AlignTop);
    output->addWidget(output_, 1);
    frame_->contentLayout()->addWidget(outputRow_);

    disclosure_ = new CommandDisclosure(frame_);
    frame_->contentLayout()->addWidget(disclosure_);

    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Has to follow the creation of every section, because rebuild() touches each of them.
    // content_ is still default-constructed at this point.
    rebuild();
}

GitBlockCard::~GitBlockCard() = default;

void GitBlockCard::bind(const GitCommandSummary::Block& block, const std::optional<std::string>& rawCommand,
                        const std::optional<std::string>& output, std::optional<ThemeColour> tint,
                        const AppPalette& palette) {
    cardColour_ = tint.value_or(palette.accent);
    content_ = GitBlockContent::content(block, rawCommand, output);
    rebuild();
}

// Defined here because the header only forward-declares WrappingLabel, and turning it into a
// QLabel pointer needs the full class.
QLabel* GitBlockCard::subjectLabel() const {
    return subject_;
}

std::vector<StepRow*> GitBlockCard::stepRows() const {
    std::vector<StepRow*> rows;
    // Starts at 1 to pass over the divider, which is not a StepRow and must not reach the cast.
    for (int i = 1; i < stepList_->layout()->count(); ++i) {
        auto* row = static_cast<StepRow*>(stepList_->layout()->itemAt(i)->widget());
        // isHidden() reads the row's own flag. isVisible() would also be false while the card or
        // one of its parents is not shown, and the list would come back empty.
        if (!row->isHidden()) rows.push_back(row);
    }
    return rows;
}

// Answers from the content, since the widget itself exists even when there is no command to
// disclose.
CommandDisclosure* GitBlockCard::disclosure() const {
    return content_.disclosedCommand ? disclosure_ : nullptr;
}

void GitBlockCard::rebuild() {
    frame_->setTint(cardColour_);
    const QColor card = TextColours::resolved(cardColour_);
    const QColor secondary = TextColours::secondary(*this);

    // When there is no commit the section is only hidden: its labels keep the text of the previous
    // bind() until another commit replaces it.
    commitSection_->setVisible(content_.commit.has_value());
    if (content_.commit) {
        const auto& commit = *content_.commit;
        caption_->setText(QString::fromStdString(commit.caption));
        TextColours::setTextColour(*caption_, secondary);
        // A missing subject clears the label as well as hiding it, so text from an earlier commit
        // does not stay behind in subjectLabel().
        subject_->setPlain(QString::fromStdString(commit.subject.value_or("")));
        subject_->setVisible(commit.subject.has_value());
        TextColours::followTextColour(*subject_, TextColours::Step::primary);
        // The icon gets the height of a caption line, which puts it level with the caption and not
        // with the subject.
        commitIcon_->setSymbol(commit.symbol, card, TextStyles::pixels(TextStyle::callout),
                               caption_->fontMetrics().height());
        body_->setVisible(commit.body.has_value());
        if (commit.body) body_->setMarkdown(*commit.body);
    }

    auto* steps = stepList_->layout();
    // The count less the divider is the number of existing rows. With 2 rows the count is 3, so
    // for 4 steps i runs over 2 and 3 and two rows are added. The divider must be in the layout
    // already: a count of 0 would turn into a huge unsigned start and add no rows.
    for (std::size_t i = std::size_t(steps->count() - 1); i < content_.steps.size(); ++i)
        steps->addWidget(new StepRow(false, stepList_));
    const QFont stepFont = TextStyles::font(TextStyle::caption);
    for (int i = 1; i < steps->count(); ++i) {
        auto* row = static_cast<StepRow*>(steps->itemAt(i)->widget());
        // Layout item 1 shows step 0. Rows past the last step are hidden and kept for a later
        // bind().
        const auto index = std::size_t(i - 1);
        row->setVisible(index < content_.steps.size());
        if (index >= content_.steps.size()) continue;
        const auto& step = content_.steps[index];
        row->bind(step.symbol, QString::fromStdString(step.label), stepFont, card, secondary,
                  TextStyles::pixels(TextStyle::caption2));
    }
    // Changes one role in a copy of the divider's own palette, leaving its other colours as they
    // are.
    QPalette dividerPalette = divider_->palette();
    dividerPalette.setColor(QPalette::Window, TextColours::withOpacity(card, dividerOpacity));
    divider_->setPalette(dividerPalette);
    // Hides the divider along with the rows, so a command without steps leaves no stray line.
    stepList_->setVisible(!content_.steps.empty());

    outputRow_->setVisible(content_.output.has_value());
    if (content_.output) {
        // Only the lines that can show are laid out: the output may be a whole build log.
        const auto preview = GitBlockContent::outputPreview(*content_.output);
        QStringList lines;
        for (const auto& line : preview.lines)
            lines.push_back(QString::fromStdString(line));
        // The label takes a single string, so the preview's lines are joined again with line
        // feeds.
        output_->setFullText(lines.join(QLatin1Char('\n')));
        TextColours::setTextColour(*output_, secondary);
        outputIcon_->setSymbol(GitBlockContent::outputSymbol, TextColours::tertiary(*this),
                               TextStyles::pixels(TextStyle::caption2), output_->fontMetrics().height());
    }

    // Without a command the disclosure is left as it was and merely hidden. With one, setCommand()
    // also runs on a palette change; the command is then the same, so an open disclosure stays
    // open.
    if (content_.disclosedCommand)
        disclosure_->setCommand(QString::fromStdString(*content_.disclosedCommand), cardColour_);
    disclosure_->setVisible(content_.disclosedCommand.has_value());
    // Sections may have appeared, gone or changed length, so the parent layout has to ask for the
    // height again.
    updateGeometry();
}

int GitBlockCard::heightForWidth(int width) const {
    // The card's own layout adds nothing round the frame, so the frame's answer is used directly.
    return frame_->heightForWidth(width);
}

void GitBlockCard::changeEvent(QEvent* event) {
    // The colours given to the labels, icons and divider were resolved for the old palette, so all
    // of them are worked out again.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        rebuild();
}

} // namespace morvane
