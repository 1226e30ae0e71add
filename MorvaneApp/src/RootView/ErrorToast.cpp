#include "RootView/ErrorToast.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "MorvaneAppRules/RootViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {

namespace {
// The message is padded by 8 inside its rounded fill and the whole by 16 from the column.
constexpr int innerPadding = 8;
constexpr int outerPadding = 16;
constexpr qreal toastCornerRadius = 8;
} // namespace

ErrorToast::ErrorToast(std::shared_ptr<AppStoreState> store, QWidget* host)
    : QWidget(host), store_(std::move(store)), host_(host) {
    setObjectName(QStringLiteral("errorToast"));
    setAccessibleName(QStringLiteral("Error"));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(innerPadding + 2, innerPadding, innerPadding + 2, innerPadding);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    QFont caption = text_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    text_->setFont(caption);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    text_->setPalette(palette);
    // The label lets the click through to the toast.
    text_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(text_);
    hide();
    host_->installEventFilter(this);
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

ErrorToast::~ErrorToast() {
    reader_.reset();
    expiry_.reset();
}

void ErrorToast::render() {
    const std::optional<std::string> message = store_->lastError();
    benign_ = store_->lastErrorIsBenign();
    const bool opensChat = store_->lastErrorSessionID().has_value();
    setToolTip(QString::fromUtf8(RootViewRules::toastToolTip(opensChat).data()));
    if (message != shown_) {
        shown_ = message;
        expiry_.reset();
        if (message) {
            // The wait belongs to this message: a newer one starts its own, and this one's end
            // then clears nothing.
            const std::string waitedFor = *message;
            std::weak_ptr<AppStoreState> weak = store_;
            expiry_ = AnimationTimer::shared().after(
                std::chrono::duration_cast<std::chrono::milliseconds>(RootViewRules::toastLifetime),
                [this, weak, waitedFor] {
                    expiry_.reset();
                    auto store = weak.lock();
                    if (store && RootViewRules::toastExpiryClears(store->lastError(), waitedFor))
                        store->setLastError(std::nullopt);
                });
        }
    }
    text_->setText(message ? QString::fromStdString(*message) : QString());
    setVisible(message.has_value());
    if (message) {
        place();
        raise();
    }
    update();
}

void ErrorToast::keepClearOf(QWidget* widget) {
    clearOf_.emplace_back(widget);
    widget->installEventFilter(this);
    if (isVisible()) place();
}

void ErrorToast::place() {
    // One line when the column has room for it, wrapped to the column's width otherwise.
    const int sideMargins = 2 * (innerPadding + 2);
    const int available = std::max(0, host_->width() - 2 * outerPadding);
    const int line = text_->fontMetrics().horizontalAdvance(text_->text()) + 2;
    const int width = std::min(available, line + sideMargins);
    const int textWidth = std::max(1, width - sideMargins);
    text_->setFixedWidth(textWidth);
    const int height = text_->heightForWidth(textWidth) + 2 * innerPadding;
    QRect placed((host_->width() - width) / 2, host_->height() - outerPadding - height, width, height);
    // What it keeps clear of can stand one above the other (a pending request's bar over the
    // composer): moved above one, it is checked against all of them again, until it covers none.
    for (std::size_t pass = 0; pass <= clearOf_.size(); ++pass) {
        bool moved = false;
        for (const QPointer<QWidget>& kept : clearOf_) {
            if (!kept || !host_->isAncestorOf(kept) || !kept->isVisibleTo(host_)) continue;
            const QRect clear(kept->mapTo(host_, QPoint(0, 0)), kept->size());
            if (!placed.intersects(clear)) continue;
            // Above it, though never off the column's top: a column too short for both keeps the
            // toast in view over the composer.
            const int top = std::max(outerPadding / 2, clear.top() - outerPadding / 2 - height);
            if (top == placed.top()) continue;
            placed.moveTop(top);
            moved = true;
        }
        if (!moved) break;
    }
    setGeometry(placed);
}

void ErrorToast::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const RootViewRules::RGB fill = RootViewRules::toastFill(benign_);
    QColor colour = QColor::fromRgbF(float(fill.red), float(fill.green), float(fill.blue));
    colour.setAlphaF(float(RootViewRules::toastOpacity));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), toastCornerRadius, toastCornerRadius);
    painter.fillPath(path, colour);
}

void ErrorToast::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    const RootViewRules::ToastClick click = RootViewRules::toastClick(store_->lastErrorSessionID());
    if (click.open) store_->setOpenSessionID(click.open);
    store_->setLastError(std::nullopt);
}

bool ErrorToast::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host_ && event->type() == QEvent::Resize && isVisible()) place();
    if (watched != host_ && isVisible()) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            place();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace morvane
