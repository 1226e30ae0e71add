/*
 * Keeps one floating panel with the live monitor of a featured chat and fans cards of the other
 * candidates out beside it while the pointer is there. `show` picks the chat and fills the panel;
 * enter and leave reports drive `fanOut` and, after a delay, `collapseFan`; a click on a card goes
 * to `select`, which swaps the panel's content. `shownSession_` decides which candidates count as
 * others, so it is set before they are listed. The floated chat's id is published in the shared
 * state, where that chat's own monitor panel reads it and stops fetching.
 */
#include "VMViews/VMMonitorPiPController.h"

#include <QCloseEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "VMViews/VMMonitorPanel.h"
#include "VMViews/VMMonitorPiPSnapshotStore.h"
#include "VMViews/VMMonitorPiPViews.h"

namespace morvane {

namespace {

constexpr int cardRadius = 10;
// In pixels, as the sum of the horizontal and vertical distance: 2 across and 2 down is already a
// drag, 2 across and 1 down is still a click.
constexpr int dragThreshold = 4;

// The monitor's and the cards' rounded shape.
void clipRounded(QWidget& widget) {
    // Pixels outside the mask are neither painted nor hit by the mouse. The mask is a fixed region
    // made for one size, so it has to be computed again after a resize.
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(widget.size())), cardRadius, cardRadius);
    widget.setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// Keeps its child's rounded clip in step with its size.
class RoundedClip final : public QWidget {
public:
    explicit RoundedClip(QWidget* child) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
        setMinimumSize(240, 150);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        clipRounded(*this);
    }
};

} // namespace

NonKeyPanel::NonKeyPanel(bool shadow, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus |
                          (shadow ? Qt::WindowFlags() : Qt::NoDropShadowWindowHint)),
      shadow_(shadow) {
    // Together with the window flag that refuses focus, this lets the panel appear and be clicked
    // while the keyboard stays with the window the user is typing in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Picture in Picture"));
}

HoverTrackingView::HoverTrackingView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
}

void HoverTrackingView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (onEnter) onEnter();
}

void HoverTrackingView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (onExit) onExit();
}

void HoverTrackingView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Measured in global coordinates, because the window moves under the pointer during a drag and
    // local positions would move with it.
    pressedAt_ = event->globalPosition().toPoint();
    windowAtPress_ = window()->pos();
    dragged_ = false;
    event->accept();
}

void HoverTrackingView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressedAt_) return QWidget::mouseMoveEvent(event);
    const QPoint delta = event->globalPosition().toPoint() - *pressedAt_;
    // Once set, this stays set until the next press, so dragging away and back to the starting
    // point does not end as a click.
    if (delta.manhattanLength() >= dragThreshold) dragged_ = true;
    if (dragged_ && dragsWindow) window()->move(windowAtPress_ + delta);
}

void HoverTrackingView::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressedAt_) return QWidget::mouseReleaseEvent(event);
    pressedAt_.reset();
    if (!dragged_ && onClick) onClick();
}

// Created on first use and never deleted, so its destructor does not run at exit, when the
// application object its widgets need may already be gone.
VMMonitorPiPController& VMMonitorPiPController::shared() {
    static auto* controller =
        new VMMonitorPiPController(VMMonitorPiPState::shared(), VMMonitorPiPSnapshotStore::shared());
    return *controller;
}

VMMonitorPiPController::VMMonitorPiPController(VMMonitorPiPState& state, VMMonitorPiPSnapshotStore& snapshots)
    : state_(state), snapshotStore_(snapshots), collapseTimer_(new QTimer(this)) {
    collapseTimer_->setSingleShot(true);
    collapseTimer_->setInterval(collapseDelayMillis);
    connect(collapseTimer_, &QTimer::timeout, this, [this] {
        // Asked again when the timer fires, so that a pointer registered over one of the
        // containers keeps the fan open.
        if (hoveredTokens_.empty()) collapseFan(true);
    });
}

