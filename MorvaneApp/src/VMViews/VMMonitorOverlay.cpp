/*
 * Paints two passing layers over a view and works out whether a widget can be seen. The state
 * overlay and the click flash each let an animation drive an opacity that their paint code reads,
 * and leave mouse events to what lies beneath. The visibility reader filters the events of its
 * owner widget and of that widget's window: owner events make it look up the window again, window
 * events make it report, and a report ends in a queued write if the value differs.
 */
#include "VMViews/VMMonitorOverlay.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>
#include <QWindow>

#include "Widgets/SymbolIcons.h"
#include "Widgets/TextStyles.h"

namespace morvane {

VMMonitorOverlayLook overlayLook(VMMonitorOverlayState state) {
    switch (state) {
    case VMMonitorOverlayState::paused:
        return {"pause.circle.fill", "Paused", 0.72};
    case VMMonitorOverlayState::workingInBackground:
        return {"apple.terminal.circle.fill", "Working in the background\u2026", 0.72};
    case VMMonitorOverlayState::waiting:
        return {"hourglass.circle.fill", "Waiting\u2026", 0.62};
    }
    return {"pause.circle.fill", "Paused", 0.72};
}

VMMonitorStateOverlay::VMMonitorStateOverlay(VMMonitorOverlayState state, QWidget* parent)
    : QWidget(parent), state_(state), fade_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("vmMonitorStateOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(
        QString::fromUtf8(overlayLook(state).text.data(), qsizetype(overlayLook(state).text.size())));
    fade_->setDuration(200);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        opacity_ = value.toDouble();
        update();
    });
}

void VMMonitorStateOverlay::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Being shown again does not replay the fade-in on an overlay that is already visible, nor
    // does it turn round a fade-out in progress.
    if (fade_->state() == QAbstractAnimation::Running || opacity_ > 0) return;
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->start();
}

void VMMonitorStateOverlay::fadeOutAndDelete() {
    fade_->stop();
    setAccessibleName({});
    // Starting from the current opacity avoids a jump: an overlay withdrawn at 0.4 goes from 0.4
    // to 0, still over 200 ms.
    fade_->setStartValue(opacity_);
    fade_->setEndValue(0.0);
    // Connected here and not in the constructor, or the end of the fade-in would delete the
    // overlay too.
    connect(fade_, &QVariantAnimation::finished, this, &QObject::deleteLater);
    fade_->start();
}

void VMMonitorStateOverlay::paintEvent(QPaintEvent*) {
    const VMMonitorOverlayLook look = overlayLook(state_);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    QColor dim = QColor::fromRgbF(0.08f, 0.08f, 0.08f);
    // This alpha multiplies with the painter's opacity: halfway through a fade, 0.72 dims as 0.36.
    dim.setAlphaF(float(look.dimOpacity));
    painter.fillRect(rect(), dim);

    QFont font = TextStyles::font(TextStyle::title3);
    font.setWeight(QFont::DemiBold);
    const QString text = QString::fromUtf8(look.text.data(), qsizetype(look.text.size()));
    const QFontMetrics metrics(font);
    constexpr int symbolSide = 40;
    const int textWidth = metrics.horizontalAdvance(text);
    // Padding is 20 at each side and 14 above and below, with 10 between symbol and text. Text 120
    // wide and 20 high gives a card of 160 × 98, which in a 640 × 400 overlay starts at (240,
    // 151).
    const QSize card(std::max(symbolSide, textWidth) + 2 * 20, symbolSide + 10 + metrics.height() + 2 * 14);
    const QRect cardRect(QPoint((width() - card.width()) / 2, (height() - card.height()) / 2), card);
    // The blurred material of a dark card: a translucent dark grey over the dimmed frame.
    QPainterPath shape;
    shape.addRoundedRect(cardRect, 14, 14);
    painter.fillPath(shape, QColor(58, 58, 62, 200));
    painter.setPen(QColor(255, 255, 255, 30));
    painter.drawPath(shape);

    const QPixmap symbol = SymbolIcons::tinted(look.symbol, symbolSide, Qt::white, devicePixelRatioF());
    // QRect::center() rounds down for an even width, hence the + 1: a card from 240 to 399 has its
    // centre at 319, and the symbol starts at 300, leaving 60 on both sides.
    painter.drawPixmap(
        QRect(cardRect.center().x() - symbolSide / 2 + 1, cardRect.top() + 14, symbolSide, symbolSide),
        symbol);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(
        QRect(cardRect.left(), cardRect.top() + 14 + symbolSide + 10, cardRect.width(), metrics.height()),
        Qt::AlignCenter, text);
}

