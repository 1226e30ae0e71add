/*
 * Supplies the labels and height calculations the transcript rows share. Heights come about in two
 * ways that must agree: `measuredHeight` asks a built widget's layout, while
 * `SymbolTextLayout::heightForWidth` works from text, font and width alone through
 * `clampedTextHeight` and `plainTextHeight`. A change to how `ClampedLabel` limits its lines
 * therefore needs the same change in `clampedTextHeight`.
 */
#include "TranscriptRows/RowPieces.h"

#include <QFontMetrics>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTextOption>
#include <QTransform>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

// The length is passed along because a string view need not end in a null character.
QString rowText(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

SymbolLabel::SymbolLabel(int columnWidth, int iconSize, QWidget* parent)
    : QLabel(parent), iconSize_(iconSize) {
    setFixedWidth(columnWidth);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolLabel::setSymbol(std::string_view symbol, const QColor& colour) {
    const QString name = rowText(symbol);
    // Rebinding a row with the same symbol and colour skips drawing the image again.
    if (name == symbol_ && colour == colour_) return;
    symbol_ = name;
    colour_ = colour;
    redraw();
}

void SymbolLabel::setRotation(int degrees) {
    if (degrees == rotation_) return;
    rotation_ = degrees;
    redraw();
}

void SymbolLabel::redraw() {
    const qreal ratio = devicePixelRatioF();
    QPixmap tinted = SymbolIcons::tinted(symbol_.toStdString(), iconSize_, colour_, ratio);
    // The turn is applied to a freshly tinted image, so angles do not add up: 90 followed by 180
    // shows 180.
    if (rotation_ != 0) tinted = tinted.transformed(QTransform().rotate(rotation_), Qt::SmoothTransformation);
    setPixmap(tinted);
    // Turning can enlarge the image: a 12-pixel square at 45 degrees spans about 17. The fixed
    // height stays at 12 + 2 = 14, so the row does not move.
    setFixedHeight(heightFor(iconSize_));
}

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void ClampedLabel::setMaxLines(int maxLines) {
    maxLines_ = maxLines;
    updateGeometry();
}

// The limit covers the text lines, and the margins come on top: 3 lines of 16 pixels with margins
// of 4 and 4 allow 56.
int ClampedLabel::clamp(int height) const {
    if (maxLines_ <= 0) return height;
    const int margins = contentsMargins().top() + contentsMargins().bottom();
    return std::min(height, QFontMetrics(font()).lineSpacing() * maxLines_ + margins);
}

int ClampedLabel::heightForWidth(int width) const {
    return clamp(QLabel::heightForWidth(width));
}

// A wrapped label asks for the width of its longest line, so that beside a spacer it takes
// what it needs and wraps only when the row is narrower.
QSize ClampedLabel::sizeHint() const {
    QSize s = QLabel::sizeHint();
    if (wordWrap()) {
        const QFontMetrics metrics(font());
        int widest = 0;
        for (const QString& line : text().split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        const QMargins m = contentsMargins();
        // The 2 extra pixels give the longest line some slack before it wraps, so 120 pixels of
        // text ask for 122. The cap of 4000 bounds the hint for very long lines.
        const int width = std::min(widest + m.left() + m.right() + 2, 4000);
        s = QSize(width, heightForWidth(width));
    }
    s.setHeight(clamp(s.height()));
    return s;
}

QSize ClampedLabel::minimumSizeHint() const {
    QSize s = QLabel::minimumSizeHint();
    s.setHeight(clamp(s.height()));
    return s;
}

namespace {

// One block's height: the sum of its lines', each rounded up to a whole pixel as a document
// lays out a line.
int blockHeight(const QString& block, const QFont& font, int width) {
    QTextLayout layout(block, font);
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    // A negative width means no wrapping, so the block stays on one line and no line width is set
    // below.
    option.setWrapMode(width >= 0 ? QTextOption::WordWrap : QTextOption::ManualWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        if (width >= 0) line.setLineWidth(width);
        // Rounding per line matters: three lines of 15.2 pixels count 16 each, 48 in all, where
        // rounding the sum would give 46.
        height += int(std::ceil(line.ascent() + line.descent() + line.leading()));
    }
    layout.endLayout();
    return height;
}

bool isBlockBreak(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator;
}

} // namespace

int plainTextHeight(const QString& text, const QFont& font, int width) {
    // A label's plain text becomes a document of one block per line break ("\r\n" is one).
    int height = 0;
    qsizetype start = 0;
    // Runs one step past the last character so that the final block is counted too. Empty text is
    // thus one block, and "a\n" is two, the second empty; an empty block still has the height of a
    // line.
    for (qsizetype i = 0;; ++i) {
        if (i < text.size() && !isBlockBreak(text[i])) continue;
        height += blockHeight(text.mid(start, i - start), font, width);
        if (i >= text.size()) break;
        // Skips the second half of a pair: "a\r\nb" gives the blocks "a" and "b" with no empty one
        // between.
        if (text[i] == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
        start = i + 1;
    }
    return height;
}

int clampedTextHeight(const QString& text, const QFont& font, int width, int maxLines) {
    const int height = plainTextHeight(text, font, width);
    if (maxLines <= 0) return height;
    return std::min(height, QFontMetrics(font).lineSpacing() * maxLines);
}

// With the default spec and a width of 300, the text gets 300 - 16 - 6 = 278 pixels. The result is
// never less than the icon's 14 plus the margins, 16 here.
int SymbolTextLayout::heightForWidth(const QString& text, const QFont& font, int width) const {
    // The text takes what the column, the spacing and the margins leave.
    const int textWidth =
        wrap ? std::max(0, width - margins.left() - margins.right() - column - spacing) : -1;
    const int textHeight = clampedTextHeight(text, font, textWidth, maxLines);
    return std::max(SymbolLabel::heightFor(iconSize), textHeight) + margins.top() + margins.bottom();
}

SkeletonBar::SkeletonBar(QWidget* parent) : QWidget(parent) {
    // These are the class's own constants, which hide `QWidget::width()` and `height()`.
    setFixedSize(width, height);
}

void SkeletonBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = TextColours::tertiary(*this);
    // Scales the colour's own alpha, so 0.5 becomes 0.225.
    fill.setAlphaF(static_cast<float>(fill.alphaF() * 0.45));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
}

// Asks the layout and not the widget's `heightForWidth`, since the rows implement that by calling
// this function and it would recurse without end.
int measuredHeight(const QWidget& widget, int width) {
    if (const QLayout* layout = widget.layout(); layout && layout->hasHeightForWidth())
        return layout->totalHeightForWidth(width);
    if (const QLayout* layout = widget.layout()) return layout->totalSizeHint().height();
    return widget.sizeHint().height();
}

} // namespace morvane
