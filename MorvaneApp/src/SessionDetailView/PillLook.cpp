/*
 * Draws a filled, outlined pill and lays out a button's icon, title, badge and chevron inside it.
 * The free functions keep no state: the caller hands over the painter, the rectangle and the
 * widget whose palette gives the colours. PillButton stores what it is told to show, then measures
 * it in sizeHint and walks the same parts from left to right in paintEvent. The two share the
 * constants below, so a part added or resized in one must change in the other, or the content no
 * longer fits its pill.
 */
#include "SessionDetailView/PillLook.h"

#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "Composer/NewChatComposerGlyphs.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr int pillIconSide = 12;
constexpr int chevronSide = 8;
constexpr int spacing = 4;

} // namespace

namespace PillLook {

QMargins padding() {
    return {horizontalPadding, verticalPadding, horizontalPadding, verticalPadding};
}

QColor defaultBorder(const QWidget& widget) {
    return TextColours::quaternary(widget);
}

void paint(QPainter& painter, const QRectF& rect, const QWidget& widget, const QColor& border) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke lies inside the rectangle: its centre line is half a line in.
    const qreal inset = borderWidth / 2;
    // With a border of 1 the inset is 0.5, so the line covers exactly the outermost unit of the
    // rectangle. The corner radius shrinks by the same amount, 6 to 5.5, which keeps line and fill
    // concentric.
    const QRectF edge = rect.adjusted(inset, inset, -inset, -inset);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TextColours::withOpacity(TextColours::quaternary(widget), 0.5));
    painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(border, borderWidth));
    painter.drawRoundedRect(edge, cornerRadius - inset, cornerRadius - inset);
    painter.restore();
}

} // namespace PillLook

PillButton::PillButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the pill, but a click does not take the focus from the widget that has it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::setContent(const QIcon& leading, const QString& title, const std::optional<QString>& badge,
                            const QColor& titleColour) {
    leading_ = leading;
    title_ = title;
    badge_ = badge;
    titleColour_ = titleColour;
    setAccessibleName(badge ? title + QLatin1Char(' ') + *badge : title);
    // The size policy is fixed, so the layout must ask for the new hint; the repaint covers a
    // change of colour alone.
    updateGeometry();
    update();
}

void PillButton::setBorderColour(const QColor& colour) {
    borderColour_ = colour;
    update();
}

QColor PillButton::borderColour() const {
    return borderColour_.isValid() ? borderColour_ : PillLook::defaultBorder(*this);
}

// A 40 wide title with an icon and a menu gives 40 + 16 + 12 = 68, and 84 with the padding.
QSize PillButton::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(title_);
    if (!leading_.isNull()) width += pillIconSide + spacing;
    if (badge_) width += metrics.horizontalAdvance(QLatin1Char(' ') + *badge_);
    if (menu()) width += spacing + chevronSide;
    const int height = std::max(metrics.height(), pillIconSide);
    const QMargins pad = PillLook::padding();
    return {width + pad.left() + pad.right(), height + pad.top() + pad.bottom()};
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PillLook::paint(painter, QRectF(rect()), *this, borderColour());

    const QRect content = rect().marginsRemoved(PillLook::padding());
    const QFontMetrics metrics(font());
    int x = content.left();
    const int middle = content.center().y();
    if (!leading_.isNull()) {
        leading_.paint(&painter, QRect(x, middle - pillIconSide / 2, pillIconSide, pillIconSide),
                       Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        x += pillIconSide + spacing;
    }
    // Centres the text's full height on the middle line: with middle 11, ascent 12 and descent 4
    // the baseline is 15 and the text spans 3 to 19.
    const int baseline = middle + (metrics.ascent() - metrics.descent()) / 2;
    const QColor secondary = TextColours::secondary(*this);
    // A disabled pill greys its title whatever colour it was given.
    painter.setPen(titleColour_.isValid() && isEnabled() ? titleColour_ : TextColours::primary(*this));
    painter.drawText(x, baseline, title_);
    x += metrics.horizontalAdvance(title_);
    if (badge_) {
        painter.setPen(secondary);
        // The leading space is the gap to the title, and sizeHint measures it the same way.
        const QString badge = QLatin1Char(' ') + *badge_;
        painter.drawText(x, baseline, badge);
        x += metrics.horizontalAdvance(badge);
    }
    if (menu()) {
        const QIcon chevron = composerGlyph(ComposerGlyph::chevronDown, secondary);
        chevron.paint(&painter, QRect(x + spacing, middle - chevronSide / 2, chevronSide, chevronSide));
    }
    // PillLook::paint restored the painter, so antialiasing is set again and no brush fills the
    // ring.
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), PillLook::cornerRadius,
                                PillLook::cornerRadius);
    }
}

} // namespace morvane