ClickFlashView::ClickFlashView(std::function<void()> onFinished, QWidget* parent)
    : QWidget(parent), onFinished_(std::move(onFinished)), fade_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("clickFlash"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    fade_->setDuration(fadeMillis);
    fade_->setEasingCurve(QEasingCurve::OutCubic);
    fade_->setStartValue(0.3);
    fade_->setEndValue(0.0);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        opacity_ = value.toDouble();
        update();
    });
    fade_->start();
    // Slightly longer than the fade, so the owner removes a flash that is already invisible.
    QTimer::singleShot(lifeMillis, Qt::PreciseTimer, this, [this] { finish(); });
}

ClickFlashView::~ClickFlashView() {
    // A flash deleted before its timer fires still reports its end. The callback can therefore run
    // during destruction, where it must not throw.
    finish();
}

void ClickFlashView::finish() {
    // Once, whether the flash ran its course or its view went first.
    std::function<void()> done = std::exchange(onFinished_, nullptr);
    // `onFinished_` is already empty here, so a callback that deletes this view does not get
    // called again by the destructor.
    if (done) done();
}

void ClickFlashView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor white(Qt::white);
    white.setAlphaF(float(opacity_));
    painter.fillRect(rect(), white);
}

WindowVisibilityReader::WindowVisibilityReader(QWidget* owner, std::function<bool()> read,
                                               std::function<void(bool)> write)
    : QObject(owner), owner_(owner), read_(std::move(read)), write_(std::move(write)) {
    owner_->installEventFilter(this);
    track();
}

WindowVisibilityReader::~WindowVisibilityReader() {
    // `owner_` is left alone: it is the parent, and may itself be in the middle of destruction
    // when it deletes this child.
    QObject::disconnect(visibilityConnection_);
    if (window_) window_->removeEventFilter(this);
}

bool WindowVisibilityReader::eventFilter(QObject* watched, QEvent* event) {
    if (watched == owner_) {
        switch (event->type()) {
        // These events can give the owner another window, or a native window where it had none.
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::WinIdChange:
            track();
            break;
        default:
            break;
        }
    } else if (watched == window_ && event->type() == QEvent::Expose) {
        report();
    }
    // The base class returns false, so events are observed here and still reach their target.
    return QObject::eventFilter(watched, event);
}

void WindowVisibilityReader::track() {
    QWidget* top = owner_->window();
    // Null until Qt has created the native window, so the constructor's call may find none and a
    // later owner event picks it up.
    QWindow* window = top ? top->windowHandle() : nullptr;
    if (window != window_) {
        // The old window's reports must not reach us any more.
        QObject::disconnect(visibilityConnection_);
        if (window_) window_->removeEventFilter(this);
        window_ = window;
        exposedSinceShown_ = false;
        if (window_) {
            window_->installEventFilter(this);
            visibilityConnection_ = connect(window_, &QWindow::visibilityChanged, this, [this] { report(); });
        }
    }
    // A widget hears of its showing before its window is on screen: read the window once the
    // showing is done.
    QMetaObject::invokeMethod(this, &WindowVisibilityReader::report, Qt::QueuedConnection);
}

void WindowVisibilityReader::report() {
    // In no window there is nothing to hide behind.
    if (!window_) {
        notify(true);
        return;
    }
    const QWindow::Visibility visibility = window_->visibility();
    // A minimized window still counts as visible to QWidget::isVisible(), so the window's own
    // state is checked as well.
    const bool shown =
        owner_->window()->isVisible() && visibility != QWindow::Hidden && visibility != QWindow::Minimized;
    if (!shown) {
        exposedSinceShown_ = false;
        notify(false);
        return;
    }
    // A window just shown is taken as seen until the window system first says otherwise, so
    // that a monitor does not pause for the moment before the first exposure.
    if (window_->isExposed()) exposedSinceShown_ = true;
    // After a show, no exposure yet gives true; the first exposure sets the flag and gives true;
    // being fully covered later gives false. Hiding or minimizing clears the flag, so the next
    // show begins with the same benefit of the doubt.
    notify(window_->isExposed() || !exposedSinceShown_);
}

void WindowVisibilityReader::notify(bool visible) {
    QPointer<WindowVisibilityReader> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, visible] {
            // Comparing on delivery, not when queued, drops repeats: if two reports of true are
            // waiting and the first write changes what `read_` returns, the second writes nothing.
            // Queuing also keeps `write_` from running inside the event being filtered.
            if (self && self->read_() != visible) self->write_(visible);
        },
        Qt::QueuedConnection);
}

} // namespace morvane
