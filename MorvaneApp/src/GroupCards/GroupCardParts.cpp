/*
 * Builds, measures and paints the small widgets of the group cards, and takes them out again when
 * a card is rebuilt. Sizes come from static functions that the widgets' own hints or constructors
 * also follow, so a card measured without widgets agrees with one that is shown. LineLimitedText
 * carries most of this: one layout routine decides line breaks, height and elision for both
 * measuring and painting. Widgets removed from a layout pass to RetiredWidgets, which owns them
 * until the event loop runs again.
 */
#include "GroupCards/GroupCardParts.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTextLine>
#include <QTimer>
#include <chrono>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

QString qString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

namespace {
// Takes items from the front until none is left. Spacers are simply deleted, widgets are handed to
// `retired`, and nested layouts are emptied by recursion first.
void retireLayout(QLayout* layout, RetiredWidgets& retired) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Without a parent the widget has one owner, the retired list; otherwise the card's
            // destruction would delete it as well.
            widget->setParent(nullptr);
            // What was asked of it is moot now; left waiting, it would make every later post
            // and deletion search past it.
            QCoreApplication::removePostedEvents(widget);
            // The search is recursive, so events waiting for grandchildren and deeper parts are
            // dropped too.
            for (QObject* part : widget->findChildren<QObject*>())
                QCoreApplication::removePostedEvents(part);
            retired.retire(widget);
        }
        // A nested layout is its own item, so the delete below destroys it. It must be emptied
        // before that, while its widgets can still be reached.
        if (QLayout* child = item->layout()) retireLayout(child, retired);
        delete item;
    }
}
} // namespace

void RetiredWidgets::retire(QWidget* widget) {
    widgets_.emplace_back(widget);
    // One timer serves the whole batch: if forty widgets are retired in one pass, the first starts
    // it and the other thirty-nine only join the list.
    if (purgeScheduled_) return;
    purgeScheduled_ = true;
    // The owner is the timer's context object, so the callback, which uses `this`, does not run
    // once the owner has been destroyed.
    QTimer::singleShot(0, owner_, [this] {
        purgeScheduled_ = false;
        widgets_.clear();
    });
}

void clearGroupCardLayout(QLayout* layout, RetiredWidgets& retired) {
    retireLayout(layout, retired);
}

void showGroupCardLayout(QLayout* layout) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) widget->show();
        if (QLayout* child = item->layout()) showGroupCardLayout(child);
    }
}

namespace {
constexpr double cornerRadius = 8;
}

// --- GroupCardSurface ---

GroupCardSurface::GroupCardSurface(double fillOpacity, double borderOpacity, QWidget* parent)
    : QWidget(parent), tint_(AppTheme::orchestra()), fillOpacity_(fillOpacity),
      borderOpacity_(borderOpacity) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void GroupCardSurface::setTint(const ThemeColour& tint) {
    tint_ = tint;
    update();
}

bool GroupCardSurface::hasHeightForWidth() const {
    return layout() && layout()->hasHeightForWidth();
}

// Uses the layout's total sizes, which include its margins. A surface with no layout measures 0,
// and one whose content does not wrap gives the same height for every width.
int GroupCardSurface::heightForWidth(int width) const {
    if (!layout()) return 0;
    return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                         : layout()->totalSizeHint().height();
}

void GroupCardSurface::paintEvent(QPaintEvent*) {
    // The tint is stored unresolved and turned into a colour at each paint, not once at
    // construction.
    paintTintedCard(*this, TextColours::resolved(tint_), fillOpacity_, borderOpacity_, cornerRadius);
}

// --- SymbolGlyph ---

SymbolGlyph::SymbolGlyph(std::string_view symbol, int columnWidth, int pointSize, QWidget* parent)
    : QWidget(parent), symbol_(qString(symbol)), columnWidth_(columnWidth), pointSize_(pointSize) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// A repaint is enough: the size follows from the column and the point size, never from which
// symbol is shown.
void SymbolGlyph::setSymbol(std::string_view symbol) {
    symbol_ = qString(symbol);
    update();
}

