/*
 * A mutex-guarded queue carries values from writers on any thread to one coroutine. Writers change
 * the state and wake the waiters under the lock; the reader takes values until the queue is empty,
 * and only then looks at how the stream ended. The reader shares ownership of the channel, so
 * buffered values stay readable after the writers let go of theirs. Its destruction turns later
 * yields into no-ops.
 */
#pragma once

// The members of EventChannel<T>. Include it only from the one .cpp file that instantiates the
// channel of an element type (`template class EventChannel<T>;`): it pulls in Asio's handler
// machinery.

#include <deque>
#include <mutex>
#include <utility>

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

template <class T> struct EventChannel<T>::State {
    mutable std::mutex mutex;
    std::deque<T> values;
    bool finished = false;
    bool readerLeft = false;
    std::exception_ptr error;
    std::function<void()> readerGoneHook;
    WaiterList waiters;
};

template <class T> EventChannel<T>::EventChannel() : state_(std::make_unique<State>()) {}
template <class T> EventChannel<T>::~EventChannel() = default;

template <class T> void EventChannel<T>::yield(T value) {
    std::lock_guard guard(state_->mutex);
    if (state_->finished || state_->readerLeft) return;
    state_->values.push_back(std::move(value));
    state_->waiters.notifyAll();
}

template <class T> void EventChannel<T>::finish(std::exception_ptr failure) {
    std::lock_guard guard(state_->mutex);
    // The first ending stands: a normal finish followed by one with an error still ends the stream
    // normally.
    if (state_->finished) return;
    state_->finished = true;
    state_->error = std::move(failure);
    state_->waiters.notifyAll();
}

template <class T> bool EventChannel<T>::isFinished() const {
    std::lock_guard guard(state_->mutex);
    return state_->finished;
}

template <class T> void EventChannel<T>::onReaderGone(std::function<void()> hook) {
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->readerLeft) {
            // A hook set before the reader leaves replaces any earlier one.
            state_->readerGoneHook = std::move(hook);
            return;
        }
    }
    if (hook) hook();
}

template <class T> class EventChannel<T>::Reader final : public EventStream<T> {
public:
    explicit Reader(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

    ~Reader() override {
        State& state = *channel_->state_;
        std::function<void()> hook;
        {
            std::lock_guard guard(state.mutex);
            state.readerLeft = true;
            state.values.clear();
            // Taken out under the lock but run after it is released, so the hook may call back
            // into this channel without deadlocking on its mutex.
            hook = std::exchange(state.readerGoneHook, nullptr);
        }
        if (hook) hook();
    }

    boost::asio::awaitable<std::optional<T>> next() override {
        // The reader holds the channel, so the state outlives every wait below.
        State& state = *channel_->state_;
        for (;;) {
            {
                std::lock_guard guard(state.mutex);
                // Values come before the ending: after yields of 1 and 2 and a finish with an
                // error, successive calls give 1, give 2, throw, then give nothing, since the
                // error is handed out once.
                if (!state.values.empty()) {
                    T value = std::move(state.values.front());
                    state.values.pop_front();
                    co_return value;
                }
                if (state.finished) {
                    if (std::exception_ptr failure = std::exchange(state.error, nullptr))
                        std::rethrow_exception(failure);
                    co_return std::nullopt;
                }
            }
            // The guard's scope has closed by here, so no lock is held across the suspension;
            // after waking, the loop checks the state afresh.
            co_await state.waiters.wait(state.mutex,
                                        [&state] { return !state.values.empty() || state.finished; });
        }
    }

private:
    std::shared_ptr<EventChannel> channel_;
};

template <class T>
std::unique_ptr<EventStream<T>> EventChannel<T>::reader(std::shared_ptr<EventChannel> channel) {
    return std::make_unique<Reader>(std::move(channel));
}

} // namespace morvane
