// The model request queue. Overhead per request: admit, run a body that does nothing, release,
// on a free queue (goal at most 5 µs), beside the same body awaited without the queue.
// Coalescing: while the one slot of the local queue is held, requests under 1 or 16 coalesce
// keys arrive one after another (1,000 or 10,000 of them) and then settle; counters give the most
// requests that waited at once and the most heap the queue and its callers held above the start,
// which stay bounded by the keys, not by the number of requests.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "CountingAllocator.h"
#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

using namespace morvane;
using namespace morvane::bench;
namespace asio = boost::asio;

namespace model_queue_bench {
namespace {

// Finishes without ever suspending, so what the two overhead benchmarks time is the machinery
// around the body.
asio::awaitable<int> noOpModelBody() {
    co_return 1;
}

// The benchmark loop runs inside the coroutine, so starting the io_context and spawning stay out
// of the timed part. `state` is held by reference, which works because the caller stays in
// `io.run()` until this coroutine ends.
asio::awaitable<void> queueEveryIteration(benchmark::State& state, std::shared_ptr<AFMRequestQueue> queue) {
    for (auto _ : state) {
        // Built anew on each pass because the call below moves it away. The baseline loop builds
        // one too, so that cost appears on both sides and the difference between the timings is
        // the queue's.
        std::function<asio::awaitable<int>()> body = &noOpModelBody;
        const int value =
            co_await queue->run<int>(AFMRequestQueue::Priority::turnClassification, "Turn status", "classify",
                                     std::nullopt, {}, std::move(body));
        benchmark::DoNotOptimize(value);
    }
}

asio::awaitable<void> awaitEveryIteration(benchmark::State& state) {
    for (auto _ : state) {
        std::function<asio::awaitable<int>()> body = &noOpModelBody;
        const int value = co_await body();
        benchmark::DoNotOptimize(value);
    }
}

void BM_ModelQueueRequestOverhead(benchmark::State& state) {
    asio::io_context io;
    auto queue = AFMRequestQueue::create(io.get_executor(), 1, false);
    asio::co_spawn(io, queueEveryIteration(state, queue), asio::detached);
    io.run();
}
BENCHMARK(BM_ModelQueueRequestOverhead)->Unit(benchmark::kMicrosecond);

void BM_ModelQueueBodyWithoutQueue(benchmark::State& state) {
    asio::io_context io;
    asio::co_spawn(io, awaitEveryIteration(state), asio::detached);
    io.run();
}
BENCHMARK(BM_ModelQueueBodyWithoutQueue)->Unit(benchmark::kMicrosecond);

// Shared by the coroutines of one iteration through a raw pointer, so it has to outlive
// `io.run()`. The counters need no lock because a single thread drives the io_context.
struct Settling {
    std::shared_ptr<OneShotEvent> holderRelease = std::make_shared<OneShotEvent>();
    std::int64_t bodiesRun = 0;
    std::int64_t superseded = 0;
    std::int64_t returned = 0;
};

// Takes the event by value so the coroutine frame keeps its own reference while suspended, even if
// the lambda that started it is gone.
asio::awaitable<int> heldModelBody(std::shared_ptr<OneShotEvent> release) {
    co_await release->wait();
    co_return 1;
}

asio::awaitable<int> countedModelBody(Settling* settling) {
    ++settling->bodiesRun;
    co_return 1;
}

asio::awaitable<void> holdTheSlot(std::shared_ptr<AFMRequestQueue> queue, Settling* settling) {
    std::function<asio::awaitable<int>()> body = [release = settling->holderRelease] {
        return heldModelBody(release);
    };
    co_await queue->run<int>(AFMRequestQueue::Priority::interactive, "held", "", std::nullopt, {},
                             std::move(body));
}

asio::awaitable<void> coalescedRequest(std::shared_ptr<AFMRequestQueue> queue, Settling* settling,
                                       std::string key) {
    std::function<asio::awaitable<int>()> body = [settling] { return countedModelBody(settling); };
    const auto value =
        co_await queue->runCoalescing<int>(AFMRequestQueue::Priority::background, std::move(key), "Keywords",
                                           "refresh the keywords", std::nullopt, {}, std::move(body));
    // An empty result counts as superseded, yet the request still counts as returned. An exception
    // would skip both counters, and `detached` would drop it, leaving `returned` short of the
    // number of requests.
    if (!value) ++settling->superseded;
    ++settling->returned;
}

asio::awaitable<void> countWaiting(std::shared_ptr<AFMRequestQueue> queue, std::size_t* most) {
    const auto snapshot = co_await queue->snapshot();
    *most = std::max(*most, snapshot.waiting.size());
}

void BM_ModelQueueCoalescedRequestsSettle(benchmark::State& state) {
    const std::int64_t requests = state.range(0);
    const std::int64_t keys = state.range(1);
    const HeapCounting counting;
    std::size_t mostWaiting = 0;
    double peakBytes = 0;
    Settling last;
    for (auto _ : state) {
        asio::io_context io;
        auto queue = AFMRequestQueue::create(io.get_executor(), 1, false);
        Settling settling;
        asio::co_spawn(io, holdTheSlot(queue, &settling), asio::detached);
        // Lets the holder take the slot before any request arrives. `run()` would not return here,
        // since the holder waits for an event that is set only further down.
        io.poll();
        // Read once the holder is in place, so its own memory is left out of the peak.
        const std::int64_t before = heapNow.load();
        heapPeak = before;
        for (std::int64_t i = 0; i < requests; ++i) {
            // Keys repeat in turn: with 16 keys, request 17 gets "keywords:1"; with one key, all
            // get "keywords:0".
            asio::co_spawn(io, coalescedRequest(queue, &settling, "keywords:" + std::to_string(i % keys)),
                           asio::detached);
            // A context that has stopped returns from `poll()` at once, so it is restarted before
            // being driven again.
            io.restart();
            io.poll();
            // Samples after every hundredth request: 10 times for 1,000 requests, 100 times for
            // 10,000.
            if (i % 100 == 99) {
                asio::co_spawn(io, countWaiting(queue, &mostWaiting), asio::detached);
                io.restart();
                io.poll();
            }
        }
        // Taken before the holder is released, so heap used while the requests settle is not
        // included.
        peakBytes = double(heapPeak.load() - before);
        settling.holderRelease->set();
        io.restart();
        io.run();
        // `settling` ends with the iteration, so its counts are copied out for the report; the
        // last iteration's values remain.
        last.bodiesRun = settling.bodiesRun;
        last.superseded = settling.superseded;
        last.returned = settling.returned;
    }
    state.counters["peak_waiters"] = double(mostWaiting);
    state.counters["peak_heap_KB"] = peakBytes / 1e3;
    state.counters["bodies_run"] = double(last.bodiesRun);
    state.counters["superseded"] = double(last.superseded);
    if (last.returned != requests) state.SkipWithError("a coalesced request never settled");
}
BENCHMARK(BM_ModelQueueCoalescedRequestsSettle)
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Args({10'000, 16})
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace model_queue_bench
