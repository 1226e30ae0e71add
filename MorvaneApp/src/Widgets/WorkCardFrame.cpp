#include "Widgets/WorkCardFrame.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Theme/ThemeQt.h"

namespace morvane {

namespace {
constexpr int horizontalInset = 12;
constexpr int verticalInset = 10;
constexpr double cornerRadius = 8;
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

int WorkCardFrame::heightForWidth(int width) const {
    return content_->hasHeightForWidth() ? content_->totalHeightForWidth(width)
                                         : content_->totalSizeHint().height();
}

void WorkCardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = qColor(tint_.resolved(isDarkAppearance()));
    // The border is drawn inside the shape: half a pixel in from the edge.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, cornerRadius, cornerRadius);
    QColor fill = colour;
    fill.setAlphaF(float(fillOpacity * colour.alphaF()));
    painter.fillPath(path, fill);
    QColor border = colour;
    border.setAlphaF(float(borderOpacity_ * colour.alphaF()));
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

} // namespace morvane
