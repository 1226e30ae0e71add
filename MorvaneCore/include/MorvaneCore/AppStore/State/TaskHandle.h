#pragma once

// The handle of a cancellable asynchronous task that the store keeps while the task runs.
// Copies share one task: two handles are equal when they are the same task, never by what the
// task does. Cancelling is a request: the task's body learns of it through `isCancelled` or
// the hooks it registered (an Asio cancellation signal's emit, as a rule) and ends itself.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class OneShotEvent;

namespace task_detail {
// The end of a task as an event, kept out of this header so its includers stay light.
std::shared_ptr<OneShotEvent> makeCompletionEvent();
void setCompletionEvent(OneShotEvent& event);
// Returns once the event is set, or when the wait is cancelled (it never raises).
boost::asio::awaitable<void> waitForCompletionEvent(std::shared_ptr<OneShotEvent> event);
} // namespace task_detail

template <class Result = void> class Task {
public:
    Task() : state_(std::make_shared<State>()) {}

    // Safe from any thread and more than once; the hooks run once, on the first call, in the
    // caller's thread.
    void cancel() const {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) return;
            state_->cancelled = true;
            hooks.swap(state_->cancelHooks);
        }
        for (auto& hook : hooks)
            hook();
    }
    bool isCancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }
    // Runs `hook` on cancellation, or at once when the task was already cancelled.
    void onCancel(std::function<void()> hook) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->cancelled) {
                state_->cancelHooks.push_back(std::move(hook));
                return;
            }
        }
        hook();
    }

    // The task's own end, reported by its body: success (with the result, when it has one) or
    // the error it failed with. The first report wins.
    template <class... R> void finish(R&&... result) const {
        static_assert(sizeof...(R) == (std::is_void_v<Result> ? 0 : 1));
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            if constexpr (!std::is_void_v<Result>) state_->result.emplace(std::forward<R>(result)...);
        }
        task_detail::setCompletionEvent(*state_->completion);
    }
    void fail(std::exception_ptr error) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            state_->error = std::move(error);
        }
        task_detail::setCompletionEvent(*state_->completion);
    }
    // Returns once the task has finished or failed (at once when it has); a cancelled wait
    // returns too, so a caller that is itself cancelled is not held up. Any thread.
    boost::asio::awaitable<void> completion() const {
        return task_detail::waitForCompletionEvent(state_->completion);
    }
    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    std::exception_ptr error() const {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    template <class R = Result>
        requires(!std::is_void_v<R>)
    std::optional<R> result() const {
        std::lock_guard lock(state_->mutex);
        return state_->result;
    }

    friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }

private:
    struct Empty {};
    struct State {
        mutable std::mutex mutex;
        bool cancelled = false;
        bool finished = false;
        std::vector<std::function<void()>> cancelHooks;
        std::optional<std::conditional_t<std::is_void_v<Result>, Empty, Result>> result;
        std::exception_ptr error;
        std::shared_ptr<OneShotEvent> completion = task_detail::makeCompletionEvent();
    };
    std::shared_ptr<State> state_;
};

// A task without a result; it may fail (its body reports the error with `fail`).
using TaskHandle = Task<void>;
using BoolTaskHandle = Task<bool>;

} // namespace morvane