void SymbolGlyph::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void SymbolGlyph::setTurned(bool turned) {
    turned_ = turned;
    update();
}

QSize SymbolGlyph::sizeHint() const {
    return sizeFor(columnWidth_, pointSize_);
}

QSize SymbolGlyph::sizeFor(int columnWidth, int pointSize) {
    // Two pixels more than the symbol that paintEvent draws, leaving one above and one below. At
    // scale 1, 12 points give a height of 14. Only the height follows the text scale; the column
    // width is taken as given.
    const int side = int(std::lround(pointSize * TextStyles::scale())) + 2;
    return {columnWidth, side};
}

void SymbolGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int side = int(std::lround(pointSize_ * TextStyles::scale()));
    // A colour that was never set is invalid, which selects the primary text colour at paint time.
    const QPixmap pixmap =
        SymbolIcons::tinted(symbol_.toStdString(), side, colour_.isValid() ? colour_ : TextColours::primary(),
                            devicePixelRatioF());
    // The origin moves to the centre before the turn, so the symbol rotates about its own middle
    // and stays in its column. Turning first would swing it out of place.
    painter.translate(width() / 2.0, height() / 2.0);
    if (turned_) painter.rotate(90);
    painter.drawPixmap(QPointF(-side / 2.0, -side / 2.0), pixmap);
}

// --- LineLimitedText ---

LineLimitedText::LineLimitedText(QWidget* parent)
    : QWidget(parent), font_(TextStyles::font(TextStyle::body)), colour_(TextColours::primary()) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Font, text and line limit all change where lines break, so their setters also ask for a new
// geometry; the colour setter only repaints.
void LineLimitedText::setText(const QString& text, QList<QTextLayout::FormatRange> formats) {
    text_ = text;
    formats_ = std::move(formats);
    updateGeometry();
    update();
}

void LineLimitedText::setTextFont(const QFont& font) {
    font_ = font;
    updateGeometry();
    update();
}

void LineLimitedText::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void LineLimitedText::setMaxLines(int lines, Elision elision) {
    maxLines_ = lines;
    elision_ = elision;
    updateGeometry();
    update();
}

LineLimitedText::Laid LineLimitedText::layOut(int width) const {
    return layOut(text_, formats_, font_, maxLines_, elision_, width, true);
}

// Breaks the text into lines of the given width, stacking them from y = 0, and stops at the limit.
// Height, truncation and the elided last line all come from this one pass, so what is measured
// matches what is painted.
LineLimitedText::Laid LineLimitedText::layOut(const QString& text,
                                              const QList<QTextLayout::FormatRange>& formats,
                                              const QFont& font, int maxLines, Elision elision, int width,
                                              bool elide) {
    Laid laid;
    // Line separators would break the one-line rows; tabs draw as spaces.
    QString shown = text;
    // One character replaces one character, so the positions in the format ranges still fit the
    // text.
    if (maxLines == 1) shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    laid.layout = std::make_unique<QTextLayout>(shown, font);
    laid.layout->setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    laid.layout->setTextOption(option);
    // A width of zero or less, as before the first layout, is raised to 1 so that lines can still
    // be made.
    const qreal lineWidth = std::max(1, width);
    laid.layout->beginLayout();
    qreal y = 0;
    while (true) {
        QTextLine line = laid.layout->createLine();
        if (!line.isValid()) break;
        // The test comes after a further line was created, which proves that text is left over.
        // With a limit of 2, text filling exactly two lines ends at the invalid third line and is
        // not truncated; longer text gets a valid third line, which is counted nowhere and never
        // drawn.
        if (maxLines > 0 && laid.shownLines == maxLines) {
            laid.truncated = true;
            break;
        }
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++laid.shownLines;
    }
    laid.layout->endLayout();
    const QFontMetricsF metrics(font);
    // At least one line of the font, so that a widget with little or no text keeps its row height.
    laid.height = std::max<qreal>(y, metrics.height());
    if (elide && laid.truncated && laid.shownLines > 0) {
        const QTextLine last = laid.layout->lineAt(laid.shownLines - 1);
        // Everything from the start of the last shown line to the end of the text, not just that
        // line, since elidedText adds an ellipsis only to text that is too wide. Line breaks
        // become spaces because it is drawn as a single line.
        const QString rest = shown.mid(last.textStart()).replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (elision == Elision::middle && laid.shownLines == 1) {
            laid.lastLine = metrics.elidedText(shown, Qt::ElideMiddle, lineWidth);
        } else {
            // With several lines, middle elision applies to the last one only, so the end of the
            // text stays visible there.
            laid.lastLine = metrics.elidedText(
                rest, elision == Elision::middle ? Qt::ElideMiddle : Qt::ElideRight, lineWidth);
        }
    }
    return laid;
}

