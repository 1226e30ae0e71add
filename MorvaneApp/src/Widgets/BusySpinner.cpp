/*
 * Draws a ring of twelve spokes whose opacity fades around the circle, and turns it by moving one
 * counter. Showing the widget starts a repeating timer that advances the counter and asks for a
 * repaint; hiding it drops the timer, and painting reads only the current counter.
 */
#include "Widgets/BusySpinner.h"

#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "Widgets/AnimationTimer.h"

namespace morvane {

namespace {
constexpr int spokes = 12;
}

BusySpinner::BusySpinner(int diameter, const QColor& colour, QWidget* parent)
    : QWidget(parent), diameter_(diameter), colour_(colour) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setObjectName(QStringLiteral("BusySpinner"));
}

BusySpinner::~BusySpinner() = default;

void BusySpinner::showEvent(QShowEvent*) {
    if (AnimationTimer::reducesMotion()) return;
    // The callback captures `this`, which is sound because the handle is a member and dropping it
    // cancels the timer. Twelve steps of 80 ms make a turn in 960 ms.
    timer_ = AnimationTimer::shared().every(std::chrono::milliseconds(80), [this] {
        step_ = (step_ + 1) % spokes;
        update();
    });
}

void BusySpinner::hideEvent(QHideEvent*) {
    timer_.reset();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor base = colour_;
    if (!base.isValid()) {
        base = palette().color(QPalette::WindowText);
        base.setAlphaF(0.62f);
    }
    const QPointF centre(width() / 2.0, height() / 2.0);
    const qreal outer = std::min(width(), height()) / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < spokes; ++i) {
        QColor spoke = base;
        // With `step_` at 3, spoke 3 gets 0.2 of the base opacity and spoke 2, at 11/11, all of
        // it; adding `spokes` keeps the remainder from going negative.
        spoke.setAlphaF(
            float(base.alphaF() * (0.2 + 0.8 * (((i - step_ + spokes) % spokes) / double(spokes - 1)))));
        painter.setPen(QPen(spoke, std::max(1.0, outer * 0.22), Qt::SolidLine, Qt::RoundCap));
        const double angle = i * 2 * M_PI / spokes;
        painter.drawLine(centre + QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
                         centre + QPointF(std::cos(angle) * outer, std::sin(angle) * outer));
    }
}

} // namespace morvane
