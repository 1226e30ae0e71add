#include "MorvaneAppRules/TranscriptScrollController.h"

#include <utility>

#include "MorvaneAppRules/TranscriptScrollRules.h"

namespace morvane {

// Tells the view once when a call changed the state, after the call is done with it.
class TranscriptScrollController::Notify {
public:
    explicit Notify(TranscriptScrollController& controller)
        : controller_(controller), before_(controller.state_) {}
    ~Notify() {
        if (controller_.state_ != before_ && controller_.actions_.stateChanged)
            controller_.actions_.stateChanged();
    }
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

private:
    TranscriptScrollController& controller_;
    TranscriptScrollState before_;
};

TranscriptScrollController::TranscriptScrollController(TranscriptScrollClock& clock, Actions actions)
    : clock_(clock), actions_(std::move(actions)) {}

// The pauses go with their handles, without calling back.
TranscriptScrollController::~TranscriptScrollController() = default;

void TranscriptScrollController::chatOpened() {
    Notify notify(*this);
    // An earlier reveal's last steps run now, before this one's first, so that they cannot
    // show the new chat early.
    finishReveal();
    lastAtBottom_.reset();
    lastContentHeight_.reset();
    lastInputs_.reset();
    state_.settling = true;
    state_.revealed = false;
    recordContentHeight(0);
    state_.isScrolledToBottom = true;
    revealStep_ = RevealStep::settling;
    revealPause_ = clock_.after(settlePause, [this] { revealPauseEnded(); });
}

void TranscriptScrollController::stop() {
    Notify notify(*this);
    finishReveal();
    settleScroll_.reset();
}

void TranscriptScrollController::finishReveal() {
    revealPause_.reset();
    if (revealStep_ == RevealStep::settling) state_.settling = false;
    if (revealStep_ != RevealStep::none) state_.revealed = true;
    revealStep_ = RevealStep::none;
}

void TranscriptScrollController::revealPauseEnded() {
    Notify notify(*this);
    revealPause_.reset();
    if (revealStep_ == RevealStep::settling) {
        state_.settling = false;
        revealStep_ = RevealStep::revealing;
        revealPause_ = clock_.after(revealPause, [this] { revealPauseEnded(); });
    } else if (revealStep_ == RevealStep::revealing) {
        state_.revealed = true;
        revealStep_ = RevealStep::none;
    }
}

void TranscriptScrollController::scrollGeometryChanged(double distanceFromEnd) {
    const bool atBottom = TranscriptScroll::isAtBottom(distanceFromEnd);
    if (lastAtBottom_ == atBottom) return;
    lastAtBottom_ = atBottom;
    Notify notify(*this);
    // While settling, the list may pass through heights that put the end out of view; only
    // reaching it counts.
    if (state_.settling) {
        if (atBottom) state_.isScrolledToBottom = true;
    } else {
        state_.isScrolledToBottom = atBottom;
    }
}

void TranscriptScrollController::contentHeightChanged(double height) {
    const int rounded = TranscriptScroll::roundedContentHeight(height);
    if (lastContentHeight_ == rounded) return;
    lastContentHeight_ = rounded;
    if (state_.revealed) return;
    Notify notify(*this);
    recordContentHeight(rounded);
}

void TranscriptScrollController::recordContentHeight(int height) {
    if (state_.contentHeight == height) return;
    state_.contentHeight = height;
    startSettleScroll();
}

void TranscriptScrollController::startSettleScroll() {
    settleScroll_.reset();
    if (state_.revealed || state_.contentHeight <= 0) return;
    settleScroll_ = clock_.after(settleScrollPause, [this] { settleScrollPauseEnded(); });
}

void TranscriptScrollController::settleScrollPauseEnded() {
    Notify notify(*this);
    settleScroll_.reset();
    if (actions_.scrollToEnd) actions_.scrollToEnd(false);
    state_.revealed = true;
    // A height the scroll itself reported is of no more use once the list shows.
    settleScroll_.reset();
}

void TranscriptScrollController::inputsChanged(const TranscriptFollowInputs& inputs) {
    const std::optional<TranscriptFollowInputs> last = std::exchange(lastInputs_, inputs);
    // The list's first values are where it starts from.
    if (!last || *last == inputs) return;
    bool scroll = false;
    bool animated = false;
    if (state_.isScrolledToBottom) {
        const bool grew = inputs.eventCount != last->eventCount;
        const bool becameBusy = inputs.isBusy && !last->isBusy;
        const bool newRequest = inputs.firstApprovalID && inputs.firstApprovalID != last->firstApprovalID;
        if (grew || becameBusy || newRequest) {
            scroll = true;
            animated = !state_.settling;
        }
    }
    // A message sent goes to the end wherever the user was.
    if (inputs.scrollToBottomRequest != last->scrollToBottomRequest) {
        scroll = true;
        animated = true;
    }
    if (scroll && actions_.scrollToEnd) actions_.scrollToEnd(animated);
}

} // namespace morvane
