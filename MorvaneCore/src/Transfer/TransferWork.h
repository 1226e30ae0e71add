#pragma once

// How the transfer services leave their strands for blocking work (the metadata store, git, file
// copies) and come back. Include from the area's .cpp files only (pulls in co_spawn).

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::transfer_work {

template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> transferWorkInline(Work work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        co_return;
    } else {
        co_return work();
    }
}

// Runs `work` on `executor` and resumes the caller on its own executor with the result, or
// with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> blocking(const boost::asio::any_io_executor& executor,
                                                             Work work) {
    auto pending61 = runOn(executor, transferWorkInline(std::move(work)));
    co_return co_await std::move(pending61);
}

// As `blocking`, swallowing whatever `work` raises: for best-effort steps.
template <class Work>
boost::asio::awaitable<void> blockingIgnoringErrors(const boost::asio::any_io_executor& executor, Work work) {
    try {
        auto pending62 = blocking(executor, std::move(work));
        co_await std::move(pending62);
    } catch (...) {
    }
}

} // namespace morvane::transfer_work
