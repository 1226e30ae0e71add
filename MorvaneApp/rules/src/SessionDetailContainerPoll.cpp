/*
 * Repeats a refresh, with a pause between rounds, for as long as the open chat is busy. A restart
 * begins a new chain of rounds, each finished refresh asks busy and either stops or sleeps, and
 * cancel ends the chain. Callbacks hold the state weakly and carry their poll's number, so late
 * ones do nothing once the poll is gone or replaced. The state has no lock, so calls and callbacks
 * must not overlap across threads.
 */
#include "MorvaneAppRules/SessionDetailContainerPoll.h"

#include <utility>

namespace morvane::SessionDetail {

struct ContainerDownloadPoll::State : std::enable_shared_from_this<State> {
    Schedule schedule;
    Refresh refresh;
    OpenChatBusy busy;
    // Each poll has its own number, so that the refresh of a cancelled one cannot go on.
    std::uint64_t generation = 0;
    bool running = false;
    std::unique_ptr<Pause> pause;

    void refreshThen(std::uint64_t poll) {
        std::weak_ptr<State> weak = weak_from_this();
        refresh([weak, poll] {
            if (const auto self = weak.lock()) self->refreshed(poll);
        });
    }

    void refreshed(std::uint64_t poll) {
        if (poll != generation || !running) return;
        // Asked only after a refresh, so even a restart with an idle chat refreshes once.
        if (!busy()) {
            running = false;
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        pause = schedule(interval, [weak, poll] {
            const auto self = weak.lock();
            if (!self || poll != self->generation || !self->running) return;
            self->pause.reset();
            self->refreshThen(poll);
        });
    }
};

ContainerDownloadPoll::ContainerDownloadPoll(Schedule schedule, Refresh refresh, OpenChatBusy busy)
    : state_(std::make_shared<State>()) {
    state_->schedule = std::move(schedule);
    state_->refresh = std::move(refresh);
    state_->busy = std::move(busy);
}

ContainerDownloadPoll::~ContainerDownloadPoll() {
    // Unlike cancel, this makes no last refresh.
    state_->pause.reset();
}

void ContainerDownloadPoll::restart() {
    cancel();
    state_->running = true;
    state_->refreshThen(++state_->generation);
}

void ContainerDownloadPoll::cancel() {
    if (!state_->running) return;
    state_->running = false;
    ++state_->generation;
    // Without a pause a refresh is already under way, so no extra one is made.
    if (!state_->pause) return;
    // The sleep ends early; the poll refreshes once more on its way out.
    state_->pause.reset();
    state_->refresh([] {});
}

bool ContainerDownloadPoll::running() const {
    return state_->running;
}

} // namespace morvane::SessionDetail
