#pragma once

// The two loops a rig runs by hand: the main loop, which the rig owns where it likes, and a
// blocking-work loop of its own beside it, so that a test can hold blocking work in flight while
// the main loop goes on. A rig derives from this and hands it its main loop.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace morvane::testing {

class MainAndBlockingLoops {
public:
    // `main` may be a member of the rig not yet built: it is first run after the rig is.
    explicit MainAndBlockingLoops(boost::asio::io_context& main) : main_(main) {}
    MainAndBlockingLoops(const MainAndBlockingLoops&) = delete;
    MainAndBlockingLoops& operator=(const MainAndBlockingLoops&) = delete;

    // Runs both loops until neither has anything ready.
    void drain() {
        for (;;) {
            main_.restart();
            blocking.restart();
            const auto ran = main_.poll() + blocking.poll();
            if (ran == 0) return;
        }
    }
    // Runs only the main loop until it is idle: work handed to the blocking loop stays there.
    void drainMainOnly() {
        for (;;) {
            main_.restart();
            if (main_.poll() == 0) return;
        }
    }
    // A step on the main loop, and what it posted there; the blocking loop does not run.
    void onMainOnly(const std::function<void()>& step) {
        boost::asio::post(main_, step);
        drainMainOnly();
    }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(main_, step);
        drain();
    }

    // Starts `work` on the main loop; the slot is filled when it ends. Nothing is run yet.
    template <class T> std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> work) {
        auto result = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(main_, std::move(work), [result](std::exception_ptr error, T value) {
            if (error) std::rethrow_exception(error);
            result->emplace(std::move(value));
        });
        return result;
    }
    std::shared_ptr<bool> start(boost::asio::awaitable<void> work) {
        auto ended = std::make_shared<bool>(false);
        boost::asio::co_spawn(main_, std::move(work), [ended](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            *ended = true;
        });
        return ended;
    }
    // Runs `work` to its end; fails the test when it is still waiting once both loops are idle.
    template <class T> T result(boost::asio::awaitable<T> work) {
        auto value = start(std::move(work));
        drain();
        if (!*value) throw std::logic_error("the operation waits for something nothing will do");
        return std::move(**value);
    }
    void run(boost::asio::awaitable<void> work) {
        auto ended = start(std::move(work));
        drain();
        if (!*ended) throw std::logic_error("the operation waits for something nothing will do");
    }

    // Built before the rig's members, so that it outlives the state whose blocking work it runs.
    boost::asio::io_context blocking;

private:
    boost::asio::io_context& main_;
};

} // namespace morvane::testing
