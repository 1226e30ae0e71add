// The application's start-up with 1,000 stored chats, offscreen: from its construction to the
// main window painted with every chat loaded, against the store of the same engine graph
// loading the same chats without a window. Counter: the one over the other (goal at most 1.2).

#include <benchmark/benchmark.h>

#include <algorithm>

#include "AppBenchSupport.h"

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr int appStartupRounds = 5;

void BM_AppStartupToFirstPaintedWindow(benchmark::State& state) {
    offscreenApplication();
    appBenchChats();
    double app = 1e9, store = 1e9;
    std::size_t rows = 0;
    for (auto _ : state) {
        // Each start-up several times, in turn, keeping the fastest: the first run of the program
        // pays for the disk cache and the libraries' own first use, whichever comes first, and a
        // single later run still swings by a third on a busy machine.
        for (int round = 0; round < appStartupRounds; ++round) {
            {
                StoreOnlyStartup alone;
                store = std::min(store, alone.start());
            }
            {
                AppStartup whole;
                app = std::min(app, whole.start());
                rows = whole.app->engine().store()->summaries().size();
            }
        }
    }
    if (rows != std::size_t(appChatCount)) state.SkipWithError("the store did not load every chat");
    state.counters["app_seconds"] = app;
    state.counters["store_seconds"] = store;
    state.counters["app_over_store"] = app / store;
}
BENCHMARK(BM_AppStartupToFirstPaintedWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
