/*
 * Shows an icon and a wrapping line of text under shortened output, and takes up no text or height
 * while hidden, which it is from construction until bind() gets a positive count.
 */
#include "TranscriptRows/TruncatedOutputNote.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "TranscriptRows/RowPieces.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

TruncatedOutputNote::TruncatedOutputNote(QWidget* parent)
    : QWidget(parent), icon_(new SymbolLabel(12, 10, this)), text_(new ClampedLabel(0, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    text_->setFont(TextStyles::font(TextStyle::caption2));
    hide();
}

void TruncatedOutputNote::bind(std::int64_t elided) {
    if (elided <= 0) {
        hide();
        return;
    }
    // The cap is grouped by the user's locale, so 10000 would read 10,000 in an English one.
    const QString grouped = QLocale().toString(static_cast<qlonglong>(TranscriptDisplay::outputCap));
    text_->setText(rowText(TranscriptDisplay::truncatedOutputNoteText(grouped.toStdString(), elided)));
    QPalette p = text_->palette();
    p.setColor(QPalette::WindowText, TextColours::tertiary(*this));
    text_->setPalette(p);
    icon_->setSymbol("ellipsis.circle", TextColours::tertiary(*this));
    show();
}

// isHidden() tells only whether the note itself was hidden, so the text can be read before any
// parent is on screen.
QString TruncatedOutputNote::text() const {
    return isHidden() ? QString() : text_->text();
}

int TruncatedOutputNote::heightForWidth(int width) const {
    return isHidden() ? 0 : measuredHeight(*this, width);
}

} // namespace morvane
