// Callers of `runOn` cancelled at points drawn at random while the work waits, on a pool and on a
// strand, from a strand of the pool and from a main thread of its own; and the container
// engine's download progress, written by a pull and read by the window, with the reads cancelled
// as the window's are. Under ThreadSanitizer a relayed cancellation that runs beside the work's
// own handlers is a report; under AddressSanitizer one that reaches a freed slot is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "CancellationRaceSupport.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {
namespace {

using namespace morvane::testing::races;

// How a round ended, for the case's tally.
struct RoundTally {
    std::atomic<int> answered{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> otherwise{0};
    RoundEnds ends;

    void record(const std::exception_ptr& failure) {
        if (!failure) {
            ++answered;
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const boost::system::system_error& error) {
                if (error.code() == asio::error::operation_aborted)
                    ++cancelled;
                else
                    ++otherwise;
            } catch (...) {
                ++otherwise;
            }
        }
        ends.ended();
    }
};

// Work whose every step is a wait that installs its handler in the work's slot and clears it
// again: a timer that is due at once, then a trip through the executor.
asio::awaitable<int> shortWaits(int waits) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    for (int i = 0; i < waits; ++i) {
        asio::steady_timer timer(executor, std::chrono::steady_clock::duration::zero());
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return -1;
        co_await asio::post(executor, asio::use_awaitable);
    }
    co_return waits;
}

asio::awaitable<int> hopAndWait(asio::any_io_executor work, int waits) {
    auto pending = runOn(work, shortWaits(waits));
    co_return co_await std::move(pending);
}

struct RunOnRoute {
    const char* name;
    bool workOnPool;   // else on a strand of the pool
    bool callerOnMain; // else on a strand of the pool
};

constexpr RunOnRoute runOnRoutes[] = {
    {"from a strand to the pool", true, false},
    {"from the main thread to the pool", true, true},
    {"from a strand to another strand", false, false},
    {"from the main thread to a strand", false, true},
};

// Every caller ends, with the work's answer or cancelled, whichever point of the work its
// cancellation lands on; none finds a slot the work is changing on another thread or has freed.
TEST(MORVANE_RACE_SUITE(RunOnCancelledAtRandom), EveryRouteEndsEachCallerWithoutARace) {
    RaceDraws draws;
    SCOPED_TRACE(draws.trace());
    MachineLoad load;
    constexpr int rounds = 1500;
    for (const RunOnRoute& route : runOnRoutes) {
        SCOPED_TRACE(route.name);
        asio::thread_pool pool(4);
        MainThread main;
        const asio::any_io_executor poolExecutor = pool.get_executor();
        const asio::any_io_executor strand = asio::make_strand(poolExecutor);
        auto tally = std::make_shared<RoundTally>();
        for (int round = 0; round < rounds; ++round) {
            const asio::any_io_executor caller =
                route.callerOnMain ? main.executor() : asio::make_strand(poolExecutor);
            auto signal = std::make_shared<asio::cancellation_signal>();
            asio::co_spawn(caller, hopAndWait(route.workOnPool ? poolExecutor : strand, draws.between(1, 8)),
                           asio::bind_cancellation_slot(
                               signal->slot(),
                               [tally, signal](std::exception_ptr failure, int) { tally->record(failure); }));
            emitAfter(caller, signal, draws.between(0, 12));
        }
        ASSERT_TRUE(tally->ends.waitFor(rounds)) << tally->ends.count() << " of " << rounds << " ended";
        EXPECT_EQ(tally->otherwise.load(), 0);
        EXPECT_EQ(tally->answered + tally->cancelled, rounds);
        pool.join();
    }
}

// The container engine's shape: an actor on a strand of the pool whose download progress a pull
// writes step by step and the window reads, each through `onStrand`.
class DownloadActor : public std::enable_shared_from_this<DownloadActor> {
public:
    using Ptr = std::shared_ptr<DownloadActor>;
    struct Progress {
        std::int64_t received = 0;
        std::int64_t total = 0;
    };

