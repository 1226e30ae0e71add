#include "SessionDetailView/JumpToBottomButton.h"

#include <QPainter>
#include <QPainterPath>

#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr auto tooltip = "Jump to the latest message";
// Black at 18 % under the circle, 1 down, blurred over 4.
constexpr double shadowOpacity = 0.18;
constexpr double shadowBlur = 4;
constexpr double shadowOffset = 1;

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
