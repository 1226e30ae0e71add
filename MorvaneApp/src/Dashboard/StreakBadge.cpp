/*
 * Paints a streak as a rounded badge with a bolt, the number of days and a unit, taking texts,
 * looks and timing from StreakBadgeRules for the given days. The first time it is shown, charge()
 * may start an endless pulse that moves phase_ between 0 and 1 and asks for a repaint at each
 * step. paintEvent() gets the look for that phase from boltLook(), which blends the resting and
 * the charged look. sizeHint() and paintEvent() lay out the same parts from the same constants, so
 * a change to one needs the other.
 */
#include "Dashboard/StreakBadge.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QFont numberFont() {
    // The interface fonts draw their digits at one width already, so the number never jitters.
    return TextStyles::font(StreakBadge::numberPoints, QFont::DemiBold);
}

QColor hsb(const StreakBadgeRules::HSB& colour, double raise = 0, double opacity = 1) {
    QColor c = QColor::fromHsvF(static_cast<float>(colour.hue), static_cast<float>(colour.saturation),
                                static_cast<float>(colour.brightness));
    // Raising brightness adds to every channel, washing the colour towards white.
    const auto lift = [raise](float v) { return static_cast<float>(std::clamp(v + raise, 0.0, 1.0)); };
    return QColor::fromRgbF(lift(c.redF()), lift(c.greenF()), lift(c.blueF()), static_cast<float>(opacity));
}

// The bolt glyph in a box of the point size: a blade down to the left, a notch, a blade on.
QPainterPath boltPath(const QRectF& box) {
    // Fractions of the box, with y running downwards. In a box 20 wide and high at the origin, the
    // tip lies at (12.4, 0) and the next corner at (2.8, 11.4).
    static const QPointF points[] = {{0.62, 0.00}, {0.14, 0.57}, {0.45, 0.57}, {0.36, 1.00},
                                     {0.86, 0.41}, {0.55, 0.41}, {0.62, 0.00}};
    QPainterPath path;
    for (std::size_t i = 0; i < std::size(points); ++i) {
        const QPointF p(box.left() + points[i].x() * box.width(), box.top() + points[i].y() * box.height());
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// Blends linearly, with t = 0 giving rest and t = 1 giving on: raises of 0 and 0.2 make 0.1 at t =
// 0.5. Only the raise and the glow's opacity and radius move; everything else, the point size
// included, stays as in rest, so the bolt does not grow while it pulses.
StreakBadgeRules::BoltLook mixed(const StreakBadgeRules::BoltLook& rest, const StreakBadgeRules::BoltLook& on,
                                 double t) {
    auto look = rest;
    const auto mix = [t](double a, double b) { return a + (b - a) * t; };
    look.brightnessRaise = mix(rest.brightnessRaise, on.brightnessRaise);
    look.glowOpacity = mix(rest.glowOpacity, on.glowOpacity);
    look.glowRadius = mix(rest.glowRadius, on.glowRadius);
    return look;
}

} // namespace

StreakBadge::StreakBadge(std::int64_t days, std::int64_t freezes, QWidget* parent)
    : QWidget(parent), days_(days), freezes_(freezes) {
    // The tooltip and the accessible name are computed once, from the days and freezes given here.
    setToolTip(QString::fromStdString(StreakBadgeRules::helpText(days_, freezes_)));
    setAccessibleName(QString::fromStdString(StreakBadgeRules::numberText(days_)) + QLatin1Char(' ') +
                      QString::fromUtf8(StreakBadgeRules::unitText.data(),
                                        static_cast<qsizetype>(StreakBadgeRules::unitText.size())));
    // The badge takes exactly its size hint, and a layout neither stretches nor shrinks it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

StreakBadge::~StreakBadge() = default;

QAbstractAnimation* StreakBadge::pulse() const {
    return pulse_;
}

StreakBadgeRules::BoltLook StreakBadge::boltLook() const {
    // Below one day the resting look is returned whatever phase_ holds.
    if (days_ < 1) return StreakBadgeRules::boltLook(days_, false);
    return mixed(StreakBadgeRules::boltLook(days_, false), StreakBadgeRules::boltLook(days_, true), phase_);
}

void StreakBadge::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    charge();
}

// Starts the pulse at most once. The flag is set before the duration is looked up, so hiding and
// showing the badge again neither adds a second animation nor asks again for a streak that has no
// pulse.
void StreakBadge::charge() {
    if (charged_) return;
    charged_ = true;
    const auto seconds = StreakBadgeRules::pulseSeconds(days_);
    if (!seconds) return;
    pulse_ = new QSequentialAnimationGroup(this);
    // One loop goes up and then down, ending at the value it began with, so the repeat has no
    // jump. Each way lasts the full duration: 1.2 seconds gives 1200 ms up and 1200 ms down.
    for (const bool up : {true, false}) {
        auto* way = new QVariantAnimation(pulse_);
        way->setStartValue(up ? 0.0 : 1.0);
        way->setEndValue(up ? 1.0 : 0.0);
        way->setDuration(static_cast<int>(std::lround(*seconds * 1000)));
        way->setEasingCurve(QEasingCurve::InOutQuad);
        connect(way, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            phase_ = value.toDouble();
            update();
        });
        pulse_->addAnimation(way);
    }
    // A loop count of -1 repeats until the group is stopped or deleted; as a child of the badge it
    // goes with it.
    pulse_->setLoopCount(-1);
    pulse_->start();
}

