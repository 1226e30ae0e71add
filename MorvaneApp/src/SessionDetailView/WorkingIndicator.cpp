/*
 * Lays a spinner, a text label and an animated ellipsis in one row and keeps their words, font and
 * colour in step. setText() has the shared rule split the progress text: the label takes the part
 * to show, the ellipsis appears when the rule asks for moving dots, and the full text stays as the
 * accessible name. changeEvent() derives the font and colour again when the palette or a font
 * changes.
 */
#include "SessionDetailView/WorkingIndicator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "MorvaneAppRules/TranscriptScrollRules.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {
constexpr int spinnerDiameter = 14;
}

WorkingIndicator::WorkingIndicator(QWidget* parent, AnimatedEllipsis::WallClock clock)
    : QWidget(parent),
      // No colour of its own: the window text's softened, as secondary text is.
      spinner_(new BusySpinner(spinnerDiameter, {}, this)), label_(new QLabel(this)),
      ellipsis_(new AnimatedEllipsis(this, std::move(clock))) {
    setObjectName(QStringLiteral("WorkingIndicator"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);

    // A row of their own without spacing puts the dots right after the last letter, while the
    // outer row keeps its 8 pixels after the spinner.
    auto* words = new QHBoxLayout;
    words->setContentsMargins(0, 0, 0, 0);
    words->setSpacing(0);
    // The progress text may hold a tool's name as the agent gave it.
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(TextStyles::font(TextStyle::callout));
    ellipsis_->setFont(label_->font());
    words->addWidget(label_, 0, Qt::AlignVCenter);
    words->addWidget(ellipsis_, 0, Qt::AlignVCenter);
    row->addLayout(words);
    row->addStretch(1);
    applyColours();
    ellipsis_->hide();
}

void WorkingIndicator::setText(const std::string& text) {
    // A repeated text changes nothing. The label is tested too, since text_ starts out empty and a
    // first call with an empty text must still get through.
    if (text == text_ && !label_->text().isEmpty()) return;
    text_ = text;
    const TranscriptScroll::WorkingLineText line = TranscriptScroll::workingLineText(text);
    label_->setText(QString::fromStdString(line.shown));
    label_->setAccessibleName(QString::fromStdString(text));
    ellipsis_->setVisible(line.animatedDots);
}

void WorkingIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyColours();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
        label_->setFont(TextStyles::font(TextStyle::callout));
        ellipsis_->setFont(label_->font());
    }
}

// Sets colours on the two children only, so the palette change this method answers is not raised
// again on this widget.
void WorkingIndicator::applyColours() {
    const QColor colour = TextColours::secondary(*this);
    TextColours::setTextColour(*label_, colour);
    QPalette dots = ellipsis_->palette();
    dots.setColor(QPalette::WindowText, colour);
    ellipsis_->setPalette(dots);
}

} // namespace morvane
