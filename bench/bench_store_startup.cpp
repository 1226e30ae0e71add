// The start-up load of the central store: 1,000 stored chats of 200 events each, from the
// metadata store's read until every chat has its controller back. Beside it, the work it cannot
// avoid: loadAllSessions plus reading and JSON-parsing every transcript line with as many reads
// in flight. Counters: the load and the floor in milliseconds and the one against the other
// (goal at most 1.2), the first `summaries` notice against a raw loadAllSessions (goal at most
// 2), and the peak heap of the load against the heap the loaded histories hold when it ends
// (goal at most 1.5). A single load swings by a third on a busy machine, so each figure is the
// best of several rounds, each round a fresh store over the same stored chats, its floor and raw
// read measured beside it.

#include <benchmark/benchmark.h>

#include <date/tz.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "BenchStoreSupport.h"
#include "CountingAllocator.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/AgentEvent.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int storedChatCount = 1000;
constexpr int eventsPerChat = 200;
constexpr std::size_t width = 4;
constexpr int startupLoadRounds = 5;
constexpr int heapRounds = 2;

struct StartupChats {
    fs::path dir;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::vector<std::pair<SessionID, std::string>> transcripts;

    StartupChats() {
        char templ[] = "/tmp/morvane-bench-startup-XXXXXX";
        dir = ::mkdtemp(templ);
        database = SQLiteMetadataStore::open(dir / "morvane.sqlite");
        const Project project = benchProject("Parser", dir / "repo", Date::fromUnixSeconds(1700000000));
        database->saveProject(project);
        for (int i = 0; i < storedChatCount; ++i) {
            const Session s = writeBenchChat(*database, project, dir / "sessions", i, eventsPerChat, 20,
                                             SessionStatus::finished);
            transcripts.emplace_back(s.id, s.transcriptPath);
        }
    }
    ~StartupChats() { fs::remove_all(dir); }
};

StartupChats& startupChats() {
    static StartupChats f;
    return f;
}

// The floor: the stored rows and every transcript line read and parsed, `width` reads at a time,
// on the blocking pool the load reads on, each transcript's events kept until the last is read
// as the load keeps them for its controllers. Dropped one by one, each transcript's events
// left their memory warm for the next, which the load's reads never find.
double floorSeconds(asio::thread_pool& blocking) {
    auto& f = startupChats();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.database->loadAllSessions());
    std::atomic<std::size_t> next{0};
    std::vector<TranscriptReader::Contents> held(f.transcripts.size());
    std::vector<std::future<void>> readers;
    for (std::size_t w = 0; w < width; ++w)
        readers.push_back(asio::post(blocking, asio::use_future([&] {
                                         for (std::size_t i = next++; i < f.transcripts.size(); i = next++)
                                             held[i] = TranscriptReader(f.transcripts[i].second).read();
                                     })));
    for (auto& r : readers)
        r.get();
    const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(held);
    return seconds;
}

struct LoadRound {
    double load = 0;
    double firstRows = 0;
    double peakRatio = 0;
    std::size_t rebuilt = 0;
};

// One start-up load by a fresh store, from the projects read to the last controller written.
LoadRound loadOnce(asio::thread_pool& blocking) {
    auto& f = startupChats();
    LoadRound round;
    asio::io_context io;
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.database = f.database;
    arguments.transcriptsDir = f.dir / "sessions";
    arguments.now = [] { return Date::fromUnixSeconds(1800000000); };
    arguments.engineExecutor = io.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    arguments.calendar = date::locate_zone("UTC");
    arguments.blockingWidth = width;
    const std::int64_t before = heapNow.load();
    heapPeak = before;
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::steady_clock::time_point> rowsAt;
    std::optional<std::chrono::steady_clock::time_point> controllersAt;
    ObservationToken rowsToken;
    ObservationToken controllersToken;
    // Each tracking fires once, right after a write; the check is posted so that it sees the
    // store after the loop that writes the controllers.
    std::function<void()> watchControllers = [&] {
        controllersToken = withObservationTracking(
            [&] { (void)store->controllers(); },
            [&] {
                asio::post(io, [&] {
                    if (store->controllers().size() == static_cast<std::size_t>(storedChatCount))
                        controllersAt = std::chrono::steady_clock::now();
                    else
                        watchControllers();
                });
            });
    };
    auto run = [&]() -> asio::awaitable<void> {
        co_await store->loadProjects();
        start = std::chrono::steady_clock::now();
        rowsToken = withObservationTracking([&] { (void)store->summaries(); },
                                            [&] { rowsAt = std::chrono::steady_clock::now(); });
        watchControllers();
        co_await store->loadSessions(false);
        round.rebuilt = store->controllers().size();
    };
    auto done = asio::co_spawn(io, run(), asio::use_future);
    // The chats' pipelines keep the loop busy for as long as the store lives.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_one();
    done.get();
    round.load = secondsOf(controllersAt.value_or(std::chrono::steady_clock::now()) - start);
    round.firstRows = rowsAt ? secondsOf(*rowsAt - start) : round.load;
    const double held = static_cast<double>(heapNow.load() - before);
    round.peakRatio = held > 0 ? static_cast<double>(heapPeak.load() - before) / held : 0;
    return round;
}

void BM_StoreStartupLoad(benchmark::State& state) {
    auto& f = startupChats();
    asio::thread_pool blocking{width};
    double floor = 1e9, rawRead = 1e9, load = 1e9, firstRows = 1e9, peakRatio = 0;
    bool everyChat = true;
    for (auto _ : state) {
        // The floor and the load in turn, so that each round's pair sees the same machine.
        for (int r = 0; r < startupLoadRounds; ++r) {
            floor = std::min(floor, floorSeconds(blocking));
            const auto rawStart = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(f.database->loadAllSessions());
            rawRead = std::min(rawRead, secondsOf(std::chrono::steady_clock::now() - rawStart));
            const LoadRound round = loadOnce(blocking);
            load = std::min(load, round.load);
            firstRows = std::min(firstRows, round.firstRows);
            everyChat = everyChat && round.rebuilt == static_cast<std::size_t>(storedChatCount);
        }
        // The heap is counted in rounds of its own: counting every allocation of every thread on
        // two shared counters slows the load's five allocating threads more than the floor's
        // four, and by as much as they contend, so timed under it the ratio swung with the machine.
        for (int r = 0; r < heapRounds; ++r) {
            const HeapCounting counting;
            peakRatio = std::max(peakRatio, loadOnce(blocking).peakRatio);
        }
    }
    if (!everyChat) state.SkipWithError("not every chat got its controller");
    state.counters["load_ms"] = load * 1e3;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["load_over_floor"] = load / floor;
    state.counters["first_rows_over_raw_read"] = firstRows / rawRead;
    state.counters["peak_heap_over_held"] = peakRatio;
}
BENCHMARK(BM_StoreStartupLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
