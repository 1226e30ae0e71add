/*
 * Supplies the small text and box widgets that cards are put together from: selectable wrapped
 * text, text elided to a number of lines, a pill-shaped chip, a tinted container and two label
 * makers. The wrapped text, the elided text and the box tell their layout that height depends on
 * width and answer heightForWidth() from their content. The elided text keeps no laid-out result:
 * sizing, painting and shownText() each go through layOut(), so they agree for a given width.
 */
#include "HostCards/HostCardPieces.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

QTextCharFormat textFormat(const QFont& font, const QColor& colour) {
    QTextCharFormat f;
    f.setFont(font);
    f.setForeground(colour);
    return f;
}

// ---------------------------------------------------------------------------------------------

WrappingText::WrappingText(const std::vector<TextRun>& runs, QWidget* parent) : QTextEdit(parent) {
    setUp();
    // Runs are inserted one after another at the cursor, each with its own format, so they join
    // into one text without breaks between them.
    QTextCursor cursor(document());
    for (const TextRun& run : runs)
        cursor.insertText(run.text, run.format);
}

WrappingText::WrappingText(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : WrappingText(std::vector<TextRun>{{text, textFormat(font, colour)}}, parent) {}

// Turns the editor into something like a label: no frame, scroll bars, background or margin. The
// widget is meant to be as tall as its text, so anything that takes room around the text would
// throw heightForWidth() off.
void WrappingText::setUp() {
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    // The default margin of 4 on each side would add 8 to every height.
    document()->setDocumentMargin(0);
    setCursorWidth(0); // selectable, never an insertion point
    viewport()->setAutoFillBackground(false);
    setStyleSheet("QTextEdit { background: transparent; }");
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Without this flag a layout would not ask for heightForWidth() and would go by the size
    // hint's height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingText::heightForWidth(int width) const {
    QTextDocument* doc = document();
    // Wraps the shown document itself, not a copy. The width is kept at 1 or more, as a negative
    // text width means no wrapping at all.
    doc->setTextWidth(std::max(1, width));
    // Rounded up, so a text 33.2 high gets 34 and its last line is not cut.
    return int(std::ceil(doc->size().height()));
}

QSize WrappingText::sizeHint() const {
    // A width of 0 or 1 says nothing yet about the final one, so 320 stands in for it.
    const int w = width() > 1 ? width() : 320;
    return {w, heightForWidth(w)};
}

QSize WrappingText::minimumSizeHint() const {
    // The widget may shrink to 16, but the height is the one at its present width. A height for 16
    // pixels would demand a very tall column.
    return {16, heightForWidth(std::max(16, width()))};
}

void WrappingText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // Both hints depend on the present width, so the layout has to ask again once it changes.
    updateGeometry();
}

// ---------------------------------------------------------------------------------------------

struct ElidedText::Laid {
    QString text;
    // Positions count in the elided `text`, not in the full one.
    std::vector<QTextLayout::FormatRange> formats;
    int height = 0;
};

namespace {

// Lays `text` out at `width` with the formats; answers the lines' count and total height.
std::pair<int, int> measure(QTextLayout& layout, int width) {
    layout.beginLayout();
    int lines = 0;
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        // An invalid line means that all the text has been placed.
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // Stacks the line under the earlier ones. paintEvent() draws the layout with these
        // positions.
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    return {lines, int(std::ceil(y))};
}

} // namespace

