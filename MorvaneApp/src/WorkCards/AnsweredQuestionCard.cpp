/*
 * Builds a read-only card of answered questions by throwing its inner widget away and making it
 * again from the stored content and accent. Binding new content rebuilds at once, while a palette
 * change queues one rebuild for the event loop's next turn, because the colours are fixed into the
 * labels as they are made. The outer frame survives each rebuild and supplies the card's height.
 * The texts reported for tests are read back from the live widgets, not from the content.
 */
#include "WorkCards/AnsweredQuestionCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {

constexpr int sectionSpacing = 8;
constexpr int answerLineSpacing = 4;
constexpr int iconGap = 8;

// Walks the children depth first, in the order `children()` lists them, which is creation order
// here and not layout order. So rebuild() has to create its labels from top to bottom for the list
// to read that way. It tests isHidden() and not isVisible(), so a card whose window is not yet
// shown still reports its texts; a hidden widget is skipped with everything inside it.
void collectTexts(const QWidget& widget, QStringList& into) {
    for (const QObject* child : widget.children()) {
        const auto* childWidget = qobject_cast<const QWidget*>(child);
        if (childWidget == nullptr || childWidget->isHidden()) continue;
        if (const auto* label = qobject_cast<const QLabel*>(childWidget); label && !label->text().isEmpty())
            into.push_back(label->text());
        collectTexts(*childWidget, into);
    }
}

} // namespace

AnsweredQuestionCard::AnsweredQuestionCard(QWidget* parent)
    : QWidget(parent), accent_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    WorkCardText::stack(this, 0);
    frame_ = new WorkCardFrame(this);
    frame_->setBorderOpacity(borderOpacity);
    frame_->contentLayout()->setSpacing(sectionSpacing);
    layout()->addWidget(frame_);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Building once with empty content leaves the title alone on the card and makes `questions_`
    // valid for shownTexts() before the first bind.
    rebuild();
}

AnsweredQuestionCard::~AnsweredQuestionCard() = default;

// Content and accent are kept as copies, since a later palette change rebuilds the card without
// its caller.
void AnsweredQuestionCard::bind(const Content& content, const AppPalette& palette) {
    content_ = content;
    accent_ = palette.accent;
    rebuild();
}

void AnsweredQuestionCard::rebuild() {
    frame_->setTint(accent_);
    // The card is small and read-only: it is made again from its content on every bind.
    delete questions_;
    // Deleting the old widget took its labels along and removed it from the frame's layout. On the
    // first call the pointer is null and the delete does nothing.
    questions_ = new QWidget(frame_);
    auto* layout = WorkCardText::stack(questions_, sectionSpacing);
    // The accent is resolved here once for the icons and dividers. Primary comes from the
    // application's palette, while secondary and tertiary come from this card's own.
    const QColor accent = TextColours::resolved(accent_);
    const QColor primary = TextColours::primary();
    const QColor secondary = TextColours::secondary(*this);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(iconGap);
    auto* titleIcon = new WorkCardText::SymbolLabel(questions_);
    auto* title = new QLabel(qs(AnsweredQuestionContent::title), questions_);
    title->setTextFormat(Qt::PlainText);
    title->setFont(TextStyles::font(TextStyles::points(TextStyle::body), QFont::Medium));
    TextColours::setTextColour(*title, primary);
    // The title's font must be set before this, since the height passed with the symbol comes from
    // its metrics. The answers' check marks below depend on the same order.
    titleIcon->setSymbol("questionmark.bubble", accent, TextStyles::pixels(TextStyle::body),
                         title->fontMetrics().height());
    titleRow->addWidget(titleIcon, 0, Qt::AlignVCenter);
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);

    for (std::size_t i = 0; i < content_.questions.size(); ++i) {
        const auto& question = content_.questions[i];
        // Dividers stand between questions only: three questions get two, and a single one gets
        // none.
        if (i > 0) {
            auto* divider = new QWidget(questions_);
            divider->setFixedHeight(1);
            // A plain QWidget paints no background of its own; filling it with the Window role is
            // what draws the line.
            divider->setAutoFillBackground(true);
            QPalette palette = divider->palette();
            palette.setColor(QPalette::Window, TextColours::withOpacity(accent, dividerOpacity));
            divider->setPalette(palette);
            layout->addWidget(divider);
        }
        auto* block = new QWidget(questions_);
        auto* blockLayout = WorkCardText::stack(block, answerLineSpacing);
        if (question.header) {
            auto* header = new WorkCardText::WrappingLabel(block);
            header->setPlain(QString::fromStdString(*question.header));
            header->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::DemiBold));
            TextColours::setTextColour(*header, secondary);
            blockLayout->addWidget(header);
        }
        auto* text = new WorkCardText::WrappingLabel(block);
        text->setPlain(QString::fromStdString(question.question));
        TextColours::setTextColour(*text, secondary);
        blockLayout->addWidget(text);
        // A question without answers gets an italic note in their place, and the loop below then
        // adds nothing.
        if (question.answers.empty()) {
            auto* none = new QLabel(qs(AnsweredQuestionContent::noAnswerText), block);
            none->setTextFormat(Qt::PlainText);
            QFont italic = none->font();
            italic.setItalic(true);
            none->setFont(italic);
            TextColours::setTextColour(*none, TextColours::tertiary(*this));
            blockLayout->addWidget(none);
        }
        for (const auto& answer : question.answers) {
            auto* row = new QHBoxLayout;
            row->setSpacing(iconGap);
            auto* check = new WorkCardText::SymbolLabel(block);
            auto* lines = new QVBoxLayout;
            lines->setSpacing(2);
            auto* label = new WorkCardText::WrappingLabel(block, true);
            label->setPlain(QString::fromStdString(answer.label));
            label->setFont(TextStyles::font(TextStyles::points(TextStyle::body), QFont::DemiBold));
            TextColours::setTextColour(*label, primary);
            check->setSymbol("checkmark.circle.fill", accent, TextStyles::pixels(TextStyle::body),
                             label->fontMetrics().height());
            lines->addWidget(label);
            if (answer.description) {
                auto* description = new WorkCardText::WrappingLabel(block);
                description->setPlain(QString::fromStdString(*answer.description));
                description->setFont(TextStyles::font(TextStyle::caption));
                TextColours::setTextColour(*description, secondary);
                lines->addWidget(description);
            }
            // Aligned to the top, so the mark stays beside the answer's label when the label wraps
            // or a description follows below it.
            row->addWidget(check, 0, Qt::AlignTop);
            row->addLayout(lines, 1);
            blockLayout->addLayout(row);
        }
        layout->addWidget(block);
    }
    frame_->contentLayout()->addWidget(questions_);
    // Shown now: a layout shows a child added to a shown widget only once the event loop runs,
    // and the transcript list measures the card straight after binding it, which would leave
    // every question out of its height.
    questions_->show();
    updateGeometry();
}

QStringList AnsweredQuestionCard::shownTexts() const {
    QStringList texts;
    collectTexts(*questions_, texts);
    return texts;
}

// The frame holds all of the card's content, so its height for this width, wrapped lines and
// insets included, stands for the card's.
int AnsweredQuestionCard::heightForWidth(int width) const {
    return frame_->heightForWidth(width);
}

void AnsweredQuestionCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    // The application is still handing the change to every widget, these children included;
    // they are made again once it is done.
    if (recolourPending_) return;
    recolourPending_ = true;
    // The card is the call's context, so a card destroyed before the next turn is not rebuilt.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so that a change arriving during the rebuild can queue another one.
            recolourPending_ = false;
            rebuild();
        },
        Qt::QueuedConnection);
}

} // namespace morvane
