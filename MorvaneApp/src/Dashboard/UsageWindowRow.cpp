#include "Dashboard/UsageWindowRow.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Foundation/QtText.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {
namespace {

constexpr int usageRowLineSpacing = 4;
constexpr int usageRowIconGap = 5;
constexpr double usageTrackOpacity = 0.18;
constexpr double usagePlaceholderOpacity = 0.5;
const QString usageEmDash = QStringLiteral("—");

// Used for measuring as well as drawing, so the height of the first line, the width hint and the
// painted figure stay in step when the font changes here.
QFont usageFigureFont() {
    QFont font = TextStyles::font(TextStyle::subheadline);
    font.setWeight(QFont::DemiBold);
    // Digits of one width, so that a changing share does not shift the line.
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    return font;
}

void fillUsageCapsule(QPainter& painter, const QRectF& rect, const QColor& colour) {
    // Half the height gives round ends, 3 for a bar 6 high. Qt limits the radius to half the
    // width, so a sliver 3 wide becomes a narrow ellipse.
    const double radius = rect.height() / 2;
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, colour);
}

} // namespace

QColor usageToneColour(QuotaFormat::Tone tone, const AppPalette& palette, const QWidget& widget) {
    switch (tone) {
    case QuotaFormat::Tone::accent:
        return TextColours::resolved(palette.accent);
    case QuotaFormat::Tone::usageBar:
        return TextColours::resolved(AppTheme::usageBar());
    case QuotaFormat::Tone::attention:
        return TextColours::resolved(palette.attention);
    case QuotaFormat::Tone::danger:
        return TextColours::resolved(palette.danger);
    case QuotaFormat::Tone::secondary:
        // Leaves the switch for the return below, which also gives a value outside the enumeration
        // a colour.
        break;
    }
    return TextColours::secondary(widget);
}

UsageBar::UsageBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageBar::setFill(double fraction, const QColor& colour) {
    empty_ = false;
    fraction_ = fraction;
    colour_ = colour;
    update();
}

void UsageBar::setEmpty() {
    // The last fraction and colour stay stored, so fraction() and colour() still return them for
    // an empty bar; only fillWidth() tells the two states apart.
    empty_ = true;
    update();
}

std::optional<double> UsageBar::fillWidth(double width) const {
    if (empty_) return std::nullopt;
    // A fraction that is not a number is as good as none: the sliver.
    const double fraction = std::isnan(fraction_) ? 0 : std::clamp(fraction_, 0.0, 1.0);
    // At a width of 200, 0.87 gives 174, 0.005 gives 1 and is raised to 3, and 1.4 was clamped to
    // 1 and gives 200. The outer min comes last so that a bar only 2 wide is filled with 2 and not
    // 3.
    return std::min(width, std::max(minimumFill, fraction * width));
}

void UsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty bar belongs to a stand-in row, which is drawn at half opacity as a whole.
    if (empty_) painter.setOpacity(usagePlaceholderOpacity);
    const QRectF track(0, 0, width(), barHeight);
    // The track goes first because the fill is painted over it.
    fillUsageCapsule(painter, track,
                     TextColours::withOpacity(TextColours::secondary(*this), usageTrackOpacity));
    if (const std::optional<double> fill = fillWidth(width()))
        fillUsageCapsule(painter, QRectF(0, 0, *fill, barHeight), colour_);
}

