// The auto-archive pass at the start-up after a long time away: 5,000 finished chats (a
// controller each, over real SQLite) all idle past the interval, with a stand-in for the sidebar
// that walks every row whenever the rows change, as a list showing them does. Counters: the
// pass's time, the changes of the rows it made and the rows the stand-in walked.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Sets how many chats are seeded and is also the exact number that must read back as archived at
// the end, so a partial sweep fails the run.
constexpr int idleChats = 5000;
// In seconds, one day. It is both the interval given to the store and the base for the backdating
// below, so changing it keeps the chats past the limit.
constexpr double archiveAfter = 86400;

// Walks every row on each change of the rows, and watches for the next.
class RowWalker {
public:
    // Arms at once, so the walker already watches the rows when the constructor returns and the
    // first change after it is counted.
    explicit RowWalker(AppStore& store) : store_(store) { arm(); }
    std::size_t changes = 0;
    std::size_t walked = 0;

private:
    // Reads the rows in the first callback to mark them as watched; the second runs on a change,
    // walks the rows and arms again, which replaces the token. Without that last call the walker
    // would set up no further watch.
    void arm() {
        token_ = withObservationTracking([this] { (void)store_.summaries(); },
                                         [this] {
                                             ++changes;
                                             // The cost grows as changes times rows: one change
                                             // over 5,000 rows walks 5,000, while 5,000 separate
                                             // changes over rows that all stay would walk 25
                                             // million. Testing the id makes the walk touch each
                                             // row.
                                             for (const SessionSummary& row : store_.summaries())
                                                 walked += row.id.rawValue().empty() ? 0 : 1;
                                             arm();
                                         });
    }
    // A plain reference, so the walker has to be gone before the store is released; the benchmark
    // resets it first.
    AppStore& store_;
    ObservationToken token_;
};

void BM_AutoArchiveStartupSweep(benchmark::State& state) {
    BenchFolder folder("morvane-bench-auto-archive");
    const fs::path& dir = folder.dir;
    auto database = SQLiteMetadataStore::open(dir / "morvane.sqlite");
    // A fixed time, handed to the store and to every controller as their clock, so how idle a chat
    // is does not depend on the day of the run.
    const Date now = Date::fromUnixSeconds(1800000000);
    const Project project = benchProject("Parser", dir / "repo", Date::fromUnixSeconds(1700000000));
    database->saveProject(project);
    std::vector<Session> chats;
    for (int i = 0; i < idleChats; ++i) {
        Session s;
        s.id = SessionID("idle-" + std::to_string(i));
        s.projectID = project.id;
        s.title = "Tidy the release notes " + std::to_string(i);
        s.status = SessionStatus::finished;
        // Chat 0 is 172,800 seconds old and chat 4,999 is 177,799, so all are past the
        // 86,400-second interval and no two share a time.
        s.createdAt = s.updatedAt = now.addingSeconds(-2 * archiveAfter - i);
        chats.push_back(s);
    }
    database->saveSessions(chats);

    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = dir / "sessions";
    arguments.now = [now] { return now; };
    arguments.engineExecutor = io.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    // Holds its own reference to each controller beside the store's map, so that each can be shut
    // down after the measurement.
    std::vector<std::shared_ptr<SessionController>> controllers;
    for (const Session& s : chats) {
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        auto transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(dir / "sessions", s.id), header);
        SessionController::Arguments a{.session = s,
                                       .backend = std::make_shared<morvane::testing::IdleBackend>(),
                                       .transcript = std::move(transcript),
                                       .worktreeManager = nullptr,
                                       .project = project,
                                       .worktree = std::nullopt,
                                       .metadataStore = database,
                                       .now = [now] { return now; }};
        controllers.push_back(
            SessionController::create(io.get_executor(), blocking.get_executor(), settings, std::move(a)));
    }
    // Fills the store on its loop before anything watches it, so the changes made by this setup
    // are not counted. The interval is set last, once controllers and rows are in place.
    auto install = [&]() -> asio::awaitable<void> {
        co_await store->loadProjects();
        // Index i pairs a chat with its controller, which holds because the controllers were
        // created by walking the chats in the same order.
        store->modifyControllers([&](auto& all) {
            for (std::size_t i = 0; i < chats.size(); ++i)
                all[chats[i].id] = controllers[i];
        });
        std::vector<SessionSummary> rows;
        for (const Session& s : chats)
            rows.emplace_back(s, std::vector<ApprovalRequest>{});
        store->setSummaries(std::move(rows));
        store->setAutoArchiveIdleInterval(archiveAfter);
    };
    runOnLoop(io, install());

    double seconds = 0;
    std::size_t changes = 0, walked = 0;
    // Optional, so that the walker can be both built and destroyed inside coroutines on the loop
    // instead of where this variable is declared.
    std::optional<RowWalker> sidebar;
    // The stand-in reads the rows where the store keeps them: on its loop.
    auto watch = [&]() -> asio::awaitable<void> {
        sidebar.emplace(*store);
        co_return;
    };
    for (auto _ : state) {
        // The first read of the rows happens here, before the clock starts.
        runOnLoop(io, watch());
        const auto start = std::chrono::steady_clock::now();
        runOnLoop(io, store->chats().sweepAutoArchive());
        seconds = secondsOf(std::chrono::steady_clock::now() - start);
        changes = sidebar->changes;
        walked = sidebar->walked;
    }
    auto unwatch = [&]() -> asio::awaitable<void> {
        sidebar.reset();
        co_return;
    };
    runOnLoop(io, unwatch());
    // Counts from the database rather than from the rows in memory, so the check also covers that
    // the archiving was saved.
    std::size_t archived = 0;
    for (const Session& s : database->loadAllSessions())
        archived += s.archived ? 1 : 0;
    if (archived != static_cast<std::size_t>(idleChats))
        state.SkipWithError("not every idle chat was archived");
    state.counters["sweep_ms"] = seconds * 1000;
    state.counters["row_changes"] = static_cast<double>(changes);
    state.counters["rows_walked"] = static_cast<double>(walked);

    // Each controller is shut down while the loop, the pool and the store still exist; only then
    // are the references dropped.
    for (const auto& controller : controllers)
        runOnLoop(io, controller->shutdown());
    controllers.clear();
    store.reset();
}
// One iteration, because the sweep uses up its input: after it, the chats are archived and a
// second pass would have nothing to measure.
BENCHMARK(BM_AutoArchiveStartupSweep)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
