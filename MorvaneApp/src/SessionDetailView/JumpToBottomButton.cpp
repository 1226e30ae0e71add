#include "SessionDetailView/JumpToBottomButton.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Widgets/AnimationTimer.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr auto tooltip = "Jump to the latest message";
// Black at 18 % under the circle, 1 down, blurred over 4.
constexpr double shadowOpacity = 0.18;
constexpr double shadowBlur = 4;
constexpr double shadowOffset = 1;
constexpr std::chrono::milliseconds slideFrame{16};

double jumpButtonEaseInOut(double progress) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

} // namespace

JumpToBottomButton::JumpToBottomButton(std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)),
      accent_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    setObjectName(QStringLiteral("JumpToBottomButton"));
    setToolTip(QString::fromUtf8(tooltip));
    setAccessibleName(QString::fromUtf8(tooltip));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void JumpToBottomButton::setColours(const AppPalette& palette) {
    if (palette.accent == accent_) return;
    accent_ = palette.accent;
    update();
}

JumpToBottomButton::~JumpToBottomButton() = default;

void JumpToBottomButton::setRestingGeometry(const QRect& rest) {
    rest_ = rest;
    applyPresence();
}

void JumpToBottomButton::setPresented(bool presented, bool animated) {
    const bool moving = slideTimer_ != nullptr;
    presented_ = presented;
    if (!animated || AnimationTimer::reducesMotion()) {
        slideTimer_.reset();
        progress_ = presented ? 1 : 0;
        applyPresence();
        return;
    }
    const double goal = presented ? 1 : 0;
    if (progress_ == goal) {
        applyPresence();
        return;
    }
    // A slide under way turns back from where it is.
    if (!moving) slideTimer_ = AnimationTimer::shared().every(slideFrame, [this] { step(); });
    applyPresence();
}

double JumpToBottomButton::presence() const {
    return jumpButtonEaseInOut(progress_);
}

void JumpToBottomButton::step() {
    const double stride = double(slideFrame.count()) / double(slide.count());
    const double goal = presented_ ? 1 : 0;
    progress_ = presented_ ? std::min(goal, progress_ + stride) : std::max(goal, progress_ - stride);
    // Within a rounding of the goal is at it: frames of 16 ms do not divide 150 exactly.
    if (std::abs(progress_ - goal) < 1e-9) progress_ = goal;
    if (progress_ == goal) slideTimer_.reset();
    applyPresence();
}

void JumpToBottomButton::applyPresence() {
    if (progress_ <= 0 && !presented_) {
        setGraphicsEffect(nullptr);
        hide();
        return;
    }
    const double shown = presence();
    // Out of sight, the widget's top is at the list's bottom edge.
    const int below = bottomGap + diameter + shadowRoom;
    setGeometry(rest_.translated(0, int(std::lround(below * (1 - shown)))));
    if (shown >= 1) {
        // At rest it paints directly, not through an offscreen copy.
        setGraphicsEffect(nullptr);
    } else {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
        if (!fade) {
            fade = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(fade);
        }
        fade->setOpacity(shown);
    }
    if (isHidden()) {
        show();
        raise();
    }
}

QSize JumpToBottomButton::sizeHint() const {
    return {diameter + 2 * shadowRoom, diameter + 2 * shadowRoom};
}

bool JumpToBottomButton::hitButton(const QPoint& pos) const {
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= (diameter / 2.0) * (diameter / 2.0);
}

void JumpToBottomButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double radius = diameter / 2.0;

    // The shadow: rings fading outward, their overlap adding up to the full opacity at the edge.
    painter.setPen(Qt::NoPen);
    constexpr int rings = 5;
    for (int i = rings; i >= 1; --i) {
        const double spread = shadowBlur * i / rings;
        painter.setBrush(QColor(0, 0, 0, int(255 * shadowOpacity / rings)));
        painter.drawEllipse(centre + QPointF(0, shadowOffset), radius + spread - shadowBlur / 2,
                            radius + spread - shadowBlur / 2);
    }

    // A translucent disc of the window's colour, darker while pressed, lighter under the mouse.
    // On a dark surface the disc is lifted towards the text colour, or it would vanish into it.
    QColor fill = palette().color(QPalette::Window);
    if (fill.lightnessF() < 0.5) {
        const QColor text = palette().color(QPalette::WindowText);
        constexpr float lift = 0.14f;
        fill.setRgbF(fill.redF() + (text.redF() - fill.redF()) * lift,
                     fill.greenF() + (text.greenF() - fill.greenF()) * lift,
                     fill.blueF() + (text.blueF() - fill.blueF()) * lift);
    }
    if (isDown())
        fill = fill.darker(112);
    else if (underMouse())
        fill = fill.lighter(104);
    fill.setAlphaF(0.92f);
    painter.setBrush(fill);
    painter.drawEllipse(centre, radius, radius);

    // The separator's outline, inside the edge.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(TextColours::resolved(AppTheme::hairline()), 0.5));
    painter.drawEllipse(centre, radius - 0.25, radius - 0.25);

    // The chevron, semibold at the size of 13-point text.
    QPainterPath chevron;
    chevron.moveTo(centre + QPointF(-5, -2.5));
    chevron.lineTo(centre + QPointF(0, 2.5));
    chevron.lineTo(centre + QPointF(5, -2.5));
    painter.setPen(QPen(TextColours::resolved(accent_), 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(chevron);
}

} // namespace morvane
