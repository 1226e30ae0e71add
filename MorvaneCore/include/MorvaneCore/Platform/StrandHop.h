#pragma once

// The one way onto an actor's strand: `co_await onStrand(strand_, &Bodies::start, self, input)`
// runs the body on the strand and resumes the caller on its own executor. Bodies are static (or
// free) coroutines taking their state as parameters by value: g++ 12 destroys the captures of a
// capturing lambda that is itself a coroutine handed to co_spawn twice, so no body captures.
// This header pulls in co_spawn; include it from .cpp files only.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

namespace strand_hop {

template <class R> struct Completion {
    using type = void(std::exception_ptr, R);
};
template <> struct Completion<void> {
    using type = void(std::exception_ptr);
};

// The work as `runOn` spawns it. Boost 1.81's spawned coroutine, once its body has ended, awaits
// one more post; with a cancellation requested meanwhile that await raises operation_aborted
// outside the spawn's own catch, and the program ends. The body's cancellation state is reset
// once it has ended (nothing is left to cancel), so that last await cannot raise.
template <class R> boost::asio::awaitable<R> settled(boost::asio::awaitable<R> work) {
    namespace asio = boost::asio;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            co_await std::move(work);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::this_coro::reset_cancellation_state();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> value;
        try {
            R result = co_await std::move(work);
            value.emplace(std::move(result));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::this_coro::reset_cancellation_state();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*value);
    }
}

// Carries the caller's cancellation over to the work. It is owned by both sides, so a
// cancellation still on its way when the work ends finds it alive and is dropped.
struct Relay {
    // Recursive: the work may end inside the emit.
    std::recursive_mutex mutex;
    boost::asio::cancellation_signal signal;
    bool ended = false;
};

template <class Executor> struct IsStrand : std::false_type {};
template <class Inner> struct IsStrand<boost::asio::strand<Inner>> : std::true_type {};

// Where the work runs: a strand. The relayed cancellation walks the work's slots (the one each of
// its waits installs and clears again), which are no thread-safe objects; on a pool the emit ran
// on one thread while the work, on another, installed its next wait's handler in the same slot.
// On one strand the two take turns. An executor that is a strand already is kept.
template <class Executor> auto serialised(const Executor& executor) {
    namespace asio = boost::asio;
    if constexpr (IsStrand<Executor>::value) {
        return executor;
    } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        if (executor.template target<asio::strand<asio::any_io_executor>>() ||
            executor.template target<asio::strand<asio::io_context::executor_type>>())
            return executor;
        return asio::any_io_executor(asio::make_strand(executor));
    } else {
        return asio::make_strand(executor);
    }
}

} // namespace strand_hop

// Runs `work` on `executor` and resumes the caller on its own, passing the caller's cancellation
// on to the work. Asio's own `co_spawn(executor, work, use_awaitable)` relays it through a signal
// that dies with the caller's handler, while the relayed emit is still queued on the other
// executor: a cancellation racing the work's end then fires into freed memory. On an executor
// that is no strand (a pool) the work runs on a strand of its own made from it, and its relayed
// cancellation is emitted there too.
template <class Executor, class R>
boost::asio::awaitable<R> runOn(const Executor& on, boost::asio::awaitable<R> work) {
    namespace asio = boost::asio;
    auto initiate = [executor = strand_hop::serialised(on)](auto handler, asio::awaitable<R> body) {
        auto relay = std::make_shared<strand_hop::Relay>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([relay, executor](asio::cancellation_type type) {
                asio::dispatch(executor, [relay, type] {
                    std::lock_guard lock(relay->mutex);
                    if (!relay->ended) relay->signal.emit(type);
                });
            });
        auto resume = [relay, handler = std::move(handler)](std::exception_ptr error, auto... value) mutable {
            {
                std::lock_guard lock(relay->mutex);
                relay->ended = true;
            }
            const auto resumeOn = asio::get_associated_executor(handler);
            asio::dispatch(resumeOn,
                           [handler = std::move(handler), error, ... value = std::move(value)]() mutable {
                               std::move(handler)(error, std::move(value)...);
                           });
        };
        asio::co_spawn(executor, strand_hop::settled(std::move(body)),
                       asio::bind_cancellation_slot(relay->signal.slot(), std::move(resume)));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, typename strand_hop::Completion<R>::type>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

// Not itself a coroutine: the body's frame is made here, holding its arguments, and the returned
// operation starts it on the strand when awaited.
template <class Strand, class R, class... Params, class... Args>
boost::asio::awaitable<R> onStrand(const Strand& strand, boost::asio::awaitable<R> (*body)(Params...),
                                   Args&&... args) {
    return runOn(strand, body(std::forward<Args>(args)...));
}

// The strand of an actor that keeps it as an `any_io_executor` (so that its header stays light),
// for `MORVANE_CHECK_ON_STRAND(HeldStrand{strand_})`: the check fails unless the executor is a
// strand made from an `any_io_executor` (`asio::make_strand(executor)`, as every actor makes its
// own) that the caller is running on.
struct HeldStrand {
    const boost::asio::any_io_executor& executor;

    bool running_in_this_thread() const {
        const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>();
        return strand && strand->running_in_this_thread();
    }
};

namespace strand_hop {

template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> called(Work work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        co_return;
    } else {
        co_return work();
    }
}

} // namespace strand_hop

// Runs the blocking call `work` (the metadata store, git, a file copy) on `executor` and resumes
// the caller on its own executor with the result, or with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> callOn(const boost::asio::any_io_executor& executor,
                                                           Work work) {
    auto pending = runOn(executor, strand_hop::called(std::move(work)));
    co_return co_await std::move(pending);
}

} // namespace morvane
