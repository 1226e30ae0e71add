/*
 * Lays a card's content out inside fixed insets and paints a rounded, tinted shape behind it. The
 * frame keeps the unresolved theme colour and resolves it on each paint, so a change of appearance
 * needs a repaint and no new tint. The painting itself is a free function that other widgets can
 * call with their own colour and opacities.
 */
#include "Widgets/WorkCardFrame.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {
constexpr int horizontalInset = 12;
constexpr int verticalInset = 10;
constexpr double frameCornerRadius = 8;
} // namespace

WorkCardFrame::WorkCardFrame(QWidget* parent)
    : QWidget(parent), tint_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
    content_->setSpacing(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

WorkCardFrame::~WorkCardFrame() = default;

void WorkCardFrame::setTint(const ThemeColour& tint) {
    // Binding the same tint again costs no repaint.
    if (tint == tint_) return;
    tint_ = tint;
    update();
}

void WorkCardFrame::setBorderOpacity(double opacity) {
    borderOpacity_ = opacity;
    update();
}

bool WorkCardFrame::hasHeightForWidth() const {
    return content_->hasHeightForWidth();
}

// Both totals include the insets above and below, so callers add nothing to them.
int WorkCardFrame::heightForWidth(int width) const {
    return content_->hasHeightForWidth() ? content_->totalHeightForWidth(width)
                                         : content_->totalSizeHint().height();
}

void WorkCardFrame::paintEvent(QPaintEvent*) {
    paintTintedCard(*this, TextColours::resolved(tint_), fillOpacity, borderOpacity_, frameCornerRadius);
}

void paintTintedCard(QWidget& widget, const QColor& colour, double fillOpacity, double borderOpacity,
                     double frameCornerRadius) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in from the edge, so the border's whole width falls inside the widget.
    const QRectF shape = QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, frameCornerRadius, frameCornerRadius);
    // The fill goes first and ends at the middle of the border's line, so the border's inner half
    // lies over it. Both opacities scale the alpha `colour` already has.
    painter.fillPath(path, TextColours::withOpacity(colour, fillOpacity));
    painter.setPen(QPen(TextColours::withOpacity(colour, borderOpacity), 1));
    painter.drawPath(path);
}

} // namespace morvane
