#pragma once

// What the store's operations share to leave the main thread and come back: blocking calls on
// the blocking-work executor, awaited from a main-thread coroutine.

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::app_store_work {

template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> runInline(Work work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        co_return;
    } else {
        co_return work();
    }
}

// Runs `work` (a blocking call: the metadata store, a file read) on `executor` and resumes the
// caller on its own executor with the result, or with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> onBlocking(const boost::asio::any_io_executor& executor,
                                                               Work work) {
    co_return co_await boost::asio::co_spawn(executor, runInline(std::move(work)),
                                             boost::asio::use_awaitable);
}

} // namespace morvane::app_store_work
