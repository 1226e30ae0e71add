/*
 * Places a symbol beside a label that either wraps or is elided in the middle. The choice is made
 * once, in the constructor, and bind() and labelText() rely on it to cast the label back to its
 * real class.
 */
#include "WorkCards/StepRow.h"

#include <QHBoxLayout>

#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {
constexpr int stepIconGap = 9;
}

StepRow::StepRow(bool wraps, QWidget* parent) : QWidget(parent), wraps_(wraps) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(stepIconGap);
    icon_ = new WorkCardText::SymbolLabel(this);
    // wraps_ records which class is created here. The two must agree for the row's whole life, or
    // the casts in bind() and labelText() would be undefined behaviour.
    if (wraps)
        label_ = new WorkCardText::WrappingLabel(this, true);
    else
        label_ = new ElidedLineLabel(Qt::ElideMiddle, this);
    // Top alignment keeps the icon at the first line when the label wraps.
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addWidget(label_, 1);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
}

void StepRow::bind(std::string_view symbol, const QString& label, const QFont& font, const QColor& iconColour,
                   const QColor& textColour, int iconPixels) {
    label_->setFont(font);
    TextColours::setTextColour(*label_, textColour);
    if (wraps_)
        static_cast<WorkCardText::WrappingLabel*>(label_)->setPlain(label);
    else
        static_cast<ElidedLineLabel*>(label_)->setText(label);
    // The icon is given the height of one line in the label's font, so that it sits level with the
    // first line.
    icon_->setSymbol(symbol, iconColour, iconPixels, QFontMetrics(font).height());
    updateGeometry();
}

QString StepRow::labelText() const {
    if (wraps_) return static_cast<WorkCardText::WrappingLabel*>(label_)->text();
    return static_cast<ElidedLineLabel*>(label_)->text();
}

int StepRow::heightForWidth(int width) const {
    // A one-line row has no height of its own to ask for at a width.
    return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                         : layout()->totalSizeHint().height();
}

} // namespace morvane
