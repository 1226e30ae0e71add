/*
 * Draws two animated looks that share one frame interval and one easing curve: a glow overlay that
 * tracks another widget, and a label with a breathing symbol. In the overlay, setActive sets the
 * goal, timer ticks move the fade and the pulse towards it, and paintEvent multiplies the look of
 * the moment by the fade. The overlay is a sibling of its target, so an event filter copies the
 * target's geometry, visibility and parent. Both widgets hold their animation back until a queued
 * call runs on the event loop, and drop or never start their timer when nothing has to move.
 */
#include "Indicators/OrchestraGlow.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Theme/AppPalette.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Roughly 30 frames a second. The animations advance by this nominal step and not by measured
// time, so a late tick slows them down instead of making them jump.
constexpr std::chrono::milliseconds glowFrame{33};

// Ease-in-out over one swing of `period` seconds, swinging back on every repeat: 0 at rest, 1
// at the far end.
double glowSwing(double seconds, double period) {
    // The remainder folds the time into one swing out and back, giving 0 to 2; values above 1 are
    // mirrored for the way back. With a period of 2 and 3 seconds gone, cycle is 1.5, linear 0.5
    // and the result 0.5. The cosine flattens both ends, so the turn is smooth.
    const double cycle = std::fmod(seconds, 2 * period) / period;
    const double linear = cycle <= 1 ? cycle : 2 - cycle;
    return 0.5 - 0.5 * std::cos(linear * M_PI);
}

QColor glowColour(double opacity) {
    return TextColours::withOpacity(AppTheme::orchestra(), std::clamp(opacity, 0.0, 1.0));
}

} // namespace

// The target must not be null, since its parent is read before anything else. The glow becomes a
// child of that parent and not of the target, because a child would be clipped at the target's
// edges and lose its shadows.
OrchestraGlow::OrchestraGlow(QWidget* target, double cornerRadius, double peakBrightness)
    : QWidget(target->parentWidget()), target_(target), cornerRadius_(cornerRadius),
      peakBrightness_(std::clamp(peakBrightness, 0.0, 1.0)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    target_->installEventFilter(this);
    // The pointer is cleared first, so that neither follow nor the destructor touches a target
    // that is being destroyed. As a sibling, the glow would otherwise outlive it until their
    // parent goes.
    connect(target_, &QObject::destroyed, this, [this] {
        target_ = nullptr;
        deleteLater();
    });
    follow();
    setVisible(false);
    // The first display shows the glow as it is; animations start on the next turn of the loop.
    QMetaObject::invokeMethod(
        this, [this] { settle(); }, Qt::QueuedConnection);
}

OrchestraGlow::~OrchestraGlow() {
    ticks_.reset();
    if (target_) target_->removeEventFilter(this);
}

void OrchestraGlow::settle() {
    settled_ = true;
    // Picks up whatever setActive was told before the loop turned; until now only presence_ had
    // followed it.
    setPulsing(active_);
}

void OrchestraGlow::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (!settled_) {
        // Before settling, the fade is skipped: a glow activated right after construction appears
        // at full presence at once. Later changes leave presence_ alone here and let the ticks
        // move it.
        presence_ = active ? 1 : 0;
        follow();
        return;
    }
    setPulsing(active);
    follow();
}

void OrchestraGlow::setPulsing(bool pulsing) {
    pulsing_ = pulsing;
    // Each change restarts the pulse at its resting end, so a glow switched on again does not
    // begin mid-swing.
    pulseSeconds_ = 0;
    // Comparing doubles exactly works because animate clamps presence_ to precisely 0 or 1.
    // Reduced motion stops the pulse but not this fade, which still needs the timer.
    const bool fading = presence_ != (active_ ? 1.0 : 0.0);
    const bool swinging = pulsing_ && !AnimationTimer::reducesMotion();
    if (!fading && !swinging) {
        ticks_.reset();
        update();
        return;
    }
    // A timer that is already running is kept, so reversing a fade halfway continues from the
    // present value at the same pace.
    if (!ticks_) ticks_ = AnimationTimer::shared().every(glowFrame, [this] { animate(glowFrame); });
}