int LineLimitedText::heightFor(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                               const QFont& font, int maxLines, int width) {
    // The kind of elision changes no height, so any value serves, and the elided string is not
    // worked out. A height of 33.2 is rounded up to 34 so that the last line is not clipped.
    return int(std::ceil(layOut(text, formats, font, maxLines, Elision::tail, width, false).height));
}

int LineLimitedText::widthHintFor(const QString& text, const QFont& font) {
    // Rounded up with two pixels to spare, so that text given its own hint does not wrap: an
    // advance of 100.3 asks for 103. Longer text asks for 600 at most and wraps or is cut from
    // there.
    const int natural = int(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 2;
    return std::min(natural, 600);
}

bool LineLimitedText::isTruncated() const {
    // Lays the text out again at the current width, so the answer follows a resize without any
    // stored state, at the cost of a full layout per call.
    return layOut(width()).truncated;
}

QSize LineLimitedText::sizeHint() const {
    const int width = widthHintFor(text_, font_);
    return {width, heightForWidth(width)};
}

QSize LineLimitedText::minimumSizeHint() const {
    return {leastWidth, int(std::ceil(QFontMetricsF(font_).height()))};
}

int LineLimitedText::heightForWidth(int width) const {
    return heightFor(text_, formats_, font_, maxLines_, width);
}

void LineLimitedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(colour_);
    Laid laid = layOut(width());
    const int drawn = laid.truncated ? laid.shownLines - 1 : laid.shownLines;
    for (int i = 0; i < drawn; ++i)
        laid.layout->lineAt(i).draw(&painter, QPointF(0, 0));
    if (laid.truncated && laid.shownLines > 0) {
        const QTextLine last = laid.layout->lineAt(laid.shownLines - 1);
        painter.setFont(font_);
        // drawText takes a baseline, not a top edge, hence the ascent; the line then sits exactly
        // where the layout had placed it.
        painter.drawText(QPointF(0, last.y() + last.ascent()), laid.lastLine);
    }
}

// --- TintedDivider ---

TintedDivider::TintedDivider(const ThemeColour& tint, double opacity, QWidget* parent)
    : QWidget(parent), tint_(tint), opacity_(opacity) {
    setFixedHeight(thickness);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TintedDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), TextColours::withOpacity(tint_, opacity_));
}

// --- Subagent state ---

QColor SubagentStatusGlyph::colour(const AppPalette& palette, SubagentRunState state) {
    // The appearance is read at the time of the call and the result is a plain colour, which does
    // not follow a later change between light and dark.
    const bool dark = isDarkAppearance();
    switch (state) {
    case SubagentRunState::running:
        return qColor(AppTheme::orchestra().resolved(dark));
    case SubagentRunState::done:
        return qColor(palette.success.resolved(dark));
    case SubagentRunState::failed:
        return qColor(palette.danger.resolved(dark));
    }
    // Reached only by a value outside the enumeration, and gives an invalid colour.
    return {};
}

namespace {
// The chip's layout, shared by the chip and its measure.
constexpr QMargins chipMargins{7, 3, 7, 3};
constexpr int chipSpacing = 4;
constexpr int chipGlyphColumn = 14;

// The state glyph's side: a caption's symbol.
int stateGlyphSide() {
    return int(std::lround(TextStyles::points(TextStyle::caption) * TextStyles::scale()));
}
QFont chipFont() {
    return TextStyles::font(TextStyles::points(TextStyle::caption2), QFont::Medium);
}
} // namespace

