#pragma once

// The open chat's list over time. A chat just opened stays invisible while its first layout
// settles and is shown already at its end: once its content height has held still for 0.08 s,
// at the latest 0.45 s after the switch. While the user stays at the end (or the list settles)
// new events, the chat turning busy and a new approval request scroll it to the end; a message
// sent scrolls it there wherever the user was. Once the user has scrolled away, the jump button
// shows. The view tells the controller what changed and does what it answers; main thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane {

// The pauses' clock: the application's timers, or one a test moves by hand.
class TranscriptScrollClock {
public:
    class Pause {
    public:
        virtual ~Pause() = default;
    };
    virtual ~TranscriptScrollClock() = default;
    // Calls `done` once after `delay`, unless the returned pause goes first.
    virtual std::unique_ptr<Pause> after(std::chrono::milliseconds delay, std::function<void()> done) = 0;
};

struct TranscriptScrollState {
    // At the end or within the follow threshold of it: new content is followed, no jump button.
    bool isScrolledToBottom = true;
    // The first layout of a chat just opened: following jumps, width changes don't animate and
    // scrolling away leaves `isScrolledToBottom` set.
    bool settling = false;
    // The list is drawn; until then it is fully transparent and nothing of it animates.
    bool revealed = false;
    // The rounded content height, recorded only until the list is revealed.
    int contentHeight = 0;
    friend bool operator==(const TranscriptScrollState&, const TranscriptScrollState&) = default;
};

// What of the store makes the list scroll when it changes.
struct TranscriptFollowInputs {
    std::size_t eventCount = 0; // raw events of the open transcript, not display items
    bool isBusy = false;
    std::optional<std::string> firstApprovalID;
    std::int64_t scrollToBottomRequest = 0;
    friend bool operator==(const TranscriptFollowInputs&, const TranscriptFollowInputs&) = default;
};

class TranscriptScrollController {
public:
    static constexpr std::chrono::milliseconds settlePause{300};
    static constexpr std::chrono::milliseconds revealPause{150};
    static constexpr std::chrono::milliseconds settleScrollPause{80};

    struct Actions {
        // Scroll to the end, animated or at once. It need not set `isScrolledToBottom`: the
        // geometry the scroll reports does.
        std::function<void(bool animated)> scrollToEnd;
        // The state changed: opacity, jump button, animations.
        std::function<void()> stateChanged;
    };

    TranscriptScrollController(TranscriptScrollClock& clock, Actions actions);
    ~TranscriptScrollController();
    TranscriptScrollController(const TranscriptScrollController&) = delete;
    TranscriptScrollController& operator=(const TranscriptScrollController&) = delete;

    const TranscriptScrollState& state() const { return state_; }
    // The jump button shows while the list is drawn and away from its end.
    bool jumpButtonShown() const { return state_.revealed && !state_.isScrolledToBottom; }

    // The list was first shown, or another chat opened: the reveal starts over. What is left of
    // a reveal under way is done first, at once. The next geometry and inputs are the new
    // list's first: they are recorded, and move nothing.
    void chatOpened();
    // The list went away: a reveal under way finishes at once, a settle scroll is dropped.
    void stop();

    // The scroll geometry changed: the distance from the visible part's end to the content's.
    void scrollGeometryChanged(double distanceFromEnd);
    // The content's height changed (unrounded).
    void contentHeightChanged(double height);
    // The store's values behind following, at each change of any of them.
    void inputsChanged(const TranscriptFollowInputs& inputs);

private:
    enum class RevealStep { none, settling, revealing };
    class Notify;

    void finishReveal();
    void revealPauseEnded();
    void recordContentHeight(int height);
    void startSettleScroll();
    void settleScrollPauseEnded();

    TranscriptScrollClock& clock_;
    Actions actions_;
    TranscriptScrollState state_;
    RevealStep revealStep_ = RevealStep::none;
    std::unique_ptr<TranscriptScrollClock::Pause> revealPause_;
    std::unique_ptr<TranscriptScrollClock::Pause> settleScroll_;
    std::optional<bool> lastAtBottom_;
    std::optional<int> lastContentHeight_;
    std::optional<TranscriptFollowInputs> lastInputs_;
};

} // namespace morvane