void OrchestraGlow::animate(std::chrono::milliseconds step) {
    const double seconds = std::chrono::duration<double>(step).count();
    const double goal = active_ ? 1 : 0;
    // With a fade of 0.3 seconds, one step of 0.033 adds 0.11. Nine ticks reach 0.99 and the tenth
    // is clamped to 1.
    const double fadeStep = seconds / OrchestraGlowLook::fadeSeconds;
    presence_ =
        presence_ < goal ? std::min(goal, presence_ + fadeStep) : std::max(goal, presence_ - fadeStep);
    if (pulsing_) pulseSeconds_ += seconds;
    // The timer ends once the fade has arrived and no pulse is running. The two calls below still
    // run on that last tick, so the final state is drawn or the faded glow hidden.
    if (presence_ == goal && !(pulsing_ && !AnimationTimer::reducesMotion())) ticks_.reset();
    follow();
    update();
}

OrchestraGlowLook::Glow OrchestraGlow::look() const {
    // Without a bright state the still, dim look is returned and pulse time plays no part;
    // otherwise the swing blends the look.
    if (!OrchestraGlowLook::isBright(active_, pulsing_, AnimationTimer::reducesMotion()))
        return OrchestraGlowLook::glow(false, peakBrightness_);
    return OrchestraGlowLook::interpolated(glowSwing(pulseSeconds_, OrchestraGlowLook::pulseSeconds),
                                           peakBrightness_);
}

void OrchestraGlow::follow() {
    if (!target_) return;
    // Both geometries are in the parent's coordinates, so the glow has to move along when its
    // target is reparented. setParent hides a widget, which is why visibility is set after it.
    if (parentWidget() != target_->parentWidget()) setParent(target_->parentWidget());
    // Grown by the spread on all sides to make room for the shadows: a target of 100 by 30 gets an
    // overlay of 152 by 82.
    setGeometry(target_->geometry().adjusted(-spread, -spread, spread, spread));
    const bool shown = presence_ > 0 && target_->isVisible();
    setVisible(shown);
    if (shown) raise();
}

bool OrchestraGlow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_) switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
            follow();
            break;
        default:
            break;
        }
    // Events are watched and not consumed, so the target still handles its own moves and resizes.
    return QWidget::eventFilter(watched, event);
}

void OrchestraGlow::paintEvent(QPaintEvent*) {
    if (presence_ <= 0) return;
    const OrchestraGlowLook::Glow g = look();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Takes the spread off again, which gives the target's own rectangle in the overlay's
    // coordinates.
    const QRectF bounds = QRectF(rect()).adjusted(spread, spread, -spread, -spread);
    const auto shape = [&](double inset) {
        QPainterPath path;
        const QRectF r = bounds.adjusted(inset, inset, -inset, -inset);
        // The radius shrinks with the inset, so inner outlines keep corners concentric with the
        // border, down to square ones.
        const double radius = std::max(0.0, cornerRadius_ - inset);
        path.addRoundedRect(r, radius, radius);
        return path;
    };
    // Each shadow as rings of the border widening outwards, fainter the further they reach: a
    // soft falloff close to a blur of the border, without an offscreen pass. Drawn only outside
    // the border, so that the decorated view's own face stays clear.
    painter.save();
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    painter.setClipPath(outside.subtracted(shape(0)));
    const auto shadow = [&](double opacity, double radius) {
        constexpr int rings = 8;
        for (int i = rings; i >= 1; --i) {
            const double reach = radius * i / rings;
            // The pen is centred half a line width inside the border, so the extra width carries
            // the ring exactly reach beyond the edge. For a radius of 16 the rings reach 2, 4 and
            // so on to 16; a point 3 outside is covered by seven of the eight, each with an eighth
            // of the opacity.
            QPen pen(glowColour(opacity * presence_ / rings), g.lineWidth + 2 * reach);
            pen.setJoinStyle(Qt::RoundJoin);
            painter.strokePath(shape(g.lineWidth / 2), pen);
        }
    };
    shadow(g.innerShadowOpacity, g.innerShadowRadius);
    shadow(g.outerShadowOpacity, g.outerShadowRadius);
    painter.restore();
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomRight());
    gradient.setColorAt(0, glowColour(g.startOpacity * presence_));
    gradient.setColorAt(1, glowColour(g.endOpacity * presence_));
    QPen stroke(QBrush(gradient), g.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    stroke.setMiterLimit(10);
    // Insetting by half the line width keeps the whole stroke within the target's bounds.
    painter.strokePath(shape(g.lineWidth / 2), stroke);
}

