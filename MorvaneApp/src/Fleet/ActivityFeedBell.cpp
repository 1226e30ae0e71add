#include "Fleet/ActivityFeedBell.h"

#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QScreen>
#include <QStyleOptionToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "Fleet/ActivityFeedList.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/AppPalette.h"
#include "Widgets/PopoverFrame.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// The system's red.
const ThemeColour bellDotRed{{0.95, 0.23, 0.19, 1}, {1.00, 0.27, 0.23, 1}};

// The popover sits this far below the bell, as an arrow pointing at it would hold it off.
constexpr int bellPopoverGap = 2;

} // namespace

ActivityFeedBell::ActivityFeedBell(std::shared_ptr<AppStoreState> store, std::shared_ptr<OpenChat> openChat,
                                   QWidget* parent)
    : QToolButton(parent), store_(std::move(store)), openChat_(std::move(openChat)) {
    setObjectName(QStringLiteral("ActivityFeedBell"));
    setText(QStringLiteral("Activity"));
    setAccessibleName(QStringLiteral("Activity"));
    setToolTip(QStringLiteral("Fleet activity"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    retint();
    connect(this, &QToolButton::clicked, this, [this] { setShowingPopover(!showingPopover_); });
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

ActivityFeedBell::~ActivityFeedBell() {
    reader_.reset();
    if (popover_) {
        popover_->removeEventFilter(this);
        delete popover_;
    }
}

ActivityFeedList* ActivityFeedBell::list() const {
    return list_.data();
}

void ActivityFeedBell::render() {
    const bool unread = openChat_->feedUnreadCount() >= 1;
    if (unread == unread_) return;
    unread_ = unread;
    update();
}

void ActivityFeedBell::retint() {
    const int side = iconSize().height();
    setIcon(QIcon(SymbolIcons::tinted("bell", side, TextColours::primary(*this), devicePixelRatioF())));
}

void ActivityFeedBell::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The bell is drawn in the text colour, which only a change of palette brings.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) retint();
}

QRect ActivityFeedBell::dotRect() const {
    // Where the style puts the icon: inside the button's frame, 2 points in from the leading
    // edge beside a title, centred without one.
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const QRect button = style()->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButton, this);
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    const QRect label = button.adjusted(frame, frame, -frame, -frame);
    const QSize icon = iconSize();
    QRect iconRect(QPoint(), icon);
    if (toolButtonStyle() == Qt::ToolButtonTextBesideIcon && !text().isEmpty())
        iconRect.moveTopLeft(QPoint(label.left() + 2, label.top() + (label.height() - icon.height()) / 2));
    else
        iconRect.moveCenter(label.center());
    iconRect = QStyle::visualRect(layoutDirection(), rect(), iconRect);
    // Over the icon's top-trailing corner, 2 points further out and 1 point up.
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const int x = rightToLeft ? iconRect.left() - 2 : iconRect.right() + 1 + 2 - dotDiameter;
    return {x, iconRect.top() - 1, dotDiameter, dotDiameter};
}

void ActivityFeedBell::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    if (!unread_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TextColours::resolved(bellDotRed));
    painter.drawEllipse(QRectF(dotRect()));
}

void ActivityFeedBell::setShowingPopover(bool showing) {
    if (showing == showingPopover_) return;
    showingPopover_ = showing;
    if (!showing) {
        closePopoverFrame(popover_, this);
        return;
    }
    popover_ = makePopoverFrame(QStringLiteral("activityFeedPopover"));
    popover_->setAccessibleName(QStringLiteral("Fleet activity"));
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(0, 0, 0, 0);
    // The popover takes the list's size, which grows with the feed.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    list_ = new ActivityFeedList(
        store_, [this] { setShowingPopover(false); }, popover_);
    layout->addWidget(list_);
    popover_->adjustSize();
    placePopover();
    popover_->show();
    // The system's dismissal closes it as a press on the bell does; a new size places it anew.
    popover_->installEventFilter(this);
    // From now on only events stamped later than this moment count as unread.
    openChat_->markFeedSeen();
}

void ActivityFeedBell::placePopover() {
    const QSize size = popover_->size();
    const QPoint anchor = mapToGlobal(QPoint(width() / 2, height()));
    QPoint topLeft(anchor.x() - size.width() / 2, anchor.y() + bellPopoverGap);
    if (const QScreen* shown = screen()) {
        const QRect room = shown->availableGeometry();
        topLeft.setX(
            std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
        topLeft.setY(
            std::clamp(topLeft.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    }
    popover_->move(topLeft);
}

bool ActivityFeedBell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popover_) {
        if (event->type() == QEvent::Hide && showingPopover_) {
            showingPopover_ = false;
            popover_->removeEventFilter(this);
            std::exchange(popover_, nullptr)->deleteLater();
        } else if (event->type() == QEvent::Resize) {
            placePopover();
        }
    }
    return QToolButton::eventFilter(watched, event);
}

} // namespace morvane