VMMonitorPiPController::~VMMonitorPiPController() {
    collapseFan(false);
    // The panel has no parent widget, so nobody else would delete it. Its content goes with it,
    // and the monitor inside cancels its polling.
    delete panel_;
}

// The user's pick wins only while it is among the candidates; otherwise the session passed in is
// featured. The pick is not erased here, so it counts again if that chat returns to the list.
Session VMMonitorPiPController::resolveFeatured(const VMMonitorPiPState& state, const Session& session,
                                                const std::vector<Session>& candidates) {
    if (const std::optional<SessionID>& pick = state.userFeaturedSessionID())
        for (const Session& candidate : candidates)
            if (candidate.id == *pick) return candidate;
    return session;
}

// Compares with the chat in the panel, not with the one passed to `show`, because a pick by the
// user can make the two differ. While nothing is shown, every candidate is returned.
std::vector<Session> VMMonitorPiPController::otherCandidates() const {
    std::vector<Session> others;
    for (const Session& candidate : candidates_)
        if (candidate.id != shownSession_) others.push_back(candidate);
    return others;
}

void VMMonitorPiPController::show(const Session& session, const std::vector<Session>& candidates,
                                  std::shared_ptr<VMMonitorStore> store) {
    currentStore_ = std::move(store);
    candidates_ = candidates;
    // The store and the candidates are taken over before the dismissal check, so they stay current
    // even when the panel is kept away.
    const Session featured = resolveFeatured(state_, session, candidates_);
    // The user closed this chat's panel: it stays away until `hide` or another chat.
    if (dismissedSession_ == featured.id) return;
    dismissedSession_.reset();
    if (panel_) {
        // The same chat keeps its monitor. Rebuilding it on repeated calls would throw away its
        // last frame and restart its polling.
        if (shownSession_ != featured.id) {
            setPanelContent(featuredContainer(featured, currentStore_));
            shownSession_ = featured.id;
        }
        updateStackHint();
        snapshotStore_.setCandidates(otherCandidates(), currentStore_);
        if (!panel_->isVisible()) panel_->show();
    } else {
        panel_ = new NonKeyPanel(true);
        panel_->setObjectName(QStringLiteral("vmMonitorPiPPanel"));
        panel_->resize(panelWidth, panelHeight);
        panel_->installEventFilter(this);
        setPanelContent(featuredContainer(featured, currentStore_));
        // The position is worked out from the panel's width, so the panel must have its size
        // first; doing it before `show` avoids a jump on screen.
        positionTopTrailing(*panel_);
        panel_->show();
        shownSession_ = featured.id;
        updateStackHint();
        snapshotStore_.setCandidates(otherCandidates(), currentStore_);
    }
    // Published for a chat that is now in the panel. The monitor panel of the same chat answers by
    // dropping its own frame and pointing to the floating window.
    state_.setVisibleSessionID(featured.id);
}

