/*
 * Draws the two widgets of the picture in picture that depend on shared models. The snapshot card
 * keeps no picture of its own: it reads the snapshot store again on each signal and each paint,
 * and lays a state overlay exactly over the fitted picture. The stack hint wraps the featured
 * content and gives up a strip at one side for the tab, following the stack model's flags.
 */
#include "VMViews/VMMonitorPiPViews.h"

#include <QPainter>
#include <QPainterPath>

#include "VMViews/VMMonitorOverlay.h"
#include "VMViews/VMMonitorPiPSnapshotStore.h"
#include "VMViews/VMMonitorPiPState.h"

namespace morvane {

VMMonitorPiPSnapshotCard::VMMonitorPiPSnapshotCard(VMMonitorPiPSnapshotStore& store, SessionID sessionID,
                                                   QWidget* parent)
    : QWidget(parent), store_(store), sessionID_(std::move(sessionID)) {
    setObjectName(QStringLiteral("vmMonitorPiPSnapshotCard"));
    setMinimumSize(240, 150);
    // An empty id means that many entries changed at once, so the card refreshes then as well as
    // for its own chat.
    const auto mine = [this](const std::optional<SessionID>& id) {
        if (!id || *id == sessionID_) refresh();
    };
    connect(&store_, &VMMonitorPiPSnapshotStore::snapshotsChanged, this, mine);
    connect(&store_, &VMMonitorPiPSnapshotStore::overlayStatesChanged, this, mine);
    refresh();
}

QRect VMMonitorPiPSnapshotCard::pictureRect() const {
    const QImage picture = store_.image(sessionID_);
    if (picture.isNull() || picture.height() <= 0) return {};
    // Fits the whole picture and centres it. A 1024 by 768 picture in a 240 by 150 card becomes
    // 200 by 150, placed 20 pixels from the left.
    const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void VMMonitorPiPSnapshotCard::refresh() {
    // Without a picture the state is ignored, as there would be no rectangle for an overlay to
    // cover.
    const std::optional<VMMonitorOverlayState> state =
        store_.image(sessionID_).isNull() ? std::nullopt : store_.overlayState(sessionID_);
    // The overlay takes its state at construction, so a different state means deleting it and
    // making another; the same state keeps the existing widget.
    if (overlay_ && (!state || overlay_->state() != *state)) {
        delete overlay_;
        overlay_ = nullptr;
    }
    if (state && !overlay_) {
        overlay_ = new VMMonitorStateOverlay(*state, this);
        overlay_->show();
    }
    if (overlay_) overlay_->setGeometry(pictureRect());
    update();
}

void VMMonitorPiPSnapshotCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (overlay_) overlay_->setGeometry(pictureRect());
}

void VMMonitorPiPSnapshotCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QImage picture = store_.image(sessionID_);
    if (picture.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), picture);
}

VMMonitorPiPStackHint::VMMonitorPiPStackHint(VMMonitorPiPStackModel& model, int tabWidth, QWidget* content,
                                             QWidget* parent)
    : QWidget(parent), model_(model), tabWidth_(tabWidth), content_(content) {
    setObjectName(QStringLiteral("vmMonitorPiPStackHint"));
    setAttribute(Qt::WA_TranslucentBackground);
    content_->setParent(this);
    connect(&model_, &VMMonitorPiPStackModel::changed, this, [this] {
        relayout();
        update();
    });
    relayout();
}

bool VMMonitorPiPStackHint::tabShown() const {
    return model_.hasOthers() && !model_.fanned();
}

// Depends on hasOthers but not on fanned, so the content keeps its place when the fan opens and
// only the tab disappears.
QRect VMMonitorPiPStackHint::contentRect() const {
    if (!model_.hasOthers()) return rect();
    return model_.fanRight() ? rect().adjusted(0, 0, -tabWidth_, 0) : rect().adjusted(tabWidth_, 0, 0, 0);
}

// Wider than the visible strip: at width 336 with a tab of 16 on the right, this spans 16 to 336
// while the content covers 0 to 320. The content is a child and paints above it, leaving the last
// 16 pixels in view.
QRect VMMonitorPiPStackHint::tabRect() const {
    return model_.fanRight() ? rect().adjusted(tabWidth_, 0, 0, 0) : rect().adjusted(0, 0, -tabWidth_, 0);
}

void VMMonitorPiPStackHint::relayout() {
    content_->setGeometry(contentRect());
}

void VMMonitorPiPStackHint::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

void VMMonitorPiPStackHint::paintEvent(QPaintEvent*) {
    if (!tabShown()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tab;
    // Half a pixel inward on each side keeps the one pixel outline within the widget's edge.
    tab.addRoundedRect(QRectF(tabRect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(tab, QColor::fromRgbF(0.17f, 0.17f, 0.17f));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.18f), 1));
    painter.drawPath(tab);
}

} // namespace morvane
