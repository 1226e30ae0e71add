#pragma once

// Coroutines waiting for a change of some state that one mutex guards: the coroutine form of a
// condition variable, and the one waiter list of the engine (`OneShotEvent` is built on it).
// This header pulls in Asio's handler machinery; include it from .cpp files only.

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

class WaiterList {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Suspends once: until the next `notifyAll()`, or at once when `ready()` holds already
    // (checked under `mutex`). Throws operation_aborted when the wait is cancelled. The owner
    // of `mutex` and of this object must outlive the wait (the waiting coroutine holds it).
    template <class Ready> boost::asio::awaitable<void> wait(std::mutex& mutex, Ready ready) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code)>(
            [this, &mutex, &ready](auto handler) {
                std::unique_lock guard(mutex);
                if (!ready()) {
                    add(std::move(handler), mutex);
                    return;
                }
                // Posted after the lock is let go: on another thread the waiter may resume at
                // once and free the owner of the mutex, which must not be unlocked after that.
                guard.unlock();
                auto executor = executorOf(handler);
                complete({0, std::move(executor), Handler(std::move(handler))}, {});
            },
            boost::asio::use_awaitable);
    }

    // Wakes every waiter. Call with the mutex held.
    void notifyAll() {
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& entry : entries)
            complete(std::move(entry), {});
    }

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        // Where the waiter resumes: its coroutine's executor.
        boost::asio::any_io_executor executor;
        Handler handler;
    };

    template <class H> static boost::asio::any_io_executor executorOf(const H& handler) {
        return boost::asio::get_associated_executor(handler);
    }

    template <class H> void add(H&& handler, std::mutex& mutex) {
        const std::uint64_t id = nextID_++;
        auto executor = executorOf(handler);
        // The type-erased handler attaches a cancellation state of its own to the handler's
        // slot; ours goes on the slot that state offers, which lives as long as the handler.
        Handler erased(std::forward<H>(handler));
        auto slot = erased.get_cancellation_slot();
        entries_.push_back({id, std::move(executor), std::move(erased)});
        if (!slot.is_connected()) return;
        slot.assign([this, &mutex, id](boost::asio::cancellation_type type) {
            using boost::asio::cancellation_type;
            if ((type & (cancellation_type::terminal | cancellation_type::partial |
                         cancellation_type::total)) == cancellation_type::none)
                return;
            std::unique_lock guard(mutex);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->id != id) continue;
                Entry entry = std::move(*it);
                entries_.erase(it);
                // As in `wait`: the resumed waiter may free the mutex's owner.
                guard.unlock();
                complete(std::move(entry), boost::asio::error::operation_aborted);
                return;
            }
        });
    }

    // Never runs the handler inline: the waiter resumes on its own executor, after the lock is
    // released. Resuming detaches the cancellation handler (the coroutine clears its slot), so a
    // cancellation that arrives before that finds no entry and does nothing.
    static void complete(Entry entry, boost::system::error_code ec) {
        boost::asio::post(entry.executor,
                          [handler = std::move(entry.handler), ec]() mutable { std::move(handler)(ec); });
    }

    std::list<Entry> entries_;
    std::uint64_t nextID_ = 0;
};

} // namespace morvane
