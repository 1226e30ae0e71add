// Two costs of the store's chat operations against the work they cannot avoid.
// - A new worktree chat without a first turn (workspace, transcript, record, controller, stored
//   row, sidebar row, announcement) against cutting the same kind of worktree alone with the
//   worktree manager on the same repository (goal at most 1.3).
// - Putting one changed row into a list of 10,000 against finding it by id with std::find_if and
//   assigning it (goal at most 2).
// Both timings of each pair come from one run, interleaved, and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../MorvaneCore/tests/AppStore/AppStoreOperationsTestAccess.h"
#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/BackendCapabilities.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using morvane::testing::IdleBackend;

// Cuts a bare worktree and then creates a whole chat in each iteration, against one repository and
// one worktree manager, so worktrees that pile up during the run weigh on both sums alike. The
// time the benchmark library itself reports covers both halves together; only the counters set at
// the end tell them apart.
void BM_CreateWorktreeChat(benchmark::State& state) {
    BenchFolder folder("morvane-bench-chat");
    const fs::path repo = folder.dir / "repo";
    fs::create_directories(repo);
    GitRunner git;
    // A worktree can only be cut from a branch that has a commit, so the fresh repository gets an
    // empty one. The identity is passed with -c because the commit would fail on a machine with no
    // git user configured.
    git.checked({"init", "-q", "-b", "main"}, repo.string());
    git.checked({"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q",
                 "--allow-empty", "-m", "first"},
                repo.string());
    const Project project = benchProject("Bench", repo, Date::now());

    // The loop, the thread pool and the settings are declared before the store that is given them,
    // so they are destroyed after it.
    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    auto worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
    AppStore::Arguments arguments;
    arguments.database = SQLiteMetadataStore::open(folder.dir / "metadata.sqlite");
    arguments.worktrees = worktrees;
    arguments.transcriptsDir = folder.dir / "sessions";
    arguments.now = [] { return Date::now(); };
    arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
        return std::make_shared<IdleBackend>();
    };
    arguments.engineExecutor = io.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));

    double alone = 0, chat = 0;
    int n = 0;
    for (auto _ : state) {
        const auto cutStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            worktrees->create(SessionID::generate(), project, GitRef("main"), "alone-" + std::to_string(n)));
        alone += secondsOf(std::chrono::steady_clock::now() - cutStart);

        // Built afresh in each iteration because the call moves from it, and before the clock
        // starts so that filling it in is not timed.
        Chats::CreateSessionOptions options;
        options.title = "chat-" + std::to_string(n);
        options.useWorktree = true;
        options.startRun = false;
        const auto chatStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runOnLoop(io, store->chats().createSession(project, std::move(options))));
        chat += secondsOf(std::chrono::steady_clock::now() - chatStart);
        ++n;
    }
    std::vector<std::shared_ptr<SessionController>> controllers;
    // Copies the shared pointers out while running on the loop, so the shutdowns below walk this
    // vector and not the store's own collection. The coroutine reaches its captures through the
    // closure, so the closure must outlive the run.
    auto gather = [&]() -> asio::awaitable<void> {
        for (const auto& [id, controller] : store->controllers())
            controllers.push_back(controller);
        co_return;
    };
    runOnLoop(io, gather());
    for (const auto& controller : controllers)
        runOnLoop(io, controller->shutdown());
    // The sums are in seconds: 0.6 s over 30 iterations gives 20 ms. The ratio needs no division
    // by n, which would cancel out.
    state.counters["worktree_alone_ms"] = alone / n * 1000;
    state.counters["create_session_ms"] = chat / n * 1000;
    state.counters["create_over_worktree"] = chat / alone;
}
BENCHMARK(BM_CreateWorktreeChat)->Iterations(30)->Unit(benchmark::kMillisecond);

// Keeps the same rows in the store and in a plain vector and makes the same change to both in each
// iteration. The fixed clock and the absence of a database leave the list update as the work to
// measure.
void BM_UpsertOneChangedRowOf10000(benchmark::State& state) {
    constexpr int rowCount = 10000;
    asio::io_context io;
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.transcriptsDir = "/nonexistent/sessions";
    arguments.now = [] { return Date::fromUnixSeconds(1700000000); };
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));

    std::vector<SessionSummary> rows;
    for (int i = 0; i < rowCount; ++i) {
        SessionSummary row;
        row.id = SessionID::generate();
        row.projectID = ProjectID("project-1");
        row.title = "Refactor the parser, part " + std::to_string(i);
        row.status = SessionStatus::running;
        row.createdAt = row.updatedAt = Date::fromUnixSeconds(1700000000 + i);
        rows.push_back(row);
    }
    std::vector<SessionSummary> plain = rows;
    double upsert = 0, floor = 0;
    int n = 0;
    // The whole timing loop is one coroutine, so the store is used from the loop throughout and no
    // timing includes a trip through runOnLoop.
    auto work = [&]() -> asio::awaitable<void> {
        store->setSummaries(rows);
        for (auto _ : state) {
            // A row from anywhere in the list, changed as a status update changes it.
            const std::size_t at = static_cast<std::size_t>(n * 7919) % rowCount;
            // 7919 and 10000 share no factor, so the indexes run 0, 7919, 5838, 3757 and so on,
            // and the 2000 iterations touch 2000 different rows.
            SessionSummary changed = plain[at];
            // The new date is later than every starting date and differs in each iteration, so the
            // row really changes even when n is even and the status stays running.
            changed.updatedAt = Date::fromUnixSeconds(1800000000 + n);
            changed.status = n % 2 ? SessionStatus::awaitingInput : SessionStatus::running;

            const auto floorStart = std::chrono::steady_clock::now();
            // The search cannot miss, since the id was copied from this same vector; that is why
            // the result is used without a check against end(). Index 7919 costs 7920 comparisons.
            auto found = std::find_if(plain.begin(), plain.end(),
                                      [&](const SessionSummary& r) { return r.id == changed.id; });
            *found = changed;
            // Makes the vector's contents count as used, so the compiler cannot drop the
            // assignment.
            benchmark::DoNotOptimize(plain.data());
            floor += secondsOf(std::chrono::steady_clock::now() - floorStart);

            const auto upsertStart = std::chrono::steady_clock::now();
            AppStoreOperationsTestAccess::upsertSummary(*store, changed);
            upsert += secondsOf(std::chrono::steady_clock::now() - upsertStart);
            ++n;
        }
        co_return;
    };
    runOnLoop(io, work());
    // Seconds to microseconds per iteration: 0.05 s over 2000 iterations is 25.
    state.counters["upsert_us"] = upsert / n * 1e6;
    state.counters["find_and_assign_us"] = floor / n * 1e6;
    state.counters["upsert_over_find_and_assign"] = upsert / floor;
}
BENCHMARK(BM_UpsertOneChangedRowOf10000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
