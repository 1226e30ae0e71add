/*
 * Shows a file lock as a small symbol beside a single line of text that is cut in the middle when
 * too long. `bind` takes both from `LockLineStyle` and may be called again for another lock.
 */
#include "TranscriptRows/LockLineRow.h"

#include <QHBoxLayout>

#include "MorvaneAppRules/LockLines.h"
#include "TranscriptRows/RowPieces.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

LockLineRow::LockLineRow(QWidget* parent)
    : QWidget(parent), icon_(new SymbolLabel(15, 10, this)),
      text_(new ElidedLineLabel(Qt::ElideMiddle, this, true)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(icon_);
    // The stretch gives the text all the width the symbol leaves, which decides where it is cut.
    row->addWidget(text_, 1);
    text_->setFont(TextStyles::font(TextStyle::caption));
}

void LockLineRow::bind(const NoteLock& lock) {
    icon_->setSymbol(LockLineStyle::symbol(lock.state), TextColours::tertiary(*this));
    text_->setColour(TextColours::secondary(*this));
    text_->setText(rowText(LockLineStyle::text(lock)));
}

int LockLineRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

} // namespace morvane
