// The list of chats this computer offers its peers: 1,000 live chats (a controller each) and 1,000
// stored chats that moved to another Mac, against the metadata store's read of those 2,000 rows,
// which the list cannot avoid. Counters: both timings (the best of 20 runs each) and the
// list against the read (goal at most 2).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/BackendCapabilities.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/WireSessionSummary.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Together these make the 2,000 rows that both timed calls have to cover.
constexpr int liveCount = 1000;
constexpr int movedCount = 1000;
constexpr int runs = 20;

using morvane::testing::IdleBackend;

// Everything up to the timing loop is setup and stays out of the counters: rows for both kinds of
// chat go into a database on disk, then a store is made over it and given a controller for each
// live chat.
void BM_SessionSummaries(benchmark::State& state) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/morvane-bench-summaries-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    auto database = SQLiteMetadataStore::open(dir / "morvane.sqlite");
    const Project project = benchProject("Parser", dir / "repo", Date::fromUnixSeconds(1700000000));
    database->saveProject(project);

    auto chat = [&](int i) {
        Session s;
        s.id = SessionID::generate();
        s.projectID = project.id;
        s.title = "Refactor the parser, part " + std::to_string(i);
        s.status = SessionStatus::awaitingInput;
        s.branch = "morvane/part-" + std::to_string(i);
        s.model = "opus";
        // Scatters the dates so that rows are not saved in time order: chat 1 is offset by 2,919
        // s, chat 2 by 838 s. 7919 shares no factor with 5000, so the 2,000 chats all get
        // different dates.
        s.createdAt = s.updatedAt = Date::fromUnixSeconds(1700000000 + (i * 7919) % 5000);
        return s;
    };
    std::vector<Session> live;
    for (int i = 0; i < liveCount; ++i) {
        // The copy kept here has the same generated id as the saved row; the controllers are later
        // built from it and filed under that id.
        live.push_back(chat(i));
        database->saveSession(live.back());
    }
    for (int i = 0; i < movedCount; ++i) {
        // Numbering goes on from the live chats, so titles run from part 1000 to part 1999 and
        // none repeats.
        Session s = chat(liveCount + i);
        // This mark is what sets these rows apart from the live ones; they also get no controller
        // below.
        s.movedToDeviceID = "mac-2";
        database->saveSession(s);
    }

    // The loop, the pool and the settings are declared before the store and the controllers that
    // use them, and so outlive them.
    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = dir / "sessions";
    arguments.now = [] { return Date::fromUnixSeconds(1800000000); };
    // The engine shares the loop with the store's main executor. In this function that loop turns
    // only inside runOnLoop, while blocking work goes to the pool's two threads.
    arguments.engineExecutor = io.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    std::vector<std::shared_ptr<SessionController>> controllers;
    for (const Session& s : live) {
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        auto transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(dir / "sessions", s.id), header);
        SessionController::Arguments a{.session = s,
                                       .backend = std::make_shared<IdleBackend>(),
                                       .transcript = std::move(transcript),
                                       .worktreeManager = nullptr,
                                       .project = project,
                                       .worktree = std::nullopt,
                                       .metadataStore = database,
                                       .now = [] { return Date::fromUnixSeconds(1800000000); }};
        // Pushed in the order of `live`, so controllers[i] belongs to live[i]; install() relies on
        // that.
        controllers.push_back(
            SessionController::create(io.get_executor(), blocking.get_executor(), settings, std::move(a)));
    }
    // Runs as a coroutine on the loop, so the store's controllers are changed where its main
    // executor runs.
    auto install = [&]() -> asio::awaitable<void> {
        co_await store->loadProjects();
        store->modifyControllers([&](auto& all) {
            for (std::size_t i = 0; i < live.size(); ++i)
                all[live[i].id] = controllers[i];
        });
    };
    runOnLoop(io, install());

    // Starting from the largest double lets the first run replace it. The minimum of 20 runs is
    // kept, which leaves out runs slowed by other activity on the machine.
    double list = std::numeric_limits<double>::max();
    double read = std::numeric_limits<double>::max();
    std::size_t listed = 0;
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            const auto readStart = std::chrono::steady_clock::now();
            // Keeps the compiler from discarding a result that nothing else reads.
            benchmark::DoNotOptimize(database->loadAllSessions());
            read = std::min(read, secondsOf(std::chrono::steady_clock::now() - readStart));

            const auto listStart = std::chrono::steady_clock::now();
            // The timing includes starting the coroutine and driving the loop until it finishes.
            // Read and list alternate, so a slow spell on the machine tends to touch both.
            listed = runOnLoop(io, store->chats().sessionSummaries()).size();
            list = std::min(list, secondsOf(std::chrono::steady_clock::now() - listStart));
        }
    }
    // A list that left chats out would look fast, so any count but 2,000 marks the run as failed.
    // The cleanup below still runs.
    if (listed != static_cast<std::size_t>(liveCount + movedCount))
        state.SkipWithError("not every chat was listed");
    state.counters["summaries_ms"] = list * 1000;
    state.counters["load_all_sessions_ms"] = read * 1000;
    // For example, a list of 12 ms over a read of 8 ms gives 1.5, within the goal.
    state.counters["summaries_over_load_all_sessions"] = list / read;

    // Each controller shuts down on the loop while the store still exists. The store holds its own
    // references, so clearing the vector alone does not release them; the folder goes last, after
    // the store.
    for (const auto& controller : controllers)
        runOnLoop(io, controller->shutdown());
    controllers.clear();
    store.reset();
    fs::remove_all(dir);
}
// One iteration is enough, as the body repeats both calls 20 times itself. The library's time is
// the sum of all those runs, so the counters hold the results.
BENCHMARK(BM_SessionSummaries)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
