// What one poll of the control pane costs the store: a control snapshot of 200 chats of a
// Control project, 50 of them holding a file lock and 10 more waiting, with the recent git and
// shell commands listed. Everything runs on one thread here, so the figure is all the work of a
// poll, the hops to each chat's controller and to the lock manager included; the window's
// share of it is at most that. The pane's tick (BM_ControlPaneTick) is measured as the window
// runs it: the engine on threads of its own, and only the main thread's processor time counted,
// over 200 chats, 50 shared containers and 500 locked files.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "../MorvaneCore/tests/Support/SandboxManagerStubs.h"
#include "BenchStoreSupport.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The set-up hands locks out by position in the chat list: chats 0 to 49 hold one, chats 50 to 59
// wait. Holders plus waiters must therefore not exceed the chats, and waiters must not exceed
// holders, or a waiter would ask for a module nobody has locked.
constexpr int controlSnapshotChats = 200;
constexpr int controlSnapshotHolders = 50;
constexpr int controlSnapshotWaiters = 10;

// Both benchmarks fill one of these. The controllers are listed here besides being registered in
// the store, so that each can be shut down once the timing loop is over.
struct ControlSnapshotRig {
    std::shared_ptr<AppStore> store;
    std::vector<std::shared_ptr<SessionController>> controllers;
};

// The control panel's feeds of git and other commands, for the first 80 chats.
void feedInterceptorEvents(AppStore& store, const std::vector<SessionID>& ids) {
    // Both lists are built in full and then moved into the store's state in one call each, so no
    // interceptor has to run. The caller must pass at least 80 ids, since the loop indexes them
    // unchecked.
    std::vector<GitInterceptorEvent> git;
    std::vector<CommandInterceptorEvent> commands;
    for (int i = 0; i < 80; ++i) {
        GitInterceptorEvent event;
        event.id = "G" + std::to_string(i);
        event.sessionID = ids[static_cast<std::size_t>(i)];
        event.sessionTitle = "Refactor the parser";
        event.label = "git commit";
        event.at = Date::now();
        git.push_back(event);
        CommandInterceptorEvent command;
        command.id = "C" + std::to_string(i);
        // The command reuses the chat and title of the git event, so each of the 80 chats has
        // exactly one entry in either feed.
        command.sessionID = event.sessionID;
        command.sessionTitle = event.sessionTitle;
        command.label = "npm test";
        command.outputPreview = "12 passing";
        command.at = Date::now();
        commands.push_back(command);
    }
    store.projectRegistry().stateForTesting().setGitInterceptorEvents(std::move(git));
    store.shipping().stateForTesting().setCommandInterceptorEvents(std::move(commands));
}

