#pragma once

// Running coroutines to completion in tests, with a bound that fails instead of hanging, and
// small helpers for real children.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Process/HostProcessTable.h"
#include "MorvaneCore/Process/LineStream.h"
#include "Support/TempDir.h"

namespace morvane::testing {

inline constexpr auto generousBound = std::chrono::seconds(60);

// Runs `work` on `io` from this thread until it completes; fails the test (and throws) when it
// has not completed within `bound`.
template <class T>
T runBounded(boost::asio::io_context& io, boost::asio::awaitable<T> work,
             std::chrono::steady_clock::duration bound = generousBound) {
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the operation did not complete within the bound";
            throw std::runtime_error("bounded wait exceeded");
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    return future.get();
}

// Every line until the stream finishes.
inline boost::asio::awaitable<std::vector<std::string>> collect(LineStream& stream) {
    std::vector<std::string> lines;
    while (auto line = co_await stream.next())
        lines.push_back(std::move(*line));
    co_return lines;
}

// A process that still runs (a zombie has ended: it only waits to be reaped).
inline bool isRunning(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::string content;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        content.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::exception&) {
        // It ended while we read (ESRCH), which libstdc++ raises.
        return false;
    }
    const auto close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

// Polls until `pid` no longer runs, within the bound.
inline bool waitUntilGone(pid_t pid, std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (isRunning(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(10'000);
    }
    return true;
}

// Re-checks `condition` every few milliseconds until it holds, while the caller's executor
// goes on serving everything else; false when it still does not hold after the bound.
template <class Condition>
boost::asio::awaitable<bool>
eventually(Condition condition, std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

inline std::string procFile(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether the process sleeps in a write to a full pipe (the kernel's pipe_write, or
// anon_pipe_write on newer kernels).
inline bool isBlockedWritingAPipe(pid_t pid) {
    return procFile(pid, "wchan").find("pipe_write") != std::string::npos;
}

// A descendant of `pid` whose command name is `command`, or 0.
inline pid_t descendantNamed(pid_t pid, const std::string& command) {
    for (const std::int32_t id : hostDescendantPIDs(pid))
        if (procFile(id, "comm") == command) return id;
    return 0;
}

} // namespace morvane::testing
