/*
 * Paints a capsule with an optional symbol and a caption, measuring and drawing with the same
 * font, padding and icon size so that the size asked for fits what paintEvent lays out from the
 * left. An iconSide of 0 stands for no symbol in both places, dropping the gap as well.
 */
#include "Widgets/StatusChip.h"

#include <QFontMetrics>
#include <QPainter>

#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {
constexpr int statusChipIconGap = 4;
constexpr double statusChipFillOpacity = 0.12;
} // namespace

StatusChip::StatusChip(const QString& text, std::string_view symbol, const QColor& tint, QWidget* parent)
    : QWidget(parent), text_(text), symbol_(symbol), tint_(tint), textColour_(tint),
      font_(TextStyles::font(TextStyle::caption)) {
    setObjectName(QStringLiteral("statusChip"));
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusChip::setPadding(int horizontal, int vertical) {
    horizontal_ = horizontal;
    vertical_ = vertical;
    updateGeometry();
    update();
}

// Only the caption changes; the symbol and the capsule keep the tint. The size does not depend on
// colour, so a repaint is enough.
void StatusChip::setTextColour(const QColor& colour) {
    textColour_ = colour;
    update();
}

int StatusChip::iconSide() const {
    return symbol_.empty() ? 0 : QFontMetrics(font_).height();
}

QSize StatusChip::sizeHint() const {
    const QFontMetrics metrics(font_);
    const int icon = iconSide();
    // With a caption 50 wide, a font 15 high and the default padding, the chip is 50 + 15 + 4 + 16
    // = 85 wide and 23 high.
    const int width = metrics.horizontalAdvance(text_) + (icon ? icon + statusChipIconGap : 0);
    return {width + 2 * horizontal_, metrics.height() + 2 * vertical_};
}

void StatusChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape(rect());
    const qreal radius = shape.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(TextColours::withOpacity(tint_, statusChipFillOpacity));
    painter.drawRoundedRect(shape, radius, radius);

    int x = horizontal_;
    if (const int icon = iconSide()) {
        const QPixmap pixmap = SymbolIcons::tinted(symbol_, icon, tint_, devicePixelRatioF());
        painter.drawPixmap(QPoint(x, (height() - icon) / 2), pixmap);
        x += icon + statusChipIconGap;
    }
    painter.setPen(textColour_);
    painter.setFont(font_);
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text_);
}

} // namespace morvane
