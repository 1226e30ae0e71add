/*
 * Turns an inline markdown source, or a text with ready formats, into a piece of text, format
 * ranges and links, and draws it within a line limit. The setters for text, font and limit refit
 * that piece and drop the laid-out result; painting, heights, hit tests and tooltips then go
 * through laidOut, which keeps the result for one width. When the text needs more lines than
 * allowed, a binary search finds the longest cut that fits. Mouse handling works on the cut text,
 * so positions match what is on screen.
 */
#include "Markdown/InlineMarkdownLabel.h"

#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <utility>

#include "Theme/ThemeQt.h"
#include "Widgets/TextStyles.h"
#include "Widgets/UrlOpener.h"

namespace morvane {

namespace {

// One UTF-16 unit, which cut counts on when it moves the tail by one extra place.
const QChar ellipsis(0x2026);

// A text as drawn: the whole one, or one cut with "…", its formats and links moved with it.
struct Variant {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    std::vector<MarkdownLink> links;
};

// Keeps `headLength` characters from the start and `tailLength` from the end, "…" between
// them (or at the end when nothing of the end is kept).
Variant cut(const MarkdownPiece& piece, int headLength, int tailLength) {
    const QString& text = piece.text;
    const int size = int(text.size());
    // A character outside the basic plane is never split.
    if (headLength > 0 && headLength < size && text[headLength - 1].isHighSurrogate()) --headLength;
    int tailStart = size - tailLength;
    if (tailStart > 0 && tailStart < size && text[tailStart].isLowSurrogate()) ++tailStart;
    QString head = text.left(headLength);
    // The cut is marked right after the last word kept.
    while (!head.isEmpty() && head.back().isSpace())
        head.chop(1);
    headLength = int(head.size());
    Variant variant;
    variant.text = head + ellipsis + text.mid(tailStart);
    // Moves a place in the kept tail to its place after the mark. "hello world" with 6 kept in
    // front and 3 behind has its tail from 8 and its head chopped to 5, which gives "hello…rld"
    // and a shift of -2: the "r" goes from 8 to 6.
    const int shift = headLength + 1 - tailStart;
    // A range that straddles the cut comes out twice, in the head and in the tail, and the mark
    // itself stays unstyled. In the same example, a range from 3 to 10 becomes 3 to 5 and 6 to 8.
    const auto place = [&](int start, int length, auto&& keep) {
        const int headEnd = std::min(start + length, headLength);
        if (headEnd > start) keep(start, headEnd - start);
        const int tailFrom = std::max(start, tailStart);
        const int tailEnd = start + length;
        if (tailEnd > tailFrom) keep(tailFrom + shift, tailEnd - tailFrom);
    };
    for (const auto& range : piece.formats)
        place(range.start, range.length, [&](int start, int length) {
            variant.formats.append({start, length, range.format});
        });
    for (const auto& link : piece.links)
        place(link.start, link.length, [&](int start, int length) {
            variant.links.push_back({start, length, link.url});
        });
    return variant;
}

std::unique_ptr<QTextLayout> layOut(const Variant& variant, const QFont& font, qreal width, int maxLines,
                                    int& lines, bool& more, qreal& height) {
    auto layout = std::make_unique<QTextLayout>(variant.text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setFormats(variant.formats);
    layout->beginLayout();
    lines = 0;
    more = false;
    height = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        // The limit is tested after another line was asked for, so a text that ends exactly on the
        // last line allowed doesn't count as too long.
        if (maxLines > 0 && lines == maxLines) {
            more = true;
            break;
        }
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        ++lines;
    }
    layout->endLayout();
    // Never less than one line of the plain font, also for an empty text.
    height = std::max(height, QFontMetricsF(font).height());
    return layout;
}

} // namespace

// One result of the layout, good for a single width. The type is complete only in this file, so
// the constructor and destructor must stay here, where the pointer to it can be destroyed.
struct InlineMarkdownLabel::Laid {
    int width = -1;
    Variant shown;
    std::unique_ptr<QTextLayout> layout;
    bool truncated = false;
    qreal height = 0;
};

InlineMarkdownLabel::InlineMarkdownLabel(QWidget* parent)
    : QWidget(parent), font_(TextStyles::font(TextStyle::body)),
      colour_(qColor(AppTheme::primaryText().resolved(isDarkAppearance()))) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Moves must arrive with no button held for the cursor to change over a link.
    setMouseTracking(true);
}

InlineMarkdownLabel::~InlineMarkdownLabel() = default;