ElidedText::ElidedText(std::vector<TextRun> runs, int maxLines, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), runs_(std::move(runs)), maxLines_(std::max(1, maxLines)), mode_(mode) {
    // Holds the whole text, so hovering still shows what eliding leaves out.
    setToolTip(fullText());
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedText::setMaxLines(int maxLines) {
    maxLines_ = std::max(1, maxLines);
    // Another limit can change the height as well as the picture, so both the layout and the
    // painting are asked for again.
    updateGeometry();
    update();
}

QString ElidedText::fullText() const {
    QString s;
    for (const auto& r : runs_)
        s += r.text;
    return s;
}

// Finds the longest elided text that fits: `build` makes the text for a number of kept characters,
// `linesOf` lays it out, and a binary search moves between the two. `linesOf` also fills in the
// height, so each result must have passed through it before it is returned.
ElidedText::Laid ElidedText::layOut(int width) const {
    width = std::max(1, width);
    const QString full = fullText();
    const QFont baseFont = runs_.empty() ? font() : runs_.front().format.font();
    auto build = [&](int keep) {
        // The first keep/2 + keep%2 characters, "…", and the last keep/2 (all of it when keep is
        // the whole length); formats follow the characters they came from.
        Laid laid;
        const int n = int(full.size());
        const bool whole = keep >= n;
        const bool right = mode_ == Qt::ElideRight;
        // With 7 of the 12 characters of "abcdefghijkl" kept, the middle form has 4 in front and 3
        // behind, "abcd…jkl", and the right form is "abcdefg…". Modes other than ElideRight elide
        // in the middle.
        const int front = whole ? n : right ? keep : keep - keep / 2;
        const int back = whole || right ? 0 : keep / 2;
        laid.text = whole ? full : full.left(front) + QChar(0x2026) + full.right(back);
        // Line breaks of the text: a space on one line, a real break on several (one character
        // each way, so the formats still line up).
        for (QChar& c : laid.text)
            if (c == u'\n' || c == u'\r') c = maxLines_ == 1 ? QChar(u' ') : QChar(QChar::LineSeparator);
        int start = 0;
        for (const TextRun& run : runs_) {
            const int end = start + int(run.text.size());
            auto add = [&](int from, int to, int offset) {
                // A run that lies wholly outside the part gives an empty or reversed range and is
                // left out.
                if (to > from) laid.formats.push_back({from + offset, to - from, run.format});
            };
            add(std::max(start, 0), std::min(end, front), 0);
            if (!whole) {
                const int backStart = n - back;
                // Moves the range to behind the ellipsis. For 12 characters with 4 in front and 3
                // behind, the back starts at 9 and the offset is 4 + 1 - 9 = -4, so character 9
                // lands at 5.
                add(std::max(start, backStart), end, front + 1 - backStart);
                // The ellipsis takes the format of the run that holds the first dropped character.
                if (start <= front && front < end) laid.formats.push_back({front, 1, run.format});
            }
            start = end;
        }
        return laid;
    };
    auto linesOf = [&](Laid& laid) {
        QTextLayout layout(laid.text, baseFont);
        layout.setFormats(QVector<QTextLayout::FormatRange>(laid.formats.begin(), laid.formats.end()));
        QTextOption option;
        option.setWrapMode(maxLines_ == 1 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        const auto [lines, height] = measure(layout, width);
        laid.height = height;
        // Without wrapping there is one line however long the text, so its width decides. Too wide
        // is reported as 2, which is over the limit of 1.
        if (maxLines_ == 1) return layout.lineAt(0).naturalTextWidth() <= width ? 1 : 2;
        return lines;
    };
    Laid all = build(int(full.size()));
    if (linesOf(all) <= maxLines_) return all;
    int low = 0, high = int(full.size()) - 1;
    // The ellipsis alone, which is what remains if no longer form fits. It is laid out for its
    // height.
    Laid best = build(0);
    linesOf(best);
    // Relies on a longer text needing at least as much room. If 7 of 12 characters fit, the search
    // tries 5, 8, 6 and 7, then stops with low at 8 and high at 7. The full length is not tried
    // again.
    while (low <= high) {
        const int mid = (low + high) / 2;
        Laid candidate = build(mid);
        if (linesOf(candidate) <= maxLines_) {
            best = std::move(candidate);
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return best;
}

QString ElidedText::shownText() const {
    return layOut(width()).text;
}

int ElidedText::heightForWidth(int width) const {
    return layOut(width).height;
}

QSize ElidedText::sizeHint() const {
    const int w = width() > 1 ? width() : 320;
    return {w, heightForWidth(w)};
}

QSize ElidedText::minimumSizeHint() const {
    return {24, heightForWidth(std::max(24, width()))};
}

void ElidedText::paintEvent(QPaintEvent*) {
    const Laid laid = layOut(width());
    // Font, formats and wrapping must be those used in layOut(), or the lines would break
    // elsewhere than measured and might not fit the height.
    QTextLayout layout(laid.text, runs_.empty() ? font() : runs_.front().format.font());
    layout.setFormats(QVector<QTextLayout::FormatRange>(laid.formats.begin(), laid.formats.end()));
    QTextOption option;
    option.setWrapMode(maxLines_ == 1 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Called for the lines it places; a QTextLayout has none to draw until then. The count and
    // height are not needed here.
    measure(layout, std::max(1, width()));
    QPainter painter(this);
    layout.draw(&painter, QPointF(0, 0));
}

// ---------------------------------------------------------------------------------------------

Chip::Chip(const QString& text, const QColor& colour, bool filled, QWidget* parent)
    : QWidget(parent), text_(text), colour_(colour), filled_(filled),
      font_(TextStyles::monospaced(TextStyles::points(TextStyle::caption), QFont::Medium)) {
    setObjectName("chip");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Chip::sizeHint() const {
    const QFontMetrics metrics(font_);
    // Leaves 7 on each side and 2 above and below: a text 40 by 16 makes a chip of 54 by 20.
    return {metrics.horizontalAdvance(text_) + 14, metrics.height() + 4};
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so the outline is not cut at the widget's edge. A chip 20 high
    // has a shape 19 high and a radius of 9.5, which makes the ends round.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = shape.height() / 2;
    if (filled_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(TextColours::withOpacity(colour_, 0.16));
    } else {
        painter.setPen(QPen(TextColours::withOpacity(colour_, 0.40), 0.75));
        painter.setBrush(Qt::NoBrush);
    }
    painter.drawRoundedRect(shape, radius, radius);
    // Set again for the text, since the pen so far is either none or the fainter outline.
    painter.setPen(colour_);
    painter.setFont(font_);
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

// ---------------------------------------------------------------------------------------------

TintedBox::TintedBox(const QColor& colour, double fillOpacity, double borderOpacity, double radius, int inset,
                     QWidget* parent)
    : QWidget(parent), colour_(colour), fill_(fillOpacity), border_(borderOpacity), radius_(radius) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(inset, inset, inset, inset);
    content_->setSpacing(4);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int TintedBox::heightForWidth(int width) const {
    // The size policy promises a height for every width, so content that does not depend on the
    // width needs an answer too: its hint's height.
    return content_->hasHeightForWidth() ? content_->totalHeightForWidth(width)
                                         : content_->totalSizeHint().height();
}

void TintedBox::paintEvent(QPaintEvent*) {
    paintTintedCard(*this, colour_, fill_, border_, radius_);
}

// ---------------------------------------------------------------------------------------------

QLabel* symbolLabel(std::string_view symbol, const QColor& colour, int columnWidth, int size,
                    QWidget* parent) {
    auto* label = new QLabel(parent);
    // The length is passed because a string_view need not end in a null character.
    label->setObjectName(QString::fromUtf8(symbol.data(), qsizetype(symbol.size())));
    label->setPixmap(SymbolIcons::tinted(symbol, size, colour, label->devicePixelRatioF()));
    // A fixed column, whatever the symbol's size, keeps the texts beside several symbols in line.
    label->setFixedWidth(columnWidth);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Text that looks like markup is shown as it is; by default QLabel would guess and might draw
    // it as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    return label;
}

} // namespace morvane
