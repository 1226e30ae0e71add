/*
 * Polls a frame source for a chat's guest screen and paints it, on its own or inside a floating
 * window. VMMonitorView asks for a frame on a session change, on being shown and on each timer
 * tick, and repaints unless refresh() finds nothing new. VMMonitorPiPWindow embeds one such view
 * and picks its chat from the caller's session and the shared selection. visible_ and dismissed_
 * record which chat is on show and which the user closed.
 */
#include "Panels/VMMonitorView.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextStyles.h"

namespace morvane {

GuestFrameSource::~GuestFrameSource() = default;

namespace {

constexpr auto waitingForScreenText = "Waiting for the guest's screen";
constexpr auto noGuestText = "No guest runs for this chat";

QString oneLineTitle(const Session& session) {
    return QString::fromStdString(RecentWorkEntryContent::oneLine(session.title));
}

} // namespace

VMMonitorView::VMMonitorView(std::shared_ptr<GuestFrameSource> frames, bool pictureInPicture, QWidget* parent)
    : QWidget(parent), frames_(std::move(frames)), pictureInPicture_(pictureInPicture),
      timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("vmMonitorView"));
    setMinimumSize(pictureInPicture ? 160 : 200, pictureInPicture ? 100 : 120);
    timer_->setInterval(refreshMillis);
    connect(timer_, &QTimer::timeout, this, &VMMonitorView::refresh);
    setAccessibleName(QStringLiteral("Guest screen"));
}

void VMMonitorView::setSession(std::optional<Session> session) {
    // Comparing optional ids makes going to or from no chat count as a change, while a newer
    // record of the same chat keeps its frame.
    const bool other = (session ? std::optional<SessionID>(session->id) : std::nullopt) !=
                       (session_ ? std::optional<SessionID>(session_->id) : std::nullopt);
    session_ = std::move(session);
    // Another chat's guest: the last chat's screen must not linger under its name.
    if (other) frame_ = QImage();
    refresh();
}

void VMMonitorView::refresh() {
    // Without a chat or a source this is null and goes on to replace frame_, so an old screen is
    // cleared.
    QImage next = session_ && frames_ ? frames_->frame(session_->id) : QImage();
    if (next.isNull() && session_ && frames_) {
        // Keep the last screen while the source has nothing newer to give.
        if (!frame_.isNull()) return;
    }
    // Copies of a QImage share a cache key, so an equal key means the same picture and no repaint.
    // A null image is let through because the status text may have changed, as when a chat is set
    // where there was none.
    if (next.cacheKey() == frame_.cacheKey() && !next.isNull()) return;
    frame_ = std::move(next);
    update();
}

QString VMMonitorView::statusText() const {
    if (!frame_.isNull()) return {};
    return QString::fromUtf8(session_ ? waitingForScreenText : noGuestText);
}

void VMMonitorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The timer does not run while hidden, so the frame is brought up to date before the first
    // tick 500 ms later.
    refresh();
    timer_->start();
}

void VMMonitorView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

void VMMonitorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), QColor(16, 16, 18));
    if (!frame_.isNull()) {
        // A 640x480 frame in a 320x200 view is scaled to 266x200 and drawn from x = (320 - 266) /
        // 2 = 27, leaving dark bars at the sides.
        const QSize fitted = frame_.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.drawImage(target, frame_);
        return;
    }
    painter.setPen(QColor(255, 255, 255, 150));
    painter.setFont(TextStyles::font(pictureInPicture_ ? TextStyle::caption : TextStyle::callout));
    painter.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, statusText());
}

