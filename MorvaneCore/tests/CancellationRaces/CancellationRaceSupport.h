#pragma once

// What the cancellation race cases share: the engine's shapes (a pool of I/O threads, strands of
// it, a main thread of its own), cancellations emitted at points drawn at random, a loaded
// machine, and bounded waits for the rounds' ends. The cases run in two programs, one built with
// ThreadSanitizer and one with AddressSanitizer and UBSan; each names its suites after its
// sanitizer, so that both register their cases with CTest.

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#define MORVANE_RACE_PASTE_(name, sanitizer) name##sanitizer
#define MORVANE_RACE_PASTE(name, sanitizer) MORVANE_RACE_PASTE_(name, sanitizer)
// The suite `name` of this program: `name` followed by the sanitizer it was built with.
#define MORVANE_RACE_SUITE(name) MORVANE_RACE_PASTE(name, MORVANE_RACE_SANITIZER)

namespace morvane::testing::races {

namespace asio = boost::asio;

// Far beyond what a round takes under either sanitizer on a loaded machine: reached only when
// something hangs.
inline constexpr auto raceBound = std::chrono::seconds(120);

// Busy threads beside the case's own, so that the pool's threads are preempted at any point of
// their handlers, as on a machine short of cores.
class MachineLoad {
public:
    MachineLoad() {
        const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int j = 0; j < 20000; ++j)
                        spin = spin * 6364136223846793005u + 1442695040888963407u;
                    sink_.store(spin, std::memory_order_relaxed);
                    ::sched_yield();
                }
            });
    }
    ~MachineLoad() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// The draws of a case: new each run, and printed with a failure; MORVANE_RACE_SEED replays one.
class RaceDraws {
public:
    RaceDraws() : seed_(initialSeed()), engine_(seed_) {}
    std::uint32_t seed() const { return seed_; }
    // A whole number in [low, high].
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
    std::string trace() const { return "MORVANE_RACE_SEED=" + std::to_string(seed_); }

private:
    static std::uint32_t initialSeed() {
        if (const char* given = std::getenv("MORVANE_RACE_SEED"); given && *given)
            return std::uint32_t(std::strtoul(given, nullptr, 10));
        return std::random_device{}();
    }
    std::uint32_t seed_;
    std::mt19937 engine_;
};

// Emits `signal` on `executor` after `hops` more trips through it: the point of the other side's
// work the cancellation lands on is the count's. Always from the executor, never the caller's
// thread, as a caller's own cancellation is emitted where the caller runs.
inline void emitAfter(asio::any_io_executor executor, std::shared_ptr<asio::cancellation_signal> signal,
                      int hops) {
    asio::post(executor, [executor, signal = std::move(signal), hops]() mutable {
        if (hops <= 0)
            signal->emit(asio::cancellation_type::terminal);
        else
            emitAfter(executor, std::move(signal), hops - 1);
    });
}

// Counts the ends of a case's rounds, from any thread; `waitFor` returns once `expected` have
// ended or the bound is reached.
class RoundEnds {
public:
    void ended() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int expected) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, raceBound, [&] { return count_ >= expected; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A thread of its own running one context, as the application's main thread runs its loop.
class MainThread {
public:
    MainThread() : thread_([this] { context_.run(); }) {}
    ~MainThread() {
        work_.reset();
        thread_.join();
    }
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;
    asio::any_io_executor executor() { return context_.get_executor(); }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    std::thread thread_;
};

} // namespace morvane::testing::races