// The paths are references held across suspensions, so the caller has to keep them alive until
// this coroutine ends. The wrapper in BM_ControlSnapshot does so by holding them as its own
// parameters while it awaits.
asio::awaitable<void> controlSnapshotSetUp(ControlSnapshotRig* rig, const fs::path& root,
                                           const fs::path& sessions, asio::io_context* io,
                                           const SettingsStore* settings) {
    Project project = benchProject("Bench", root, Date::now());
    rig->store->setProjectsByID({{project.id, project}});
    rig->store->setProjects({project});
    std::vector<SessionID> ids;
    for (int i = 0; i < controlSnapshotChats; ++i) {
        Session s;
        s.id = SessionID("chat-" + std::to_string(i));
        s.projectID = project.id;
        s.title = "Refactor the parser, part " + std::to_string(i);
        s.summary = "Splits the lexer from the parser";
        s.status = SessionStatus::running;
        // Every fourth chat ships by itself: 0, 4, 8 and so on up to 196, which is 50 of the 200.
        s.autoShip = i % 4 == 0;
        s.createdAt = s.updatedAt = Date::now();
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        SessionController::Arguments arguments;
        arguments.session = s;
        arguments.backend = std::make_shared<morvane::testing::IdleBackend>();
        // The transcript's header carries the same id and creation time as the session, so the two
        // agree about which chat this is.
        arguments.transcript = std::make_shared<TranscriptWriter>(transcriptLocation(sessions, s.id), header);
        arguments.project = project;
        // Both executors are the one loop's, which keeps the controllers' work on the measuring
        // thread. The pane's set-up passes its thread pool here instead.
        auto controller = SessionController::create(io->get_executor(), io->get_executor(), *settings,
                                                    std::move(arguments));
        rig->store->modifyControllers([&](auto& all) { all[s.id] = controller; });
        rig->controllers.push_back(controller);
        ids.push_back(s.id);
    }
    std::shared_ptr<DavevaLockManager> locks = rig->store->lockManager();
    // Named arguments, not temporaries of the awaiting expression, which g++ 12 mishandles.
    for (int i = 0; i < controlSnapshotHolders; ++i) {
        LockDomain domain{"main"};
        // Each holder locks a file in a module of its own, so no two holders compete. That matters
        // because each acquire is awaited before the next and nothing here releases a lock.
        std::vector<std::string> files{"src/module" + std::to_string(i) + "/file.cpp"};
        co_await locks->acquire(ids[static_cast<std::size_t>(i)], std::move(domain), std::move(files));
    }
    // Waiter i is chat 50 + i and asks for the file chat i already holds; chat 53, for example,
    // wants src/module3/file.cpp. The requests are spawned detached because awaiting one here
    // would hold up the set-up behind a lock that is not given back. The lambda captures nothing
    // and takes its values as parameters, which live in the coroutine's frame after the lambda
    // object itself is gone.
    for (int i = 0; i < controlSnapshotWaiters; ++i)
        asio::co_spawn(
            *io,
            [](std::shared_ptr<DavevaLockManager> m, SessionID id, LockDomain d,
               std::vector<std::string> p) -> asio::awaitable<void> {
                co_await m->acquire(std::move(id), std::move(d), std::move(p));
            }(locks, ids[static_cast<std::size_t>(controlSnapshotHolders + i)], LockDomain{"main"},
                                           {"src/module" + std::to_string(i) + "/file.cpp"}),
            asio::detached);
    feedInterceptorEvents(*rig->store, ids);
}

void BM_ControlSnapshot(benchmark::State& state) {
    BenchFolder folder("morvane-bench-control-snapshot");
    // HOME points into the scratch folder before the store is created, and the project's root is
    // laid out below that same HOME.
    const ScopedEnvironment home{{"HOME", folder.dir.string()}};
    const fs::path root = folder.dir / ".morvane" / "control" / "Bench";
    const fs::path sessions = folder.dir / "sessions";
    fs::create_directories(root);
    fs::create_directories(sessions);

    asio::io_context io;
    InMemorySettingsStore settings;
    // Declared after the loop and the settings, so it is destroyed before them: the store and
    // controllers were built on that executor and those settings.
    ControlSnapshotRig rig;
    AppStore::Arguments arguments;
    arguments.transcriptsDir = sessions;
    arguments.now = [] { return Date::now(); };
    // The engine shares the loop with the main executor, so one thread does the work of both.
    arguments.engineExecutor = io.get_executor();
    rig.store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    // The wrapper copies the paths into its own frame and gives the void set-up an int result for
    // runOnLoop. It runs to its end before the timing loop, so building 200 chats is not measured.
    runOnLoop(io,
              [](ControlSnapshotRig* r, fs::path p, fs::path s, asio::io_context* c,
                 const SettingsStore* st) -> asio::awaitable<int> {
                  co_await controlSnapshotSetUp(r, p, s, c, st);
                  co_return 0;
              }(&rig, root, sessions, &io, &settings));

    // Kept outside the loop so that the last snapshot's count is still there for the counter.
    std::size_t files = 0;
    for (auto _ : state) {
        ControlSnapshot snapshot = runOnLoop(io, rig.store->controlPanel().controlSnapshot());
        files = snapshot.locks.files.size();
        benchmark::DoNotOptimize(snapshot);
    }
    // Controllers are shut down one after another while the loop, settings and store still exist,
    // and after the timing has ended.
    for (const auto& controller : rig.controllers)
        runOnLoop(io, [](std::shared_ptr<SessionController> c) -> asio::awaitable<int> {
            co_await c->shutdown();
            co_return 0;
        }(controller));
    // A check on the set-up: the 50 holders lock one distinct file each, and the waiters name ten
    // of those same files, so they bring in no new paths.
    state.counters["locked_files"] = static_cast<double>(files);
}
BENCHMARK(BM_ControlSnapshot)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