VMMonitorPiPWindow::VMMonitorPiPWindow(std::shared_ptr<GuestFrameSource> frames, PiPSelection& selection,
                                       QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      selection_(selection) {
    setObjectName(QStringLiteral("vmMonitorPiP"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Guest picture in picture"));
    setAccessibleName(windowTitle());
    resize(defaultWidth, defaultHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 4, 4, 4);
    header->setSpacing(6);
    title_ = new ElidedLineLabel(Qt::ElideRight, this);
    title_->setFont(TextStyles::font(TextStyle::caption));
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(title_, 1);
    close_ = new QPushButton(QStringLiteral("×"), this);
    close_->setFlat(true);
    close_->setFocusPolicy(Qt::NoFocus);
    close_->setToolTip(QStringLiteral("Close the picture in picture"));
    close_->setAccessibleName(close_->toolTip());
    header->addWidget(close_);
    column->addLayout(header);

    monitor_ = new VMMonitorView(std::move(frames), true, this);
    column->addWidget(monitor_, 1);

    candidateRow_ = new QHBoxLayout;
    candidateRow_->setContentsMargins(6, 4, 6, 4);
    candidateRow_->setSpacing(4);
    candidateRow_->addStretch(1);
    column->addLayout(candidateRow_);

    connect(close_, &QPushButton::clicked, this, [this] {
        // The user set this chat aside: it stays away until the picture in picture goes.
        dismissed_ = visible_;
        visible_.reset();
        // The base class's hide, because this class's own would clear dismissed_ and the chat
        // could come back on the next show().
        QWidget::hide();
    });
}

void VMMonitorPiPWindow::show(const Session& session, const std::vector<Session>& candidates) {
    const Session* featured = &session;
    // The pick counts only while that chat is among the candidates; otherwise the session passed
    // in is featured.
    if (const std::optional<SessionID>& pick = selection_.featured())
        for (const Session& candidate : candidates)
            if (candidate.id == *pick) featured = &candidate;
    if (dismissed_ && *dismissed_ == featured->id) return;

    title_->setText(oneLineTitle(*featured));
    title_->setToolTip(oneLineTitle(*featured));
    monitor_->setSession(*featured);

    for (QPushButton* button : candidateButtons_)
        delete button;
    candidateButtons_.clear();
    for (const Session& candidate : candidates) {
        if (candidate.id == featured->id) continue;
        auto* button = new QPushButton(oneLineTitle(candidate), this);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFont(TextStyles::font(TextStyle::caption2));
        button->setToolTip(QStringLiteral("Show this chat's guest"));
        button->setAccessibleName(button->text());
        // Copied for the click handler, as candidate refers into the caller's vector.
        const SessionID id = candidate.id;
        connect(button, &QPushButton::clicked, this, [this, id] { selection_.setFeatured(id); });
        // The stretch stays last: with two buttons already in the row, count() is 3 and the next
        // goes in at index 2.
        candidateRow_->insertWidget(candidateRow_->count() - 1, button);
        candidateButtons_.push_back(button);
    }

    visible_ = featured->id;
    // Only the first time, so a later show() leaves the window where it is. Without a primary
    // screen placed_ stays false and the next show() tries again.
    if (!placed_) placeAtTopTrailingCorner();
    QWidget::show();
    raise();
}

void VMMonitorPiPWindow::hide() {
    for (QPushButton* button : candidateButtons_)
        delete button;
    candidateButtons_.clear();
    monitor_->setSession(std::nullopt);
    visible_.reset();
    // Forgetting the dismissal lets the closed chat appear again on the next show().
    dismissed_.reset();
    QWidget::hide();
}

void VMMonitorPiPWindow::placeAtTopTrailingCorner() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    constexpr int margin = 16;
    const bool rightToLeft = QGuiApplication::layoutDirection() == Qt::RightToLeft;
    // QRect::right() is left + width - 1, hence the + 1. For an area 1920 wide from 0 and a window
    // 320 wide, x = 1919 - 320 - 16 + 1 = 1584, which leaves 16 pixels free at the right.
    const int x = rightToLeft ? area.left() + margin : area.right() - width() - margin + 1;
    move(x, area.top() + margin);
    placed_ = true;
}

} // namespace morvane