QSize StreakBadge::sizeHint() const {
    const QFontMetrics metrics(numberFont());
    const QString number = QString::fromStdString(StreakBadgeRules::numberText(days_));
    const QString unit = QString::fromUtf8(StreakBadgeRules::unitText.data(),
                                           static_cast<qsizetype>(StreakBadgeRules::unitText.size()));
    const int textWidth = metrics.horizontalAdvance(number) + numberSpacing + metrics.horizontalAdvance(unit);
    // Measured from the resting look, so the hint does not change with the pulse.
    const double boltPoints = StreakBadgeRules::boltLook(days_, false).pointSize;
    // The taller of text and bolt decides, the bolt counting with a fifth of extra room: 20 points
    // ask for 24 pixels.
    const int contentHeight = std::max(metrics.height(), static_cast<int>(std::ceil(boltPoints * 1.2)));
    return {2 * horizontalPadding + boltWidth + spacing + textWidth, 2 * verticalPadding + contentHeight};
}

void StreakBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so it fades the frame, the bolt and the text alike.
    painter.setOpacity(StreakBadgeRules::badgeOpacity(days_));
    const bool dark = isDarkAppearance();

    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(qColor(AppTheme::hairline().resolved(dark)), 1));
    painter.setBrush(qColor(AppTheme::surface().resolved(dark)));
    painter.drawRoundedRect(frame, 12, 12);

    const QRectF content =
        QRectF(rect()).adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const StreakBadgeRules::BoltLook look = boltLook();
    // The glyph's box: as tall as its point size, in the 32-point column, centred.
    const double side = look.pointSize;
    // The column keeps its width whatever the bolt's size, so the number starts at the same place.
    // A bolt of 20 points in a column of 32 begins 6 from its left edge.
    const QRectF glyph(content.left() + (boltWidth - side) / 2, content.center().y() - side / 2, side, side);
    const QPainterPath bolt = boltPath(glyph);
    if (look.lit) {
        // The radius check also matters because a pen of width 0 still draws a thin line in Qt.
        if (look.glowRadius > 0 && look.glowOpacity > 0) {
            // The glow: widening strokes that fade out, standing in for a blurred shadow.
            constexpr int steps = 16;
            painter.setBrush(Qt::NoBrush);
            // Strokes are centred on the outline, so half of each lies outside it: with a radius
            // of 8 the widest is 16 and reaches 8 outwards. With a glow opacity of 0.8 its own
            // opacity is 0.05, and the narrowest has about 0.097. They overlap near the bolt,
            // where the glow is therefore strongest.
            for (int i = steps; i >= 1; --i) {
                // Wider strokes fainter; together they fade from the full opacity at the edge.
                const double width = 2 * look.glowRadius * i / steps;
                const double opacity =
                    std::min(1.0, look.glowOpacity) * 2.0 / steps * (1.0 - 0.5 * i / steps);
                QPen pen(hsb(look.glowColour, 0, opacity), width);
                pen.setJoinStyle(Qt::RoundJoin);
                painter.setPen(pen);
                painter.drawPath(bolt);
            }
        }
        const StreakBadgeRules::Gradient stops = StreakBadgeRules::boltGradient(days_);
        QLinearGradient fill(glyph.topLeft(), glyph.bottomLeft());
        fill.setColorAt(0, hsb(stops.top, look.brightnessRaise));
        fill.setColorAt(0.5, hsb(stops.middle, look.brightnessRaise));
        fill.setColorAt(1, hsb(stops.bottom, look.brightnessRaise));
        // Filled after the glow, so it covers the inner halves of the strokes.
        painter.fillPath(bolt, fill);
    } else {
        // An unlit bolt is one flat colour, with neither glow nor gradient.
        painter.fillPath(bolt, TextColours::secondary(*this));
    }

    const QFont font = numberFont();
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    const QString number = QString::fromStdString(StreakBadgeRules::numberText(days_));
    const QString unit = QString::fromUtf8(StreakBadgeRules::unitText.data(),
                                           static_cast<qsizetype>(StreakBadgeRules::unitText.size()));
    // Drawing text at a point places its baseline there, so this centres the span from ascent to
    // descent. With a centre of 20, an ascent of 15 and a descent of 5 the baseline is 25 and the
    // text fills 10 to 30.
    const double baseline = content.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    double x = content.left() + boltWidth + spacing;
    painter.setPen(TextColours::primary(*this));
    painter.drawText(QPointF(x, baseline), number);
    // The same advance and gap that sizeHint() counts into the text width.
    x += metrics.horizontalAdvance(number) + numberSpacing;
    painter.setPen(TextColours::secondary(*this));
    painter.drawText(QPointF(x, baseline), unit);
}

} // namespace morvane
