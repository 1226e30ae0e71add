// What one poll of the control pane costs the store: a control snapshot of 200 chats of a
// Control project, 50 of them holding a file lock and 10 more waiting, with the recent git and
// shell commands listed. Everything runs on one thread here, so the figure is all the work of a
// poll, the hops to each chat's controller and to the lock manager included; the window's
// share of it is at most that.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int controlSnapshotChats = 200;
constexpr int controlSnapshotHolders = 50;
constexpr int controlSnapshotWaiters = 10;

struct ControlSnapshotRig {
    std::shared_ptr<AppStore> store;
    std::vector<std::shared_ptr<SessionController>> controllers;
};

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
        std::vector<std::string> files{"src/module" + std::to_string(i) + "/file.cpp"};
        co_await locks->acquire(ids[static_cast<std::size_t>(i)], std::move(domain), std::move(files));
    }
    for (int i = 0; i < controlSnapshotWaiters; ++i)
        asio::co_spawn(
            *io,
            [](std::shared_ptr<DavevaLockManager> m, SessionID id, LockDomain d,
               std::vector<std::string> p) -> asio::awaitable<void> {
                co_await m->acquire(std::move(id), std::move(d), std::move(p));
            }(locks, ids[static_cast<std::size_t>(controlSnapshotHolders + i)], LockDomain{"main"},
                                           {"src/module" + std::to_string(i) + "/file.cpp"}),
            asio::detached);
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
        command.sessionID = event.sessionID;
        command.sessionTitle = event.sessionTitle;
        command.label = "npm test";
        command.outputPreview = "12 passing";
        command.at = Date::now();
        commands.push_back(command);
    }
    rig->store->setGitInterceptorEvents(std::move(git));
    rig->store->setCommandInterceptorEvents(std::move(commands));
}

void BM_ControlSnapshot(benchmark::State& state) {
    BenchFolder folder("morvane-bench-control-snapshot");
    const ScopedEnvironment home{{"HOME", folder.dir.string()}};
    const fs::path root = folder.dir / ".morvane" / "control" / "Bench";
    const fs::path sessions = folder.dir / "sessions";
    fs::create_directories(root);
    fs::create_directories(sessions);

    asio::io_context io;
    InMemorySettingsStore settings;
    ControlSnapshotRig rig;
    AppStore::Arguments arguments;
    arguments.transcriptsDir = sessions;
    arguments.now = [] { return Date::now(); };
    arguments.engineExecutor = io.get_executor();
    rig.store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    runOnLoop(io,
              [](ControlSnapshotRig* r, fs::path p, fs::path s, asio::io_context* c,
                 const SettingsStore* st) -> asio::awaitable<int> {
                  co_await controlSnapshotSetUp(r, p, s, c, st);
                  co_return 0;
              }(&rig, root, sessions, &io, &settings));

    std::size_t files = 0;
    for (auto _ : state) {
        ControlSnapshot snapshot = runOnLoop(io, rig.store->controlSnapshot());
        files = snapshot.locks.files.size();
        benchmark::DoNotOptimize(snapshot);
    }
    for (const auto& controller : rig.controllers)
        runOnLoop(io, [](std::shared_ptr<SessionController> c) -> asio::awaitable<int> {
            co_await c->shutdown();
            co_return 0;
        }(controller));
    state.counters["locked_files"] = static_cast<double>(files);
}
BENCHMARK(BM_ControlSnapshot)->Unit(benchmark::kMillisecond);

} // namespace