UsageWindowRow::UsageWindowRow(QWidget* parent) : QWidget(parent) {
    bar_ = new UsageBar(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageWindowRow::setRow(const UsageCardRules::Row& row, const AppPalette& palette) {
    // Compared before row_ and placeholder_ are overwritten, as afterwards no difference would be
    // left to see. Gaining or losing the caption changes the height, so the layout must then ask
    // for the size again.
    const bool linesChange = placeholder_ || row.resetCaption.has_value() != row_.resetCaption.has_value();
    row_ = row;
    palette_ = palette;
    placeholder_ = false;
    // The utilization is a percentage and the bar takes a fraction: 87 becomes 0.87. levelColour()
    // reads row_ and palette_, so both must be set by now.
    bar_->setFill(row.utilization / 100, levelColour());
    setAccessibleName(qs(row.label));
    setAccessibleDescription(figureText() + (row.resetCaption ? ", " + qs(*row.resetCaption) : QString()));
    if (linesChange) updateGeometry();
    place();
    update();
}

void UsageWindowRow::setPlaceholder(const Placeholder& placeholder) {
    row_ = UsageCardRules::Row{placeholder.label, placeholder.icon, 0, std::nullopt};
    placeholder_ = true;
    bar_->setEmpty();
    setAccessibleName(qs(placeholder.label));
    setAccessibleDescription(usageEmDash);
    updateGeometry();
    place();
    update();
}

QString UsageWindowRow::figureText() const {
    return placeholder_ ? usageEmDash : qs(QuotaFormat::percent(row_.utilization));
}

QColor UsageWindowRow::levelColour() const {
    return usageToneColour(QuotaFormat::usageLevel(row_.utilization), palette_, *this);
}

int UsageWindowRow::lineCount() const {
    return row_.resetCaption ? 3 : 2;
}

// The tallest of label, figure and icon decides, so that none of them is cut off or reaches into
// the bar.
int UsageWindowRow::firstLineHeight() const {
    return std::max({QFontMetrics(TextStyles::font(TextStyle::subheadline)).height(),
                     QFontMetrics(usageFigureFont()).height(), TextStyles::pixels(TextStyle::caption)});
}

int UsageWindowRow::captionHeight() const {
    return QFontMetrics(TextStyles::font(TextStyle::caption2)).height();
}

QSize UsageWindowRow::sizeHint() const {
    // With a first line of 18 and a caption of 14 this is 18 + 4 + 6 = 28, and 28 + 4 + 14 = 46
    // with the caption.
    int height = firstLineHeight() + usageRowLineSpacing + UsageBar::barHeight;
    if (row_.resetCaption) height += usageRowLineSpacing + captionHeight();
    // Room is kept for "100%" whatever the present figure, so the hint does not vary with the
    // share.
    const int width =
        TextStyles::pixels(TextStyle::caption) + usageRowIconGap +
        QFontMetrics(TextStyles::font(TextStyle::subheadline)).horizontalAdvance(qs(row_.label)) + 12 +
        QFontMetrics(usageFigureFont()).horizontalAdvance(QStringLiteral("100%"));
    return {width, height};
}

// The width may shrink to nothing because the label is elided when space runs out; the height may
// not, as the lines would be cut.
QSize UsageWindowRow::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void UsageWindowRow::resizeEvent(QResizeEvent*) {
    place();
}

void UsageWindowRow::place() {
    // The bar is placed by hand and not by a layout, so this has to run after each resize as well
    // as after new content.
    bar_->setGeometry(0, firstLineHeight() + usageRowLineSpacing, width(), UsageBar::barHeight);
}

void UsageWindowRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The level colours are resolved for the appearance: a new one paints them anew.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        if (!placeholder_) bar_->setFill(row_.utilization / 100, levelColour());
        update();
    }
}

void UsageWindowRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // This painter does not reach the child bar, which applies the same opacity itself.
    if (placeholder_) painter.setOpacity(usagePlaceholderOpacity);
    const QColor secondary = TextColours::secondary(*this);
    const int line = firstLineHeight();

    const int iconSide = TextStyles::pixels(TextStyle::caption);
    painter.drawPixmap(0, (line - iconSide) / 2,
                       SymbolIcons::tinted(row_.icon, iconSide, secondary, devicePixelRatioF()));

    const QFont figure = usageFigureFont();
    const QString figureLabel = figureText();
    const int figureWidth = QFontMetrics(figure).horizontalAdvance(figureLabel);
    const int labelLeft = iconSide + usageRowIconGap;
    const QFont labelFont = TextStyles::font(TextStyle::subheadline);
    painter.setFont(labelFont);
    painter.setPen(TextColours::primary(*this));
    // The label gets what icon, figure and gaps leave: at a width of 200 with an icon of 12 and a
    // figure of 30, 200 - 17 - 30 - 5 = 148. A very narrow row would go below zero, hence the max.
    const int labelWidth = std::max(0, width() - labelLeft - figureWidth - usageRowIconGap);
    painter.drawText(QRect(labelLeft, 0, labelWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(labelFont).elidedText(qs(row_.label), Qt::ElideRight, labelWidth));
    painter.setFont(figure);
    painter.setPen(placeholder_ ? secondary : levelColour());
    painter.drawText(QRect(width() - figureWidth, 0, figureWidth, line), Qt::AlignRight | Qt::AlignVCenter,
                     figureLabel);

    if (row_.resetCaption) {
        painter.setFont(TextStyles::font(TextStyle::caption2));
        painter.setPen(secondary);
        // The same sum as in sizeHint() up to the caption: 18 + 4 + 6 + 4 = 32 for a first line of
        // 18.
        const int top = line + usageRowLineSpacing + UsageBar::barHeight + usageRowLineSpacing;
        painter.drawText(QRect(0, top, width(), captionHeight()), Qt::AlignLeft | Qt::AlignVCenter,
                         qs(*row_.resetCaption));
    }
}

} // namespace morvane
