#pragma once

// How the transfer services leave their strands for blocking work (the metadata store, git, file
// copies) and come back. Include from the area's .cpp files only (pulls in co_spawn).

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::transfer_work {

// Runs `work` on `executor` and resumes the caller on its own executor with the result, or
// with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> blocking(const boost::asio::any_io_executor& executor,
                                                             Work work) {
    return callOn(executor, std::move(work));
}

// As `blocking`, for best-effort steps: what `work` raises is logged and goes no further.
template <class Work>
boost::asio::awaitable<void> blockingIgnoringErrors(const boost::asio::any_io_executor& executor, Work work) {
    try {
        auto pending62 = blocking(executor, std::move(work));
        co_await std::move(pending62);
    } catch (...) {
        logDroppedError(LogCategory::mesh, "A best-effort step of a chat transfer failed");
    }
}

} // namespace morvane::transfer_work
