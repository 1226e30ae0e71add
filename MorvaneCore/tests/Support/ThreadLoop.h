#pragma once

// An io_context on a thread of its own, for tests whose own thread waits: `run` blocks on an
// operation spawned onto the loop, and gives up (throwing) after `bound`, so that a test that
// would hang fails instead. `eventually` polls a condition within the same kind of bound.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace morvane::testing {

class ThreadLoop {
public:
    explicit ThreadLoop(std::chrono::seconds bound) : bound_(bound), work_(context_.get_executor()) {
        thread_ = std::thread([this] { context_.run(); });
    }
    ~ThreadLoop() {
        work_.reset();
        context_.stop();
        thread_.join();
    }
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    std::chrono::seconds bound() const { return bound_; }

    template <class R> R run(boost::asio::awaitable<R> work) {
        auto future = boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
        if (future.wait_for(bound_) != std::future_status::ready)
            throw std::runtime_error("the operation did not finish");
        return future.get();
    }

private:
    std::chrono::seconds bound_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds bound,
                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

} // namespace morvane::testing