    explicit DownloadActor(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}

    asio::awaitable<void> pull(int steps) {
        return onStrand(strand_, &Bodies::pull, shared_from_this(), steps);
    }
    asio::awaitable<std::optional<Progress>> currentProgress() {
        return onStrand(strand_, &Bodies::progress, shared_from_this());
    }

private:
    struct Bodies {
        static DownloadActor& st(const Ptr& self) {
            MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
            return *self;
        }
        static asio::awaitable<void> pull(Ptr self, int steps) {
            st(self).progress_ = Progress{0, steps};
            for (int step = 1; step <= steps; ++step) {
                asio::steady_timer chunk(self->strand_, std::chrono::steady_clock::duration::zero());
                co_await chunk.async_wait(asio::use_awaitable);
                st(self).progress_->received = step;
            }
            st(self).progress_.reset();
        }
        static asio::awaitable<std::optional<Progress>> progress(Ptr self) { co_return st(self).progress_; }
    };

    asio::any_io_executor strand_;
    std::optional<Progress> progress_;
};

// The window's read of the progress, as the open chat's detail column makes it.
asio::awaitable<int> readProgress(DownloadActor::Ptr actor) {
    auto reading = actor->currentProgress();
    const std::optional<DownloadActor::Progress> progress = co_await std::move(reading);
    co_return progress ? int(progress->received) : -1;
}

// The control panel's gathering: off the main thread on the engine's pool, a read of each
// engine's progress in turn.
asio::awaitable<int> gatherProgress(std::vector<DownloadActor::Ptr> actors) {
    int seen = 0;
    for (const DownloadActor::Ptr& actor : actors) {
        auto reading = actor->currentProgress();
        const std::optional<DownloadActor::Progress> progress = co_await std::move(reading);
        if (progress) ++seen;
    }
    co_return seen;
}

asio::awaitable<int> readThenGather(asio::any_io_executor engine, std::vector<DownloadActor::Ptr> actors) {
    const int first = co_await readProgress(actors.front());
    auto gathering = runOn(engine, gatherProgress(std::move(actors)));
    const int seen = co_await std::move(gathering);
    co_return first + seen;
}

// Pulls write the progress of three engines while the main thread reads it, as the detail
// column and the control panel do, each read cancelled at a point drawn at random (a closed
// panel, a chat switched away from). Every read ends, and no cancellation reaches a slot the
// pool's threads are changing.
TEST(MORVANE_RACE_SUITE(DownloadProgressCancelledAtRandom), ReadsOfAPullUnderWayEndWithoutARace) {
    RaceDraws draws;
    SCOPED_TRACE(draws.trace());
    MachineLoad load;
    asio::thread_pool pool(4);
    MainThread main;
    const asio::any_io_executor engine = pool.get_executor();
    std::vector<DownloadActor::Ptr> actors;
    for (int i = 0; i < 3; ++i)
        actors.push_back(std::make_shared<DownloadActor>(engine));
    RoundEnds pulls;
    for (const DownloadActor::Ptr& actor : actors)
        asio::co_spawn(engine, actor->pull(3000), [&pulls](std::exception_ptr) { pulls.ended(); });

    constexpr int rounds = 2000;
    auto tally = std::make_shared<RoundTally>();
    for (int round = 0; round < rounds; ++round) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(
            main.executor(), readThenGather(engine, actors),
            asio::bind_cancellation_slot(signal->slot(), [tally, signal](std::exception_ptr failure, int) {
                tally->record(failure);
            }));
        emitAfter(main.executor(), signal, draws.between(0, 10));
    }
    ASSERT_TRUE(tally->ends.waitFor(rounds)) << tally->ends.count() << " of " << rounds << " ended";
    ASSERT_TRUE(pulls.waitFor(3));
    EXPECT_EQ(tally->otherwise.load(), 0);
    EXPECT_EQ(tally->answered + tally->cancelled, rounds);
    pool.join();
}

} // namespace
} // namespace morvane
