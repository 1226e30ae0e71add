// What the store's arbitration of an edit costs beyond the hops it cannot avoid: 1,000 requests
// over 100 files from 10 chats of a Control project without worktrees (no git), each lock given
// back after its grant, against as many rounds of empty operations on the same actors (the
// hop to the main thread, the chat's controller and the lock manager, as often as one request
// visits them). Goal: at most 2. Both timings come from one run, interleaved, and are printed
// with their ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using morvane::testing::IdleBackend;

constexpr int requestCount = 1000;
constexpr int fileCount = 100;
constexpr int chatCount = 10;

struct Rig {
    std::shared_ptr<AppStore> store;
    std::shared_ptr<ConflictCoordinator> coordinator;
    std::vector<SessionID> chats;
    std::vector<std::shared_ptr<SessionController>> controllers;
    std::vector<std::string> files;
};

asio::awaitable<void> noHop() {
    co_return;
}

asio::awaitable<void> setUp(Rig* rig, const fs::path& root, const fs::path& sessions, asio::io_context* io,
                            const SettingsStore* settings) {
    Project project = benchProject("Bench", root, Date::now());
    rig->store->setProjectsByID({{project.id, project}});
    rig->store->setProjects({project});
    for (int i = 0; i < chatCount; ++i) {
        Session s;
        s.id = SessionID("chat-" + std::to_string(i));
        s.projectID = project.id;
        s.title = "Chat " + std::to_string(i);
        s.status = SessionStatus::running;
        s.createdAt = s.updatedAt = Date::now();
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        SessionController::Arguments arguments;
        arguments.session = s;
        arguments.backend = std::make_shared<IdleBackend>();
        arguments.transcript = std::make_shared<TranscriptWriter>(transcriptLocation(sessions, s.id), header);
        arguments.project = project;
        auto controller = SessionController::create(io->get_executor(), io->get_executor(), *settings,
                                                    std::move(arguments));
        rig->store->modifyControllers([&](auto& all) { all[s.id] = controller; });
        rig->chats.push_back(s.id);
        rig->controllers.push_back(controller);
    }
    // Only the arbiter: the merge queue and the lock manager's callbacks that activation also
    // wires are no part of an arbitration.
    std::weak_ptr<ConflictArbiter> arbiter = std::static_pointer_cast<ConflictArbiter>(rig->store);
    co_await rig->coordinator->setArbiter(std::move(arbiter));
}

// One request as a backend makes it, and the release that follows its grant.
asio::awaitable<void> arbitrateAndRelease(Rig* rig, int k) {
    const SessionID& chat = rig->chats[static_cast<std::size_t>(k % chatCount)];
    std::string path = rig->files[static_cast<std::size_t>((k * 7) % fileCount)];
    std::vector<std::string> files{path};
    ArbitrationOutcome outcome = co_await rig->coordinator->arbitrate(chat, "", std::move(files), "tool");
    if (outcome.resolution != ConflictResolution::proceed)
        throw std::runtime_error("the request was not granted");
    std::vector<std::string> release{path};
    std::shared_ptr<DavevaLockManager> manager = rig->store->lockManager();
    co_await manager->release(chat, std::move(release), {});
}

// The same actors visited as often, each doing nothing: the coordinator, the main thread, the
// controller's snapshot, and the lock manager for the would-block test, the acquire, the two
// deadlock reads and the release.
asio::awaitable<void> emptyRound(Rig* rig, asio::any_io_executor main, int k) {
    const std::size_t chat = static_cast<std::size_t>(k % chatCount);
    std::vector<std::string> none;
    co_await rig->coordinator->observeGitOp(rig->chats[chat], std::move(none), 0);
    co_await asio::co_spawn(main, noHop(), asio::use_awaitable);
    SessionController::Snapshot snapshot = co_await rig->controllers[chat]->snapshot();
    benchmark::DoNotOptimize(snapshot);
    std::shared_ptr<DavevaLockManager> manager = rig->store->lockManager();
    for (int i = 0; i < 5; ++i) {
        bool idle = co_await manager->isIdle();
        benchmark::DoNotOptimize(idle);
    }
}

asio::awaitable<void> measure(Rig* rig, asio::any_io_executor main, double* arbitration, double* floor) {
    for (int k = 0; k < requestCount; ++k) {
        const auto floorStart = std::chrono::steady_clock::now();
        co_await emptyRound(rig, main, k);
        *floor += secondsOf(std::chrono::steady_clock::now() - floorStart);
        const auto start = std::chrono::steady_clock::now();
        co_await arbitrateAndRelease(rig, k);
        *arbitration += secondsOf(std::chrono::steady_clock::now() - start);
    }
}

void BM_ArbitrateAndRelease(benchmark::State& state) {
    BenchFolder folder("morvane-bench-arbitration");
    // A Control project: its root lies in the managed folder of this HOME.
    const ScopedEnvironment home{{"HOME", folder.dir.string()}};
    const fs::path root = folder.dir / ".morvane" / "control" / "Bench";
    const fs::path sessions = folder.dir / "sessions";
    fs::create_directories(root);
    fs::create_directories(sessions);

    asio::io_context io;
    InMemorySettingsStore settings;
    Rig rig;
    rig.coordinator = std::make_shared<ConflictCoordinator>(io.get_executor());
    AppStore::Arguments arguments;
    arguments.transcriptsDir = sessions;
    arguments.now = [] { return Date::now(); };
    arguments.conflictCoordinator = rig.coordinator;
    arguments.engineExecutor = io.get_executor();
    rig.store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    for (int i = 0; i < fileCount; ++i)
        rig.files.push_back("src/module" + std::to_string(i) + "/file.cpp");
    runOnLoop(io,
              [](Rig* r, fs::path p, fs::path s, asio::io_context* c,
                 const SettingsStore* st) -> asio::awaitable<int> {
                  co_await setUp(r, p, s, c, st);
                  co_return 0;
              }(&rig, root, sessions, &io, &settings));

    double arbitration = 0, floor = 0;
    std::int64_t requests = 0;
    for (auto _ : state) {
        runOnLoop(io, [](Rig* r, asio::any_io_executor main, double* a, double* f) -> asio::awaitable<int> {
            co_await measure(r, main, a, f);
            co_return 0;
        }(&rig, io.get_executor(), &arbitration, &floor));
        requests += requestCount;
    }
    for (const auto& controller : rig.controllers)
        runOnLoop(io, [](std::shared_ptr<SessionController> c) -> asio::awaitable<int> {
            co_await c->shutdown();
            co_return 0;
        }(controller));
    state.counters["arbitrate_us"] = arbitration / static_cast<double>(requests) * 1e6;
    state.counters["empty_ops_us"] = floor / static_cast<double>(requests) * 1e6;
    state.counters["arbitrate_over_empty"] = arbitration / floor;
}
BENCHMARK(BM_ArbitrateAndRelease)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
