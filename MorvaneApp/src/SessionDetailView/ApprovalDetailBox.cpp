/*
 * Shows a read-only text whose widget height follows the wrapped text. The constructor sets the
 * text up once; layouts then ask heightForWidth() or sizeHint(), both of which go through
 * measure() and the cap given at construction. After a resize the box measures again and asks for
 * a new layout if the height differs. A single cached width and height serve all these calls.
 */
#include "SessionDetailView/ApprovalDetailBox.h"

#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>

#include "MorvaneAppRules/ApprovalBarRules.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

ApprovalDetailBox::ApprovalDetailBox(const QString& text, const AppPalette& palette, double maxHeight,
                                     QWidget* parent)
    : QWidget(parent), attention_(palette.attention), maxHeight_(maxHeight) {
    setObjectName("approvalDetailBox");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    text_ = new QTextEdit(this);
    text_->setObjectName("detailText");
    text_->setReadOnly(true);
    text_->setAcceptRichText(false);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setCursorWidth(0);
    text_->viewport()->setAutoFillBackground(false);
    text_->setStyleSheet("QTextEdit { background: transparent; }");
    text_->document()->setDocumentMargin(padding);
    text_->document()->setDefaultFont(TextStyles::monospaced(TextStyles::points(TextStyle::callout)));
    text_->setPlainText(text);
    TextColours::followTextColour(*text_, TextColours::Step::primary);
    // The box decides the height from the measured text; a scroll area's own minimum would
    // make a one-line detail three lines tall.
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    text_->setMinimumSize(0, 0);
    layout->addWidget(text_);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The cache is keyed by width alone, so it relies on text and font staying as the constructor set
// them. It starts at width -1, so the first real width is measured.
double ApprovalDetailBox::measure(int width) const {
    if (width == measuredWidth_) return measuredHeight_;
    // A separate copy keeps the shown document's layout at the view's own width.
    QTextDocument probe;
    probe.setDocumentMargin(padding);
    probe.setDefaultFont(text_->document()->defaultFont());
    probe.setDefaultTextOption(text_->document()->defaultTextOption());
    probe.setPlainText(text_->toPlainText());
    // QTextDocument takes a negative width as "do not wrap", hence the floor of 1.
    probe.setTextWidth(std::max(1, width));
    measuredWidth_ = width;
    measuredHeight_ = std::ceil(probe.size().height());
    return measuredHeight_;
}

int ApprovalDetailBox::heightForWidth(int width) const {
    const std::optional<double> height = ApprovalBarRules::detailBoxHeight(measure(width), maxHeight_);
    // Rounded up so that a fractional height never cuts the last line; no height at all counts as
    // 0.
    return int(std::ceil(height.value_or(0)));
}

QSize ApprovalDetailBox::sizeHint() const {
    // Before the first layout there is no useful width, so 480 stands in.
    const int w = width() > 1 ? width() : 480;
    return {w, heightForWidth(w)};
}

void ApprovalDetailBox::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const double measured = measure(width());
    // Asking for a new layout only on a changed height keeps a resize from setting off further
    // ones.
    if (measured != contentHeight_) {
        contentHeight_ = measured;
        updateGeometry();
    }
}

void ApprovalDetailBox::paintEvent(QPaintEvent*) {
    paintTintedCard(*this, TextColours::resolved(attention_), fillOpacity, borderOpacity, cornerRadius);
}

} // namespace morvane
