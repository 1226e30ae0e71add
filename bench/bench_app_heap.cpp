// The peak heap of the application with 1,000 stored chats loaded, offscreen, against the store
// of the same engine graph loading the same chats without a window, counted by a replacement of
// the allocation operators. Counter: the one over the other (goal at most 1.5).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "AppBenchSupport.h"
#include "CountingAllocator.h"

using namespace morvane;
using namespace morvane::bench;

namespace {

// The most the heap held above `before` while `start` ran and until it returned.
template <class Startup> double peakBytes(Startup& startup) {
    const std::int64_t before = heapNow.load();
    heapPeak = before;
    startup.start();
    return double(heapPeak.load() - before);
}

void BM_AppPeakHeapWithChatsLoaded(benchmark::State& state) {
    const HeapCounting counting;
    offscreenApplication();
    appBenchChats();
    double app = 0, store = 0;
    for (auto _ : state) {
        // A first start-up of each, uncounted, so that neither pays for what the program
        // allocates once (fonts, the time zone database, Qt's caches).
        for (int round = 0; round < 2; ++round) {
            {
                StoreOnlyStartup alone;
                store = peakBytes(alone);
            }
            {
                AppStartup whole;
                app = peakBytes(whole);
            }
        }
    }
    state.counters["app_peak_MB"] = app / 1e6;
    state.counters["store_peak_MB"] = store / 1e6;
    state.counters["app_over_store"] = store > 0 ? app / store : 0;
}
BENCHMARK(BM_AppPeakHeapWithChatsLoaded)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