constexpr int paneTickChats = 200;
constexpr int paneTickContainers = 50;
// Must divide evenly by the holders, since the set-up uses integer division: 500 / 50 gives ten
// files each.
constexpr int paneTickLockedFiles = 500;
constexpr int paneTickHolders = 50; // ten files each
constexpr int paneTickWaiters = 20;

// Fifty shared containers, all running, sampled at once.
class PaneTickContainers final : public morvane::testing::ContainerManagerStub {
public:
    asio::awaitable<ControlContainerStatus> controlContainerStatus() override {
        co_return ControlContainerStatus{.exists = true, .running = true};
    }
    asio::awaitable<std::vector<SharedControlContainer>> controlContainers() override {
        std::vector<SharedControlContainer> entries;
        for (int i = 0; i < paneTickContainers; ++i)
            entries.push_back({"Claude", "morvane-control-claude-" + std::to_string(i) + "-canary", true});
        co_return entries;
    }
    asio::awaitable<std::optional<ContainerResourceSample>> controlContainerUsage() override {
        // A fixed reading of 3 GiB used out of 8 GiB at 12 percent; a varying one could make
        // successive snapshots differ.
        co_return ContainerResourceSample{
            .memoryUsedBytes = 3ull << 30, .memoryTotalBytes = 8ull << 30, .cpuPercent = 12};
    }
};

// This clock advances only while the calling thread is on a processor. Work on the pool's threads
// and time spent asleep waiting for them are left out, so both readings of an interval must come
// from the same thread.
double paneTickThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds are joined into one figure: 2 s and 500,000,000 ns give 2.5.
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Paths and executor are taken by value, so they stay in this coroutine's frame across its
// suspensions. The rig and the settings are pointers and must outlive it.
asio::awaitable<void> paneTickSetUp(ControlSnapshotRig* rig, fs::path root, fs::path sessions,
                                    asio::any_io_executor engine, const SettingsStore* settings) {
    Project project = benchProject("Bench", root, Date::now());
    rig->store->setProjectsByID({{project.id, project}});
    rig->store->setProjects({project});
    std::vector<SessionID> ids;
    for (int i = 0; i < paneTickChats; ++i) {
        Session s;
        s.id = SessionID("chat-" + std::to_string(i));
        s.projectID = project.id;
        s.title = "Refactor the parser, part " + std::to_string(i);
        s.summary = "Splits the lexer from the parser";
        s.status = SessionStatus::running;
        s.autoShip = i % 4 == 0;
        s.createdAt = s.updatedAt = Date::now();
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        SessionController::Arguments arguments;
        arguments.session = s;
        arguments.backend = std::make_shared<morvane::testing::IdleBackend>();
        arguments.transcript = std::make_shared<TranscriptWriter>(transcriptLocation(sessions, s.id), header);
        arguments.project = project;
        // The controllers get the pool for both executors, so what they run there stays out of the
        // main thread's processor time.
        auto controller = SessionController::create(engine, engine, *settings, std::move(arguments));
        rig->store->modifyControllers([&](auto& all) { all[s.id] = controller; });
        rig->controllers.push_back(controller);
        ids.push_back(s.id);
    }
    std::shared_ptr<DavevaLockManager> locks = rig->store->lockManager();
    for (int i = 0; i < paneTickHolders; ++i) {
        LockDomain domain{"main"};
        std::vector<std::string> files;
        // Holder 3, for example, locks src/module3/file0.cpp to file9.cpp in a single request.
        // Modules differ between holders, so these awaited requests do not block each other.
        for (int f = 0; f < paneTickLockedFiles / paneTickHolders; ++f)
            files.push_back("src/module" + std::to_string(i) + "/file" + std::to_string(f) + ".cpp");
        co_await locks->acquire(ids[static_cast<std::size_t>(i)], std::move(domain), std::move(files));
    }
    // Chats 50 to 69 each want file0 of modules 0 to 19. They are spawned on the pool and may
    // start at once, which is fine because the loop above has already awaited every holder's lock.
    for (int i = 0; i < paneTickWaiters; ++i)
        asio::co_spawn(
            engine,
            [](std::shared_ptr<DavevaLockManager> m, SessionID id, LockDomain d,
               std::vector<std::string> p) -> asio::awaitable<void> {
                co_await m->acquire(std::move(id), std::move(d), std::move(p));
            }(locks, ids[static_cast<std::size_t>(paneTickHolders + i)], LockDomain{"main"},
                                           {"src/module" + std::to_string(i) + "/file0.cpp"}),
            asio::detached);
    feedInterceptorEvents(*rig->store, ids);
}

