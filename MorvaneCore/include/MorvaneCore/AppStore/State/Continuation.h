#pragma once

// A suspended wait that the store resumes once with a value: a pairing answer, the reply to a
// remote request, a free worker slot. Whoever suspends makes the continuation with the action
// that wakes it (posting the value to the waiter's executor, as a rule); the store resumes it
// at most once and removes it when it does. Copies share one wait.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace morvane {

namespace continuation_detail {
template <class Value> struct ResumeOf {
    using type = std::function<void(Value)>;
};
template <> struct ResumeOf<void> {
    using type = std::function<void()>;
};
} // namespace continuation_detail

template <class Value = void> class Continuation {
    using Resume = typename continuation_detail::ResumeOf<Value>::type;

public:
    explicit Continuation(Resume resume) : state_(std::make_shared<State>()) {
        state_->resume = std::move(resume);
    }

    // Gives false, and does nothing, when the wait was already resumed: a late reply after a
    // time-out must not wake a waiter twice.
    template <class... V> bool resume(V&&... value) const {
        Resume action;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->resume) return false;
            action = std::exchange(state_->resume, nullptr);
        }
        action(std::forward<V>(value)...);
        return true;
    }
    bool isResumed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->resume;
    }

    friend bool operator==(const Continuation& a, const Continuation& b) { return a.state_ == b.state_; }

private:
    struct State {
        std::mutex mutex;
        Resume resume;
    };
    std::shared_ptr<State> state_;
};

} // namespace morvane