SubagentStatusGlyph::SubagentStatusGlyph(const AppPalette& palette, SubagentRunState state, int columnWidth,
                                         QWidget* parent)
    : QWidget(parent), state_(state) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const int side = stateGlyphSide();
    // A state without a symbol gets the spinner. heightFor makes the same choice, and the two must
    // change together or measured rows will differ from shown ones.
    if (std::optional<std::string_view> symbol = subagentGlyphSymbol(state)) {
        auto* glyph = new SymbolGlyph(*symbol, columnWidth, side, this);
        glyph->setColour(colour(palette, state));
        row->addWidget(glyph, 0, Qt::AlignCenter);
    } else {
        row->addWidget(new BusySpinner(side, colour(palette, state), this), 0, Qt::AlignCenter);
    }
    setFixedWidth(columnWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int SubagentStatusGlyph::heightFor(SubagentRunState state, int columnWidth) {
    const int side = stateGlyphSide();
    // A spinner is as high as it is wide; a symbol stands in its column.
    return subagentGlyphSymbol(state) ? SymbolGlyph::sizeFor(columnWidth, side).height() : side;
}

SubagentStatusChip::SubagentStatusChip(const AppPalette& palette, SubagentRunState state, QWidget* parent)
    : QWidget(parent), state_(state), colour_(SubagentStatusGlyph::colour(palette, state)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(chipMargins);
    row->setSpacing(chipSpacing);
    row->addWidget(new SubagentStatusGlyph(palette, state, chipGlyphColumn, this), 0, Qt::AlignVCenter);
    auto* label = new LineLimitedText(this);
    label->setObjectName(QStringLiteral("chipText"));
    label->setTextFont(chipFont());
    label->setColour(colour_);
    label->setMaxLines(1);
    label->setText(qString(subagentChipText(state)));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Comes after the font, the line limit and the text, since the hint is worked out from them.
    // The label then keeps exactly the width that sizeFor counts.
    label->setFixedWidth(label->sizeHint().width());
    row->addWidget(label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Repeats the constructor's row as arithmetic, so a change to the one needs the same change in the
// other. A label 50 wide gives 7 + 14 + 4 + 50 + 7 = 82; a glyph 16 high beside a label 14 high
// gives 3 + 16 + 3 = 22.
QSize SubagentStatusChip::sizeFor(SubagentRunState state) {
    // The size follows from the state and the fonts alone: worked out once per state and font.
    struct Made {
        QFont font;
        double scale = 0;
        QSize size;
    };
    // Never destroyed: a font must not outlive the application's font database.
    static auto* made = new Made[3];
    Made& cached = made[std::size_t(state) % 3];
    const QFont font = chipFont();
    const double scale = TextStyles::scale();
    // A new entry holds an invalid size, so the first call always measures. A changed font or
    // scale also misses, and the entry is then overwritten.
    if (cached.size.isValid() && cached.font == font && cached.scale == scale) return cached.size;
    const int glyph = SubagentStatusGlyph::heightFor(state, chipGlyphColumn);
    const QString text = qString(subagentChipText(state));
    const int labelWidth = LineLimitedText::widthHintFor(text, font);
    const int label = LineLimitedText::heightFor(text, {}, font, 1, labelWidth);
    cached = {font, scale,
              QSize(chipMargins.left() + chipGlyphColumn + chipSpacing + labelWidth + chipMargins.right(),
                    chipMargins.top() + std::max(glyph, label) + chipMargins.bottom())};
    return cached.size;
}

QString SubagentStatusChip::text() const {
    return qString(subagentChipText(state_));
}

void SubagentStatusChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = colour_;
    // Scales the colour's own alpha instead of replacing it: an opaque colour is filled at 0.14, a
    // half-transparent one at 0.07.
    fill.setAlphaF(float(0.14 * colour_.alphaF()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // Half the height makes the ends half circles, whatever the font size.
    const qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

// --- RevealMoreButton ---

RevealMoreButton::RevealMoreButton(std::size_t remaining, std::string_view noun, const QColor& colour,
                                   QWidget* parent)
    : QAbstractButton(parent), colour_(colour) {
    // The two parts are kept apart because they are painted in different colours. Joined, they
    // become the button's text, which sizeHint measures.
    const RevealMore::Label label = RevealMore::label(remaining, noun);
    more_ = qString(label.more);
    remaining_ = qString(label.remaining);
    setText(more_ + QLatin1Char(' ') + remaining_);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize RevealMoreButton::sizeHint() const {
    const QFontMetrics metrics(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium));
    // The 40 covers the chevron and the gaps around it. With a font 15 high, painting needs 13 + 6
    // + 6 = 25 of it, and the rest is slack.
    return {metrics.horizontalAdvance(text()) + 40 + insets_.left() + insets_.right(),
            metrics.height() + insets_.top() + insets_.bottom()};
}

void RevealMoreButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont font = TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium);
    const QFontMetrics metrics(font);
    painter.setFont(font);
    const QRect area = rect().marginsRemoved(insets_);
    // Two less than the line height, and drawn one pixel down, so the chevron is centred on the
    // text line.
    const int side = metrics.height() - 2;
    painter.drawPixmap(QRect(area.left(), area.top() + 1, side, side),
                       SymbolIcons::tinted("chevron.down", side, colour_, devicePixelRatioF()));
    int x = area.left() + side + 6;
    const int baseline = area.top() + metrics.ascent();
    painter.setPen(colour_);
    painter.drawText(x, baseline, more_);
    // Moves past the first part and a gap: with a chevron of 13 and no insets the first part
    // starts at 19, and if it is 80 wide the second starts at 105.
    x += metrics.horizontalAdvance(more_) + 6;
    painter.setPen(TextColours::secondary());
    painter.drawText(x, baseline, remaining_);
}

// --- PlaceholderLine ---

PlaceholderLine::PlaceholderLine(std::string_view symbol, const QString& text, const QColor& symbolColour,
                                 QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    auto* glyph = new SymbolGlyph(symbol, 16, int(TextStyles::points(TextStyle::callout)), this);
    glyph->setColour(symbolColour);
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    label_ = new LineLimitedText(this);
    label_->setTextFont(TextStyles::font(TextStyle::callout));
    // Middle elision keeps both the start and the end of a long line readable.
    label_->setMaxLines(1, LineLimitedText::Elision::middle);
    label_->setText(text);
    // The stretch gives the label all the width the glyph leaves, so the text is cut only when the
    // row itself is too narrow.
    row->addWidget(label_, 1);
    setObjectName(QStringLiteral("PlaceholderLine"));
}

QString PlaceholderLine::text() const {
    // The whole text as it was set, even where the row shows it cut.
    return label_->text();
}

QSize PlaceholderLine::sizeHint() const {
    return layout()->sizeHint();
}

// --- PendingLinePlaceholder ---

PendingLinePlaceholder::PendingLinePlaceholder(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    // The bar is 150 wide, so 157 leaves a gap of 7 before the spinner. This margin and the bar's
    // width in paintEvent belong together.
    row->setContentsMargins(157, 0, 0, 0); // the bar is painted in the margin
    row->setSpacing(0);
    // 9.6 rounds to 10, the same as the bar's height.
    const int side = int(std::lround(16 * 0.6));
    row->addWidget(new BusySpinner(side, {}, this), 0, Qt::AlignVCenter);
    row->addStretch(1);
    setObjectName(QStringLiteral("PendingLinePlaceholder"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize PendingLinePlaceholder::sizeHint() const {
    const int lineHeight = QFontMetrics(TextStyles::font(TextStyle::callout)).height();
    // The spinner ends at 157 + 10 = 167, which fits in 170. The height is one callout line, and
    // the fixed vertical policy holds the row to it.
    return {170, lineHeight};
}

void PendingLinePlaceholder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = TextColours::tertiary();
    fill.setAlphaF(float(fill.alphaF() * 0.45));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // Centred vertically: in a row 18 high the bar starts at y = 4.
    painter.drawRoundedRect(QRectF(0, (height() - 10) / 2.0, 150, 10), 4, 4);
}

} // namespace morvane