// One 2 s tick of the pane with nothing changed: the snapshot asked for, and compared with the
// one shown. The time reported is the main thread's processor time alone.
void BM_ControlPaneTick(benchmark::State& state) {
    BenchFolder folder("morvane-bench-control-pane-tick");
    const ScopedEnvironment home{{"HOME", folder.dir.string()}};
    const fs::path root = folder.dir / ".morvane" / "control" / "Bench";
    const fs::path sessions = folder.dir / "sessions";
    fs::create_directories(root);
    fs::create_directories(sessions);

    asio::io_context io;
    asio::thread_pool engine(2);
    InMemorySettingsStore settings;
    // Switched on before the store is created with these settings.
    ContainerServiceSettings::enableService(settings);
    ControlSnapshotRig rig;
    AppStore::Arguments arguments;
    arguments.transcriptsDir = sessions;
    arguments.now = [] { return Date::now(); };
    // Engine and blocking work both go to the two pool threads. Only what goes through the main
    // executor is left to the loop this thread runs, and that is the share being measured.
    arguments.engineExecutor = engine.get_executor();
    arguments.blockingExecutor = engine.get_executor();
    arguments.containerManager = std::make_shared<PaneTickContainers>();
    rig.store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    runOnLoop(io,
              [](ControlSnapshotRig* r, fs::path p, fs::path s, asio::any_io_executor e,
                 const SettingsStore* st) -> asio::awaitable<int> {
                  co_await paneTickSetUp(r, std::move(p), std::move(s), std::move(e), st);
                  co_return 0;
              }(&rig, root, sessions, engine.get_executor(), &settings));

    // The pane's first fetch, and a second once the usage sample has come in.
    ControlSnapshot shown = runOnLoop(io, rig.store->controlPanel().controlSnapshot());
    shown = runOnLoop(io, rig.store->controlPanel().controlSnapshot());
    std::size_t redraws = 0;
    for (auto _ : state) {
        // Read before the request, so the interval covers asking, receiving and comparing.
        const double start = paneTickThreadSeconds();
        ControlSnapshot fresh = runOnLoop(io, rig.store->controlPanel().controlSnapshot());
        // With nothing changed the comparison finds no early difference and has to go through the
        // whole snapshot, so its full cost is in the figure. A differing snapshot replaces the
        // shown one, and later ticks compare with that.
        if (!(fresh == shown)) {
            shown = std::move(fresh);
            ++redraws;
        }
        // Taken before the loop body ends, so destroying the fresh snapshot is not counted.
        state.SetIterationTime(paneTickThreadSeconds() - start);
    }
    for (const auto& controller : rig.controllers)
        runOnLoop(io, [](std::shared_ptr<SessionController> c) -> asio::awaitable<int> {
            co_await c->shutdown();
            co_return 0;
        }(controller));
    // Taken from the snapshot last kept as shown, not from the last one fetched; the two are equal
    // unless a tick replaced it. The set-up makes 500 locked files and 50 containers.
    state.counters["locked_files"] = static_cast<double>(shown.locks.files.size());
    state.counters["containers"] = static_cast<double>(shown.container.entries.size());
    // A total over all iterations. Zero means every tick matched the snapshot shown, so the figure
    // is that of an unchanged pane.
    state.counters["redraws"] = static_cast<double>(redraws);
}
// Manual time makes the library report what SetIterationTime was given; its own clock would also
// count the waits for the pool.
BENCHMARK(BM_ControlPaneTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
