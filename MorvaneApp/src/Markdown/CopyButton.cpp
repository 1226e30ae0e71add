/*
 * Copies a stored text to the clipboard on a click and paints the matching icon, either two sheets
 * or a checkmark while the copy is being confirmed. The confirmed state ends when a shared
 * animation timer fires, when the button is hidden or when its owner resets it. A second class
 * places such a button in the top right corner of an area of a host widget and fades it with
 * hovering. It either follows the host's own events through an event filter, or leaves area, text
 * and hovering to its caller.
 */
#include "Markdown/CopyButton.h"

#include <QClipboard>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "Theme/ThemeQt.h"

namespace morvane {

// The fixed square is 11 pixels wider than the symbol, so size 11 gives a 22 pixel button. Without
// a focus policy, a click leaves keyboard focus where it was.
CopyButton::CopyButton(QString text, QString help, double size, QWidget* parent)
    : QAbstractButton(parent), text_(std::move(text)), help_(std::move(help)), size_(size) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(help_);
    setAccessibleName(help_);
    const int side = static_cast<int>(size_ + 11);
    setFixedSize(side, side);
    connect(this, &QAbstractButton::clicked, this, &CopyButton::perform);
}

CopyButton::~CopyButton() = default;

QSize CopyButton::sizeHint() const {
    const int side = static_cast<int>(size_ + 11);
    return {side, side};
}

void CopyButton::perform() {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text_);
    setCopied(true);
    // A second click during the confirmation drops the pending reset, so the checkmark stays for a
    // full period from the latest click.
    resetTask_.reset();
    // The button owns its timer: a button that goes takes its pending reset along.
    resetTask_ = AnimationTimer::shared().after(copyConfirmationTime, [this] {
        resetTask_.reset();
        setCopied(false);
    });
}

void CopyButton::reset() {
    resetTask_.reset();
    setCopied(false);
}

void CopyButton::setCopied(bool copied) {
    copied_ = copied;
    setToolTip(copied ? tr("Copied") : help_);
    update();
}

void CopyButton::hideEvent(QHideEvent* event) {
    // View state starts afresh when the button shows again.
    reset();
    QAbstractButton::hideEvent(event);
}

void CopyButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QColor text = qColor(AppTheme::primaryText().resolved(dark));
    QColor material = palette().color(QPalette::Base);
    material.setAlphaF(0.85f);
    QColor border = text;
    border.setAlphaF(0.14f);
    // The half pixel inset centres the 1 pixel border on pixel centres and keeps it inside the
    // widget: 22 pixels wide gives edges at 0.5 and 21.5.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(border, 1));
    painter.setBrush(material);
    painter.drawRoundedRect(frame, 6, 6);

    // The symbol, drawn at the font size: two overlapping sheets, or a checkmark.
    const qreal s = size_;
    const QPointF centre = QRectF(rect()).center();
    if (copied_) {
        QPen pen(QColor(dark ? "#32d74b" : "#28a745"), std::max(1.5, s / 7));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        QPainterPath check;
        check.moveTo(centre + QPointF(-s * 0.38, 0));
        check.lineTo(centre + QPointF(-s * 0.1, s * 0.3));
        check.lineTo(centre + QPointF(s * 0.4, -s * 0.32));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
    } else {
        QColor secondary = text;
        secondary.setAlphaF(0.6f);
        painter.setPen(QPen(secondary, std::max(1.0, s / 11)));
        const qreal w = s * 0.58, h = s * 0.72;
        // The back sheet sits 0.12 s up and left of centre; moving the front one by 0.24 s puts it
        // equally far down and right, so the pair stays centred.
        const QRectF back(centre.x() - w / 2 - s * 0.12, centre.y() - h / 2 - s * 0.12, w, h);
        const QRectF front = back.translated(s * 0.24, s * 0.24);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(back, s * 0.1, s * 0.1);
        // Filling the front sheet covers most of the back sheet's outline where they overlap.
        painter.setBrush(material);
        painter.drawRoundedRect(front, s * 0.1, s * 0.1);
    }
}

CopyAffordance::CopyAffordance(QWidget* host, QString text, QString help)
    : CopyAffordance(Manual{}, host, std::move(help)) {
    follows_ = true;
    button_->setText(text);
    host->setAttribute(Qt::WA_Hover);
    host->installEventFilter(this);
    area_ = host->rect();
    place();
}

// The host is the parent of both this object and the button, so they go with it. The button starts
// transparent and without text.
CopyAffordance::CopyAffordance(Manual, QWidget* host, QString help)
    : QObject(host), host_(host), button_(new CopyButton({}, std::move(help), 11, host)),
      opacity_(new QGraphicsOpacityEffect(button_)), fade_(new QVariantAnimation(this)) {
    opacity_->setOpacity(0);
    button_->setGraphicsEffect(opacity_);
    // The invisible button never takes a click meant for the view below.
    button_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    fade_->setDuration(150);
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(fade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { opacity_->setOpacity(value.toReal()); });
    button_->show();
}

void CopyAffordance::setArea(const QRect& area, const QString& text) {
    // The checkmark is dropped only when both area and text differ: the same text moved elsewhere,
    // or text changing in place, keeps it.
    if (area_ != area && button_->copyText() != text) button_->reset();
    area_ = area;
    button_->setText(text);
    place();
}

void CopyAffordance::place() {
    const int inset = 6;
    // QRect::right() is one less than the true edge, hence the 1. An area from 0 with width 200
    // puts a 22 pixel button at 172, ending 6 pixels before the edge.
    button_->move(area_.right() + 1 - inset - button_->width(), area_.top() + inset);
    button_->raise();
}

void CopyAffordance::setHovering(bool hovering) {
    // Entering can deliver both Enter and HoverEnter; the second must not restart the fade.
    if (hovering_ == hovering) return;
    hovering_ = hovering;
    button_->setAttribute(Qt::WA_TransparentForMouseEvents, !hovering);
    fade_->stop();
    // Starting from the current opacity avoids a jump when the pointer leaves halfway through a
    // fade.
    fade_->setStartValue(opacity_->opacity());
    fade_->setEndValue(hovering ? 1.0 : 0.0);
    fade_->start();
}

qreal CopyAffordance::opacity() const {
    return opacity_->opacity();
}

bool CopyAffordance::eventFilter(QObject* watched, QEvent* event) {
    if (follows_ && watched == host_) {
        switch (event->type()) {
        case QEvent::HoverEnter:
        case QEvent::Enter:
            setHovering(true);
            break;
        case QEvent::HoverLeave:
        case QEvent::Leave:
            setHovering(false);
            break;
        case QEvent::Resize:
            area_ = host_->rect();
            place();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace morvane