void InlineMarkdownLabel::setMarkdown(std::string_view source) {
    source_ = std::string(source);
    fromMarkdown_ = true;
    restyle();
}

void InlineMarkdownLabel::setStyledText(const QString& text, QList<QTextLayout::FormatRange> formats) {
    source_.clear();
    // Keeps restyle from replacing this text with one made from a source; a new font or palette
    // then just lays it out again.
    fromMarkdown_ = false;
    piece_ = {};
    piece_.text = text;
    piece_.formats = std::move(formats);
    changed();
}

void InlineMarkdownLabel::setTextFont(const QFont& font) {
    font_ = font;
    restyle();
}

void InlineMarkdownLabel::setColour(const QColor& colour) {
    // The colour is just the painter's pen, so the layout stays valid and a repaint is enough.
    // Runs with a foreground of their own, such as links, keep it.
    colour_ = colour;
    update();
}

void InlineMarkdownLabel::setMaxLines(int lines, Elision elision) {
    maxLines_ = lines;
    elision_ = elision;
    changed();
}

void InlineMarkdownLabel::restyle() {
    if (fromMarkdown_) {
        // Only the colours and the monospaced face matter here: runs keep the line's own size.
        const qreal size = font_.pixelSize() > 0 ? font_.pixelSize() : font_.pointSizeF();
        // `size` falls back to points when the font has no pixel size, and the floor of 1 keeps it
        // positive.
        const MarkdownStyle style = MarkdownStyle::of(*this, std::max<qreal>(1, size));
        piece_ = inlineMarkdownPiece(*markdown::inlineMarkdown(source_), style);
    }
    changed();
}

// Goes with a change of piece, font or line limit. The kept layout is matched by width alone, so
// it has to be dropped here or the old text would still be measured and drawn.
void InlineMarkdownLabel::changed() {
    fitToLines(piece_, maxLines_);
    laid_.reset();
    updateGeometry();
    update();
}

namespace {

// The text as shown at `width`: whole, or cut to the most characters that fit the lines.
std::unique_ptr<QTextLayout> laidOutPiece(const MarkdownPiece& piece, const QFont& font, int width,
                                          int maxLines, InlineMarkdownLabel::Elision elision, Variant& shown,
                                          bool& truncated, qreal& height) {
    const qreal lineWidth = std::max(1, width);
    int lines = 0;
    bool more = false;
    shown = {piece.text, piece.formats, piece.links};
    truncated = false;
    auto layout = layOut(shown, font, lineWidth, maxLines, lines, more, height);
    if (more) {
        truncated = true;
        // The most characters that still fit in the lines allowed once cut.
        const int size = int(piece.text.size());
        // At least one character has to go once the text is cut. A length of 0 stands for the mark
        // alone and is never tried, as nothing shorter exists.
        int low = 0, high = size - 1;
        // In the middle the front gets the odd character: 7 kept are 4 in front and 3 behind.
        const auto variantOf = [&](int kept) {
            return elision == InlineMarkdownLabel::Elision::middle ? cut(piece, (kept + 1) / 2, kept / 2)
                                                                   : cut(piece, kept, 0);
        };
        while (low < high) {
            // Rounded up so that the search ends: with low 3 and high 4 it tries 4, whereas trying
            // 3 could leave low where it was for good.
            const int middle = (low + high + 1) / 2;
            qreal tried = 0;
            layOut(variantOf(middle), font, lineWidth, maxLines, lines, more, tried);
            if (more)
                high = middle - 1;
            else
                low = middle;
        }
        shown = variantOf(low);
        layout = layOut(shown, font, lineWidth, maxLines, lines, more, height);
    }
    return layout;
}

} // namespace

// Another width replaces the kept result, as when sizeHint asks at its own width. A reference or
// link pointer from an earlier call must therefore not be held across a call with a different
// width or across a setter.
const InlineMarkdownLabel::Laid& InlineMarkdownLabel::laidOut(int width) const {
    if (laid_ && laid_->width == width) return *laid_;
    auto laid = std::make_unique<Laid>();
    laid->width = width;
    laid->layout =
        laidOutPiece(piece_, font_, width, maxLines_, elision_, laid->shown, laid->truncated, laid->height);
    laid_ = std::move(laid);
    return *laid_;
}

MarkdownPiece InlineMarkdownLabel::markdownPiece(std::string_view source, const QFont& font, bool dark) {
    // Only the colours and the monospaced face matter here: runs keep the line's own size.
    const qreal size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
    return inlineMarkdownPiece(*markdown::inlineMarkdown(source),
                               MarkdownStyle::make(dark, std::max<qreal>(1, size)));
}

