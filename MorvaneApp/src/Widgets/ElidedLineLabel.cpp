#include "Widgets/ElidedLineLabel.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace morvane {

namespace {
constexpr qsizetype longText = 80;
// A label of a huge text must not ask its row for more than a screen.
constexpr int widestHint = 2000;
} // namespace

ElidedLineLabel::ElidedLineLabel(Qt::TextElideMode mode, QWidget* parent, bool tipsLongText)
    : QWidget(parent), mode_(mode), tipsLongText_(tipsLongText) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLineLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    shapedWidth_ = -1;
    if (tipsLongText_) setToolTip(text_.size() > longText ? text_ : QString());
    updateGeometry();
    update();
}

void ElidedLineLabel::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

QString ElidedLineLabel::shownText() const {
    QString line = text_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return fontMetrics().elidedText(line, mode_, width());
}

QSize ElidedLineLabel::sizeHint() const {
    // The exact advance rounded up: the rounded-down whole pixels would elide the text at its own
    // hint.
    const int advance = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_)));
    return {std::min(advance, widestHint), fontMetrics().height()};
}

QSize ElidedLineLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

void ElidedLineLabel::paintEvent(QPaintEvent*) {
    if (shapedWidth_ != width() || shapedFont_ != font()) {
        shaped_.setText(shownText());
        shaped_.setTextFormat(Qt::PlainText);
        shaped_.prepare(QTransform(), font());
        shapedWidth_ = width();
        shapedFont_ = font();
    }
    QPainter painter(this);
    painter.setPen(colour_.isValid() ? colour_ : palette().color(QPalette::WindowText));
    // Centred in the label's height as a line of text aligned to its middle would be.
    painter.drawStaticText(QPointF(0, (height() - shaped_.size().height()) / 2), shaped_);
}

} // namespace morvane
