#pragma once

// What the remote commands share to leave the main thread and come back.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::remote_commands_work {

// Runs `work` (a blocking call: the metadata store, git) on `executor` and resumes the caller on
// its own executor with the result, or with what `work` raised.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> onBlocking(const boost::asio::any_io_executor& executor,
                                                               Work work) {
    return callOn(executor, std::move(work));
}

} // namespace morvane::remote_commands_work
