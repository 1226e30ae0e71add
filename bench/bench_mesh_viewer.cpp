// The mesh viewer's 2-second refresh in a busy mesh, offscreen: 20 hosts (linked peers with
// their presence cards), 500 chats other devices issued to this computer (a tenth of them in
// their rebalance cooldown, so their rows change on every tick), a parked dispatch and a
// transfer, and 10,000 events recorded into the diagnostics log, which keeps its newest 500.
//
// - One tick: the three store queries one after the other (the parked list and the transfers
//   read on the blocking pool, the chats' snapshots taken from their controllers) and the
//   sections brought up to date with what came back, then the loop run until idle. Measured is
//   the main thread's own CPU time over the tick (waits for the pools cost it nothing), which is
//   what the window's refresh takes from the interface. Goal: at most 2 ms. Also reported: the
//   three queries' main-thread time on their own (awaited back to back, no view), the tick's
//   wall time and the paint of the window after it.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "BenchStoreSupport.h"
#include "Foundation/QtMainExecutor.h"
#include "MeshViewer/SpanfieldMeshViewerView.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "WidgetBenchSupport.h"

namespace morvane {
namespace {

constexpr int meshBenchHosts = 20;
constexpr int meshBenchChats = 500;
constexpr int meshBenchEvents = 10000;
constexpr double meshBenchTickSeconds = 2;

const Date meshBenchStart = Date::fromReferenceSeconds(800000000);

double meshBenchThreadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_MeshViewerRefreshTick(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
    bench::BenchFolder folder("morvane-bench-mesh-viewer");
    auto database = SQLiteMetadataStore::open(folder.dir / "metadata.sqlite");
    const Project project = bench::benchProject("Parser", folder.dir / "repo", meshBenchStart);
    std::filesystem::create_directories(project.rootPath);
    database->saveProject(project);
    std::vector<SessionID> chats;
    for (int i = 0; i < meshBenchChats; ++i) {
        Session chat = bench::writeBenchChat(*database, project, folder.dir / "sessions", i, 2, 2,
                                             SessionStatus::awaitingInput, project.rootPath);
        chat.spanfieldOriginDeviceID = "host-" + std::to_string(i % meshBenchHosts) + "-identity";
        database->saveSession(chat);
        chats.push_back(chat.id);
    }
    MeshDispatchRecord parked;
    parked.id = "parked-1";
    parked.projectID = project.id;
    parked.message = "Write the release notes";
    parked.createdAt = meshBenchStart;
    database->enqueueMeshDispatch(parked);
    SessionTransferLock transfer;
    transfer.transferID = "transfer-1";
    transfer.sessionID = chats.front();
    transfer.peerDeviceID = "host-1-identity";
    transfer.state = SessionTransferState::streaming;
    transfer.createdAt = transfer.updatedAt = meshBenchStart;
    database->beginTransfer(transfer);

    boost::asio::thread_pool engine(1), blocking(1);
    auto clock = std::make_shared<std::atomic<double>>(0);
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = folder.dir / "sessions";
    arguments.now = [clock] { return meshBenchStart.addingSeconds(clock->load()); };
    arguments.engineExecutor = engine.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    const std::shared_ptr<MonotonicClock> engineClock = MonotonicClock::steady(engine.get_executor());
    arguments.monotonicClock = engineClock;
    std::shared_ptr<AppStore> store =
        AppStore::create(makeQtMainExecutor(QApplication::instance()), settings, std::move(arguments));
    bool loaded = false;
    boost::asio::co_spawn(
        store->mainExecutor()->asioExecutor(),
        [](std::shared_ptr<AppStore> s) -> boost::asio::awaitable<void> {
            auto projects = s->loadProjects();
            co_await std::move(projects);
            auto sessions = s->loadSessions(true);
            co_await std::move(sessions);
        }(store),
        [&](std::exception_ptr) { loaded = true; });
    runQtUntil([&] { return loaded; });

    store->remoteAccess().stateForTesting().setSyncRunning(true);
    store->remoteAccess().stateForTesting().setSyncHostID(std::string("self-identity"));
    store->remoteAccess().stateForTesting().setSyncActiveTransports(
        {SyncTransportHint::lan, SyncTransportHint::relay});
    std::vector<PeerPresence> peers;
    std::map<std::string, RunnerPresence> cards;
    for (int i = 0; i < meshBenchHosts; ++i) {
        PeerPresence peer;
        peer.deviceID = "host-" + std::to_string(i) + "-identity";
        peer.label = "Studio " + std::to_string(i);
        peer.connected = i % 4 != 0;
        peer.transport = i % 2 ? SyncTransportHint::lan : SyncTransportHint::relay;
        peer.canReceiveSessionTransfer = true;
        if (i % 5 == 0) peer.lastError = "The relay refused the connection";
        peers.push_back(peer);
        RunnerPresence card;
        card.hostName = peer.label;
        card.acceptsMeshDispatch = true;
        card.activeSessionCount = i % 5;
        card.maxConcurrent = 4;
        card.updatedAt = meshBenchStart;
        cards.emplace(peer.deviceID, card);
    }
    store->setMeshPeers(peers);
    store->setRunnerPresenceByHost(cards);
    std::map<SessionID, Date> attempts;
    for (int i = 0; i < meshBenchChats; i += 10)
        attempts.emplace(chats[std::size_t(i)], meshBenchStart);
    store->runners().stateForTesting().setSpanfieldRebalanceLastAttempt(attempts);
    for (int i = 0; i < meshBenchEvents; ++i)
        store->meshDiagnostics()->record(
            MeshDiagnosticsCategory(i % 7), MeshDiagnosticsLevel(i % 3), "event " + std::to_string(i),
            i % 2 ? std::optional<std::string>("detail") : std::nullopt, meshBenchStart);

    auto view = std::make_unique<SpanfieldMeshViewerView>(SpanfieldMeshViewerParts{
        store, store->remoteAccess(), store->runners(), store->meshDiagnosticsReport()});
    view->resize(760, 700);
    view->show();
    runQtUntil([&] { return view->refreshesFinished() > 0; });
    drainUntilIdle();
    Frame frame;
    frame.paint(*view);

    // The three queries alone, awaited the way the view awaits them, for the share of a tick
    // that is the store's rather than the view's.
    double queriesSeconds = 0;
    constexpr int queryRuns = 20;
    for (int run = 0; run < queryRuns; ++run) {
        bool answered = false;
        const double start = meshBenchThreadSeconds();
        boost::asio::co_spawn(
            store->mainExecutor()->asioExecutor(),
            [](std::shared_ptr<AppStore> s) -> boost::asio::awaitable<void> {
                auto queued = s->runners().queuedMeshDispatchRecords();
                benchmark::DoNotOptimize(co_await std::move(queued));
                auto transfers = s->meshDiagnosticsReport().activeTransferDiagnostics();
                benchmark::DoNotOptimize(co_await std::move(transfers));
                auto sessions = s->meshDiagnosticsReport().spanfieldSessionDiagnostics();
                benchmark::DoNotOptimize(co_await std::move(sessions));
            }(store),
            [&](std::exception_ptr) { answered = true; });
        runQtUntil([&] { return answered; });
        queriesSeconds += meshBenchThreadSeconds() - start;
    }

    double cpuSeconds = 0, wallSeconds = 0, paintSeconds = 0;
    int ticks = 0;
    for (auto _ : state) {
        // The two seconds between ticks pass: the cooldowns shrink, so their rows change.
        clock->store(clock->load() + meshBenchTickSeconds);
        const std::uint64_t before = view->refreshesFinished();
        const double cpuStart = meshBenchThreadSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        view->refreshNow();
        runQtUntil([&] { return view->refreshesFinished() > before; });
        drainUntilIdle();
        const double cpu = meshBenchThreadSeconds() - cpuStart;
        wallSeconds += bench::seconds(wallStart);
        const auto paintStart = std::chrono::steady_clock::now();
        frame.paint(*view);
        paintSeconds += bench::seconds(paintStart);
        cpuSeconds += cpu;
        state.SetIterationTime(cpu);
        ++ticks;
    }
    if (ticks > 0) {
        if (view->spanfieldSessions().size() != std::size_t(meshBenchChats) || view->queued().size() != 1 ||
            view->transfers().size() != 1 || store->meshDiagnostics()->events().size() != 500)
            state.SkipWithError("the viewer did not show what the store holds");
        state.counters["tick_main_thread_ms"] = cpuSeconds / ticks * 1e3;
        state.counters["tick_wall_ms"] = wallSeconds / ticks * 1e3;
        state.counters["paint_ms"] = paintSeconds / ticks * 1e3;
        state.counters["queries_main_thread_ms"] = queriesSeconds / queryRuns * 1e3;
        std::printf(
            "mesh viewer refresh tick: %.3f ms of main-thread work (goal <= 2 ms), of which the three "
            "queries alone take %.3f ms; %.3f ms wall, %.3f ms paint\n",
            cpuSeconds / ticks * 1e3, queriesSeconds / queryRuns * 1e3, wallSeconds / ticks * 1e3,
            paintSeconds / ticks * 1e3);
    }
    view.reset();
    drainLoop();
    // The store's presence debounce sleeps on the engine's clock and ends on the main loop. It
    // must end while the engine's pool is still there: left pending, its frame would be freed by
    // whichever later benchmark next drains the loop, with its timer's pool long gone. A sleep on
    // the same clock started after every debounce, and longer than one, ends after them all.
    const auto mainLoop = store->mainExecutor();
    store.reset();
    bool settled = false;
    boost::asio::co_spawn(
        mainLoop->asioExecutor(),
        [](std::shared_ptr<MonotonicClock> clock) -> boost::asio::awaitable<void> {
            co_await sleepFor(*clock, std::uint64_t(3) * 1'000'000'000);
        }(engineClock),
        [&](std::exception_ptr) { settled = true; });
    runQtUntil([&] { return settled; });
    drainLoop();
}

} // namespace

BENCHMARK(BM_MeshViewerRefreshTick)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace morvane