// Takes ownership of `content`. A widget accepts a new layout only after its old one is gone, and
// deleting a layout does not delete the widgets in it, so the old widget, its item and the layout
// are deleted one after the other.
void VMMonitorPiPController::setPanelContent(QWidget* content) {
    if (QLayout* old = panel_->layout()) {
        while (QLayoutItem* item = old->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        delete old;
    }
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

QWidget* VMMonitorPiPController::featuredContainer(const Session& session,
                                                   const std::shared_ptr<VMMonitorStore>& store) {
    auto* monitor = new VMMonitorPanel(session, true, store, state_);
    auto* hint = new VMMonitorPiPStackHint(stackModel_, tabWidth, new RoundedClip(monitor));
    // The cast holds because `hostContainer` creates a HoverTrackingView and returns it as a plain
    // widget.
    auto* container = static_cast<HoverTrackingView*>(hostContainer(hint, featuredToken));
    container->dragsWindow = true;
    return container;
}

QWidget* VMMonitorPiPController::fanContainer(const Session& session,
                                              const std::shared_ptr<VMMonitorStore>& store) {
    auto* card = new RoundedClip(new VMMonitorPiPSnapshotCard(snapshotStore_, session.id));
    auto* container =
        static_cast<HoverTrackingView*>(hostContainer(card, QString::fromStdString(session.id.rawValue())));
    QPointer<VMMonitorPiPController> self(this);
    // A card does not keep the store alive. If the store has gone by the time of the click, the
    // new monitor gets a null store and shows its placeholder without polling.
    std::weak_ptr<VMMonitorStore> weakStore = store;
    container->onClick = [self, session, weakStore] {
        if (self) self->select(session, weakStore.lock());
    };
    return container;
}

// Wraps `root` so that entering and leaving it is reported under `token`. The featured panel has a
// fixed token and a card uses its chat's id, which lets the controller tell which of them the
// pointer is over. The callbacks hold the controller weakly.
QWidget* VMMonitorPiPController::hostContainer(QWidget* root, const QString& token) {
    auto* container = new HoverTrackingView;
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
    QPointer<VMMonitorPiPController> self(this);
    container->onEnter = [self, token] {
        if (self) self->hoverEnter(token);
    };
    container->onExit = [self, token] {
        if (self) self->hoverExit(token);
    };
    return container;
}

std::optional<QRect> VMMonitorPiPController::screenArea(QWidget* panel) const {
    QScreen* screen = panel && panel->screen() ? panel->screen() : QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry();
}

void VMMonitorPiPController::positionTopTrailing(QWidget& panel) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    panel.move(area.x() + area.width() - panel.width() - screenMargin, area.y() + screenMargin);
}

void VMMonitorPiPController::updateStackHint() {
    stackModel_.setHasOthers(candidates_.size() > 1);
    // The side is settled only while the fan is in, so cards already out do not change sides. The
    // roomier side wins and a tie goes right: on a screen from 0 to 1920, a card at 1500 that is
    // 300 wide has 120 on its right and 1500 on its left, so the fan opens left.
    if (panel_ && !fanShown_) {
        const QRect card = cardFrame();
        const std::optional<QRect> area = screenArea(panel_);
        bool right = true;
        if (area) {
            const int spaceRight = area->x() + area->width() - (card.x() + card.width());
            const int spaceLeft = card.x() - area->x();
            right = spaceRight >= spaceLeft;
        }
        stackModel_.setFanRight(right);
    }
    syncFeaturedFrame();
}

// The monitor's rectangle without the tab that hints at more chats. Fan slots and the side are
// computed from this, so they do not depend on whether the tab is showing.
QRect VMMonitorPiPController::cardFrame() const {
    if (!panel_) return {};
    const QRect frame = panel_->geometry();
    if (!tabShown_) return frame;
    return tabSide_ ? QRect(frame.x(), frame.y(), frame.width() - tabWidth, frame.height())
                    : QRect(frame.x() + tabWidth, frame.y(), frame.width() - tabWidth, frame.height());
}

void VMMonitorPiPController::syncFeaturedFrame() {
    if (!panel_ || fanShown_) return;
    const bool want = stackModel_.hasOthers();
    const bool side = stackModel_.fanRight();
    // Nothing to do when the tab is already as wanted. A change of side matters only while a tab
    // is wanted.
    if (want == tabShown_ && (!want || side == tabSide_)) return;
    // Must be read before the two flags change, because `cardFrame` uses them to subtract the tab
    // that is still part of the panel.
    const QRect card = cardFrame();
    tabShown_ = want;
    tabSide_ = side;
    // The monitor stays where it is on screen; the panel grows or shrinks on the tab's side.
    QRect frame = card;
    if (want) frame = side ? card.adjusted(0, 0, tabWidth, 0) : card.adjusted(-tabWidth, 0, 0, 0);
    // A tab on the left moves the panel's origin. The flag keeps `eventFilter` from taking that
    // move for a drag and coming back here in the middle of the change.
    settingFrame_ = true;
    panel_->setGeometry(frame);
    settingFrame_ = false;
}

// Slot i lies i card widths and gaps from the monitor. With a card 300 wide at x = 100 and a gap
// of 10, the slots to the right start at 410 and 720. Without a screen area they are not limited;
// with one, cards that would leave the screen are held at its edge and may overlap there.
std::vector<QRect> VMMonitorPiPController::fanSlots(const QRect& card, const std::optional<QRect>& screenArea,
                                                    int count, bool right) {
    std::vector<QRect> slots;
    for (int i = 1; i <= count; ++i) {
        int x = right ? card.x() + i * (card.width() + fanGap) : card.x() - i * (card.width() + fanGap);
        if (screenArea) {
            x = std::max(x, screenArea->x());
            x = std::min(x, screenArea->x() + screenArea->width() - card.width());
        }
        slots.emplace_back(x, card.y(), card.width(), card.height());
    }
    return slots;
}

void VMMonitorPiPController::fanOut(const std::shared_ptr<VMMonitorStore>& store) {
    if (!panel_ || candidates_.size() <= 1) return;
    const std::vector<Session> others = otherCandidates();
    if (others.empty()) return;
    // Clears what is left of an earlier fan, so the maps filled below start empty. The featured
    // panel's hover token survives this.
    collapseFan(false);
    const QRect card = cardFrame();
    const bool right = stackModel_.fanRight();
    stackModel_.setFanned(true);
    const std::vector<QRect> slots = fanSlots(card, screenArea(panel_), int(others.size()), right);
    auto* group = new QParallelAnimationGroup(this);
    for (std::size_t i = 0; i < others.size(); ++i) {
        auto* fan = new NonKeyPanel(false);
        fan->setObjectName(QStringLiteral("vmMonitorPiPFanPanel"));
        auto* layout = new QVBoxLayout(fan);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(fanContainer(others[i], store));
        // The slide has no start value and so begins at the geometry the card has when the
        // animation starts; placing it on the monitor makes it come out from there.
        fan->setGeometry(card);
        fan->show();
        fanPanels_[others[i].id] = fan;
        fanOrder_.push_back(others[i].id);
        auto* slide = new QPropertyAnimation(fan, "geometry", group);
        slide->setDuration(fanOutMillis);
        slide->setEasingCurve(QEasingCurve::OutQuad);
        slide->setEndValue(i < slots.size() ? slots[i] : card);
        group->addAnimation(slide);
    }
    // Each card starts hidden behind the one before it, the first right behind the monitor.
    for (auto it = fanOrder_.rbegin(); it != fanOrder_.rend(); ++it)
        fanPanels_[*it]->raise();
    panel_->raise();
    // From here on a move of the panel carries the cards along, and the tab and the side stay as
    // they are until the fan is in.
    fanShown_ = true;
    fanAnimation_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void VMMonitorPiPController::collapseFan(bool animated) {
    collapseTimer_->stop();
    if (fanAnimation_) fanAnimation_->stop();
    // The cards are taken out of the maps before they fold back. A fan opened during the fold then
    // gets cards of its own, and the finishing fold deletes only the ones it captured.
    std::vector<QWidget*> taken;
    for (auto& [id, fan] : fanPanels_)
        taken.push_back(fan);
    fanPanels_.clear();
    fanOrder_.clear();
    fanShown_ = false;
    stackModel_.setFanned(false);
    // The cards leave without reporting an exit.
    std::erase_if(hoveredTokens_, [](const QString& token) { return token != featuredToken; });
    // The timer, flags and tokens above are reset even when there are no cards, so calling this
    // without an open fan is fine.
    if (taken.empty()) return;
    if (animated && panel_) {
        const QRect card = cardFrame();
        auto* group = new QParallelAnimationGroup(this);
        for (QWidget* fan : taken) {
            auto* fold = new QPropertyAnimation(fan, "geometry", group);
            fold->setDuration(foldBackMillis);
            fold->setEasingCurve(QEasingCurve::InQuad);
            fold->setEndValue(card);
            group->addAnimation(fold);
        }
        connect(group, &QAbstractAnimation::finished, this, [taken] {
            for (QWidget* fan : taken) {
                fan->hide();
                fan->deleteLater();
            }
        });
        group->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    for (QWidget* fan : taken) {
        fan->hide();
        fan->deleteLater();
    }
}

void VMMonitorPiPController::repositionFan() {
    if (!fanShown_ || !panel_ || fanOrder_.empty()) return;
    // A slide still under way would carry the cards back to the old slots.
    if (fanAnimation_) fanAnimation_->stop();
    const std::vector<QRect> slots =
        fanSlots(cardFrame(), screenArea(panel_), int(fanOrder_.size()), stackModel_.fanRight());
    for (std::size_t i = 0; i < fanOrder_.size() && i < slots.size(); ++i) {
        const auto found = fanPanels_.find(fanOrder_[i]);
        if (found != fanPanels_.end()) found->second->setGeometry(slots[i]);
    }
}

void VMMonitorPiPController::select(const Session& session, const std::shared_ptr<VMMonitorStore>& store) {
    // Remembered in the shared state so that later `show` calls keep featuring this chat while it
    // is a candidate.
    state_.setUserFeaturedSessionID(session.id);
    if (panel_ && shownSession_ != session.id) {
        setPanelContent(featuredContainer(session, store));
        shownSession_ = session.id;
        updateStackHint();
        state_.setVisibleSessionID(session.id);
    }
    if (currentStore_) snapshotStore_.setCandidates(otherCandidates(), currentStore_);
    // Last, because this runs inside the clicked card's own callback. The cards are removed with
    // `deleteLater`, so that callback's container still exists until control is back in the event
    // loop.
    collapseFan(false);
}

void VMMonitorPiPController::hoverEnter(const QString& token) {
    hoveredTokens_.insert(token);
    // Moving from the panel to a card first empties the token set and starts the timer; arriving
    // on the card stops it here, before the fan folds.
    collapseTimer_->stop();
    if (fanShown_) return;
    if (currentStore_) fanOut(currentStore_);
}

void VMMonitorPiPController::hoverExit(const QString& token) {
    hoveredTokens_.erase(token);
    if (!hoveredTokens_.empty()) return;
    // Moving on to a card within the delay keeps the fan out.
    collapseTimer_->start();
}

void VMMonitorPiPController::hide() {
    collapseFan(false);
    snapshotStore_.clear();
    if (panel_) panel_->hide();
    // With no shown chat, the next `show` builds a new monitor even for the same chat. Forgetting
    // the dismissal lets a chat the user had closed appear again.
    shownSession_.reset();
    dismissedSession_.reset();
    state_.setVisibleSessionID(std::nullopt);
}

void VMMonitorPiPController::windowWillClose() {
    collapseFan(false);
    snapshotStore_.clear();
    // Remembers the closed chat so that repeated `show` calls for it do not bring the panel back.
    // Clearing the visible id hands the picture back to the chat's own panel.
    dismissedSession_ = shownSession_;
    state_.setVisibleSessionID(std::nullopt);
}

void VMMonitorPiPController::windowDidMove() {
    if (fanShown_) {
        repositionFan();
    } else {
        // A drag can make the other side the roomier one, so the side and the tab are worked out
        // again as the panel moves.
        updateStackHint();
    }
}

bool VMMonitorPiPController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_.data()) {
        if (event->type() == QEvent::Move && !settingFrame_) windowDidMove();
        if (event->type() == QEvent::Close) windowWillClose();
    }
    // The events are only observed; the panel still receives them and handles its own move and
    // close.
    return QObject::eventFilter(watched, event);
}

} // namespace morvane
