/*
 * Draws three dots whose opacities follow from one step number, which is derived from the clock
 * each time and not counted up by ticks, so a late or missed tick cannot put it out of phase.
 * Showing the widget reads the clock and starts the shared timer, each tick reads it again and
 * asks for a repaint, and hiding drops the timer handle. Painting uses only the stored step.
 */
#include "SessionDetailView/AnimatedEllipsis.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "MorvaneAppRules/TranscriptScrollRules.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// 1 January 2001, UTC, against the system clock's epoch (1970).
constexpr std::chrono::seconds referenceDate{978307200};

} // namespace

AnimatedEllipsis::AnimatedEllipsis(QWidget* parent, WallClock clock)
    : QWidget(parent), clock_(std::move(clock)) {
    // Must come before readClock(), since calling an empty std::function throws.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setObjectName(QStringLiteral("AnimatedEllipsis"));
    readClock();
}

AnimatedEllipsis::~AnimatedEllipsis() = default;

double AnimatedEllipsis::dotOpacity(int index) const {
    return TranscriptScroll::ellipsisDotOpacity(step_, index);
}

QSize AnimatedEllipsis::sizeHint() const {
    const QFontMetricsF metrics(font());
    return QSize(int(std::ceil(metrics.horizontalAdvance(QStringLiteral("...")))),
                 int(std::ceil(metrics.height())));
}

void AnimatedEllipsis::showEvent(QShowEvent*) {
    readClock();
    // The step read just above then stays as it is until the widget is next shown.
    if (AnimationTimer::reducesMotion()) return;
    timer_ = AnimationTimer::shared().every(TranscriptScroll::ellipsisTick, [this] {
        readClock();
        update();
    });
}

void AnimatedEllipsis::hideEvent(QHideEvent*) {
    timer_.reset();
}

void AnimatedEllipsis::readClock() {
    // A clock at 978307201.2 s after 1970 gives 1200 ms here.
    const auto sinceReference =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch() - referenceDate);
    step_ = TranscriptScroll::ellipsisStep(sinceReference);
}

void AnimatedEllipsis::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const QColor colour = palette().color(foregroundRole());
    const qreal dot = metrics.horizontalAdvance(QLatin1Char('.'));
    // drawText() takes the baseline, not the top: in a height of 20 with a font height of 16 and
    // an ascent of 12, it lies at 2 + 12 = 14.
    const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    for (int i = 0; i < 3; ++i) {
        painter.setPen(TextColours::withOpacity(colour, dotOpacity(i)));
        painter.drawText(QPointF(i * dot, baseline), QStringLiteral("."));
    }
}

} // namespace morvane
