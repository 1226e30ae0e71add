/*
 * Keeps one fraction, revealed_, from which the holder's width, the content's offset and the
 * opacity are all worked out. setShown picks the target, swaps the content for its picture when
 * hiding, and starts a timer whose steps go through setRevealed. That asks the row for new room,
 * and resizeEvent places the content again once the room is given. During a run target_ says where
 * the change is heading and revealed_ how far it has come.
 */
#include "Widgets/SlideFadeReveal.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QMetaObject>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Widgets/AnimationTimer.h"

namespace morvane {

namespace {

constexpr std::chrono::milliseconds slideFadeStep{16};

// Slow at both ends, the halves meeting at 0.5: t of 0.25 gives 0.125, and 0.75 gives 0.875.
double slideFadeEased(double t) {
    return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
}

} // namespace

SlideFadeReveal::SlideFadeReveal(QWidget* content, QWidget* parent, std::chrono::milliseconds duration)
    : QWidget(parent), content_(content), duration_(duration) {
    content_->setParent(this);
    content_->hide();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setEnabled(false);
    content_->setGraphicsEffect(fade_);
    hide();
}

// Defaulted here because the header only declares TimerHandle, and unique_ptr needs the whole type
// to delete it.
SlideFadeReveal::~SlideFadeReveal() = default;

QSize SlideFadeReveal::fullSize() const {
    if (!content_->isVisible() && !leaving_.isNull()) return leavingSize_;
    return content_->sizeHint().expandedTo(content_->minimumSizeHint());
}

QSize SlideFadeReveal::sizeHint() const {
    const QSize full = fullSize();
    return {static_cast<int>(std::lround(revealed_ * full.width())), full.height()};
}

QSize SlideFadeReveal::minimumSizeHint() const {
    return sizeHint();
}

void SlideFadeReveal::setShown(bool shown, bool animated) {
    const double target = shown ? 1 : 0;
    const bool first = !told_;
    told_ = true;
    // The first call must pass even when it hides, as target_ already starts at 0. Repeating the
    // current target leaves a running slide alone, whatever `animated` says.
    if (!first && target == target_) return;
    target_ = target;
    if (shown) {
        leaving_ = {};
        content_->show();
    } else {
        if (revealed_ > 0 && content_->isVisible()) {
            // The picture of what goes, at its full opacity: the holder fades it itself.
            fade_->setEnabled(false);
            leavingSize_ = content_->size();
            leaving_ = content_->grab();
        }
        content_->hide();
    }
    const bool animates = !first && animated && !AnimationTimer::reducesMotion() && window()->isVisible();
    if (!animates) {
        timer_.reset();
        setRevealed(target_);
        return;
    }
    // A reversal goes on from where it stands: told to hide at 0.4, it passes 0.2 halfway through
    // a full duration.
    const double start = revealed_;
    auto elapsed = std::make_shared<std::chrono::milliseconds>(0);
    timer_ = AnimationTimer::shared().every(slideFadeStep, [this, start, elapsed] {
        *elapsed += slideFadeStep;
        // With 250 ms the sixteenth step reaches 256, which is cut to 1, so the run ends exactly
        // on its target.
        const double t = std::min(1.0, double(elapsed->count()) / double(duration_.count()));
        setRevealed(start + (target_ - start) * slideFadeEased(t));
        // The timer goes once its own call has returned.
        if (t >= 1)
            QMetaObject::invokeMethod(
                this,
                [this, finished = timer_.get()] {
                    // setShown may have started another run before this queued call arrives; the
                    // comparison keeps that run's timer.
                    if (timer_.get() == finished) timer_.reset();
                },
                Qt::QueuedConnection);
    });
    // The first step is the timer's; until then the holder stands where it was.
    setRevealed(start);
}

void SlideFadeReveal::setRevealed(double amount) {
    revealed_ = std::clamp(amount, 0.0, 1.0);
    if (revealed_ <= 0 && target_ <= 0) leaving_ = {};
    fade_->setOpacity(revealed_);
    fade_->setEnabled(revealed_ < 1);
    // Shown content keeps its holder, even while it has no room yet.
    setVisible(revealed_ > 0 || target_ > 0);
    updateGeometry();
    placeContent();
    update();
}

void SlideFadeReveal::placeContent() {
    const QSize full = fullSize();
    // With a full width of 120 and revealed_ at 0.25, the holder asks for 30 and x is -90, so the
    // trailing 30 pixels show.
    const int x = -static_cast<int>(std::lround((1 - revealed_) * full.width()));
    content_->setGeometry(x, (height() - full.height()) / 2, full.width(), full.height());
}

bool SlideFadeReveal::event(QEvent* event) {
    // The content asks for other room (a longer title): the row is told, the content placed.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        placeContent();
    }
    return QWidget::event(event);
}

void SlideFadeReveal::paintEvent(QPaintEvent*) {
    if (leaving_.isNull() || content_->isVisible() || revealed_ <= 0) return;
    QPainter painter(this);
    painter.setOpacity(revealed_);
    const int x = -static_cast<int>(std::lround((1 - revealed_) * leavingSize_.width()));
    painter.drawPixmap(QPoint(x, (height() - leavingSize_.height()) / 2), leaving_);
}

void SlideFadeReveal::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeContent();
}

} // namespace morvane