// Swaps characters one for one, so the positions of formats and links stay right. The line
// separator is what makes QTextLayout break a line.
void InlineMarkdownLabel::fitToLines(MarkdownPiece& piece, int maxLines) {
    // A one-line label draws the text's own line breaks as spaces.
    if (maxLines == 1) {
        piece.text.replace(QChar::LineSeparator, QLatin1Char(' '));
        piece.text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    } else {
        piece.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    }
}

int InlineMarkdownLabel::heightFor(const MarkdownPiece& piece, const QFont& font, int width, int maxLines,
                                   Elision elision) {
    Variant shown;
    bool truncated = false;
    qreal height = 0;
    laidOutPiece(piece, font, width, maxLines, elision, shown, truncated, height);
    return int(std::ceil(height));
}

// Measured as one line in `font`, with formats left out. An advance of 641.3 gives 644 with the 2
// to spare, and then 600 by the cap.
int InlineMarkdownLabel::widthHintFor(const MarkdownPiece& piece, const QFont& font) {
    const QFontMetricsF metrics(font);
    const int natural = int(std::ceil(metrics.horizontalAdvance(piece.text))) + 2;
    return std::min(natural, widestHint);
}

QString InlineMarkdownLabel::shownText() const {
    return laidOut(width()).shown.text;
}

bool InlineMarkdownLabel::isTruncated() const {
    return laidOut(width()).truncated;
}

const MarkdownLink* InlineMarkdownLabel::linkUnder(QPointF point) const {
    const Laid& laid = laidOut(width());
    if (laid.shown.links.empty()) return nullptr;
    const QTextLayout& layout = *laid.layout;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (point.y() < line.y() || point.y() >= line.y() + line.height()) continue;
        // Beside the text of a short line there is nothing to hit, though the line itself is as
        // wide as the label.
        if (point.x() < line.x() || point.x() > line.x() + line.naturalTextWidth()) return nullptr;
        // The character under the point, not the nearest gap between two, so the right half of a
        // link's last letter still counts. A link at 4 with a length of 3 takes 4 to 6.
        const int at = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        for (const auto& link : laid.shown.links)
            if (at >= link.start && at < link.start + link.length) return &link;
        return nullptr;
    }
    return nullptr;
}

QString InlineMarkdownLabel::linkAt(const QPoint& point) const {
    const auto* link = linkUnder(point);
    return link ? link->url.toString() : QString();
}

QSize InlineMarkdownLabel::sizeHint() const {
    const int width = widthHintFor(piece_, font_);
    return {width, heightForWidth(width)};
}

QSize InlineMarkdownLabel::minimumSizeHint() const {
    return {minimumWidth(), int(std::ceil(QFontMetricsF(font_).height()))};
}

int InlineMarkdownLabel::heightForWidth(int width) const {
    return int(std::ceil(laidOut(width).height));
}

void InlineMarkdownLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(colour_);
    laidOut(width()).layout->draw(&painter, QPointF(0, 0));
}

void InlineMarkdownLabel::mousePressEvent(QMouseEvent* event) {
    const auto* link = event->button() == Qt::LeftButton ? linkUnder(event->position()) : nullptr;
    if (!link || !isOpenableLink(link->url)) {
        // Forgets a link pressed earlier, so the release that follows opens nothing.
        pressedLink_.clear();
        return event->ignore();
    }
    pressedLink_ = link->url;
    event->accept();
}

void InlineMarkdownLabel::mouseMoveEvent(QMouseEvent* event) {
    const auto* link = linkUnder(event->position());
    if (link)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    event->ignore();
}

void InlineMarkdownLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (pressedLink_.isEmpty() || event->button() != Qt::LeftButton) return event->ignore();
    // Taken out by value and cleared before opening, so one press opens a link at most once.
    const QUrl pressed = std::exchange(pressedLink_, QUrl());
    const auto* link = linkUnder(event->position());
    // Compared by address: a press on the front part of a link cut in the middle and a release on
    // its back part still open it, while a release elsewhere cancels.
    if (link && link->url == pressed) UrlOpener::shared().open(pressed);
    event->accept();
}

void InlineMarkdownLabel::changeEvent(QEvent* event) {
    // The formats hold finished colours, so a new palette shows in them only once they are
    // rebuilt.
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

bool InlineMarkdownLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const auto* link = linkUnder(help->pos()))
            QToolTip::showText(help->globalPos(), link->url.toString(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

} // namespace morvane