OrchestraEffortLabel::OrchestraEffortLabel(QWidget* parent) : QWidget(parent) {
    setFont(TextStyles::font(TextStyle::caption));
    setAccessibleName(tr("Radodedov"));
    QMetaObject::invokeMethod(
        this,
        [this] {
            twinkle_ = true;
            // Checked once for starting the timer, whereas sparkle checks again whenever it is
            // asked. Under reduced motion at this point no timer is made.
            if (!AnimationTimer::reducesMotion())
                ticks_ = AnimationTimer::shared().every(glowFrame, [this] {
                    breathSeconds_ += std::chrono::duration<double>(glowFrame).count();
                    update();
                });
            update();
        },
        Qt::QueuedConnection);
}

// The header only declares TimerHandle, and unique_ptr needs its full type to delete it, so this
// cannot be defaulted there.
OrchestraEffortLabel::~OrchestraEffortLabel() = default;

OrchestraGlowLook::Sparkle OrchestraEffortLabel::sparkle() const {
    const bool lit = twinkle_ && !AnimationTimer::reducesMotion();
    if (!lit) return OrchestraGlowLook::sparkle(false);
    const OrchestraGlowLook::Sparkle dim = OrchestraGlowLook::sparkle(false);
    const OrchestraGlowLook::Sparkle bright = OrchestraGlowLook::sparkle(true);
    const double t = glowSwing(breathSeconds_, OrchestraGlowLook::pulseSeconds);
    // Both values are blended by the same swing. Opacities of 0.4 and 1.0 would give 0.7 halfway.
    return {.opacity = dim.opacity + (bright.opacity - dim.opacity) * t,
            .scale = dim.scale + (bright.scale - dim.scale) * t};
}

QSize OrchestraEffortLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const int side = metrics.height();
    // Symbol, a gap of 4, the text and 2 to spare. paintEvent starts the text at the same side +
    // 4, so the two have to change together.
    return {side + 4 + metrics.horizontalAdvance(tr("Radodedov")) + 2, side + 2};
}

void OrchestraEffortLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QColor colour = TextColours::resolved(AppTheme::orchestra());
    const QFontMetrics metrics(font());
    const int side = metrics.height();
    const OrchestraGlowLook::Sparkle look = sparkle();
    const QPointF centre(side / 2.0, height() / 2.0);
    painter.save();
    painter.setOpacity(look.opacity);
    // Moving the origin to the symbol's centre before scaling makes it grow and shrink in place.
    // The saved state is restored afterwards, so the text keeps its full opacity and size.
    painter.translate(centre);
    painter.scale(look.scale, look.scale);
    const QPixmap symbol = SymbolIcons::tinted("sparkles", side, colour, devicePixelRatioF());
    painter.drawPixmap(QRectF(-side / 2.0, -side / 2.0, side, side), symbol, QRectF(symbol.rect()));
    painter.restore();
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(QRectF(side + 4, 0, width() - side - 4, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     tr("Radodedov"));
}

} // namespace morvane
