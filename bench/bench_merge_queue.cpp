// Shipping 100 queued chats, one small commit each, through the store's merge queue: from the
// first `enqueue` to the last `merged`, against a shell script doing the same 100
// `merge --squash` and `commit` in a copy of the repository (goal at most 8). Both timings come
// from one run and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchStoreSupport.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int queuedChatCount = 100;

void makeRepo(const GitRunner& git, const fs::path& repo) {
    fs::create_directories(repo);
    git.checked({"init", "-q", "-b", "main"}, repo.string());
    git.checked({"config", "user.name", "Bench"}, repo.string());
    git.checked({"config", "user.email", "bench@example.invalid"}, repo.string());
    git.checked({"config", "commit.gpgsign", "false"}, repo.string());
    std::ofstream(repo / "README") << "bench\n";
    git.checked({"add", "README"}, repo.string());
    git.checked({"commit", "-q", "-m", "first"}, repo.string());
}

void commitFile(const GitRunner& git, const fs::path& dir, const std::string& name) {
    std::ofstream(dir / name) << "one small change in " << name << "\n";
    git.checked({"add", "--", name}, dir.string());
    git.checked({"commit", "-q", "-m", "work on " + name}, dir.string());
}

// The queue's updates until every chat has a final status.
asio::awaitable<int> awaitFinals(MergeQueue::UpdateStream* stream, int expected) {
    int merged = 0, finals = 0;
    while (finals < expected) {
        std::optional<ShipUpdate> next = co_await stream->next();
        if (!next) break;
        if (!next->status.isFinal()) continue;
        ++finals;
        if (next->status.is<ShipStatus::Merged>()) ++merged;
    }
    co_return merged;
}

asio::awaitable<void> enqueueAll(std::shared_ptr<MergeQueue> queue, std::vector<ShipRequest> requests) {
    for (auto& request : requests) {
        const bool accepted = co_await queue->enqueue(request);
        if (!accepted) throw std::runtime_error("a request was refused");
    }
}

asio::awaitable<int> shipAll(std::shared_ptr<MergeQueue> queue, MergeQueue::UpdateStream* stream,
                             std::vector<ShipRequest> requests) {
    co_await enqueueAll(queue, std::move(requests));
    const int merged = co_await awaitFinals(stream, queuedChatCount);
    co_return merged;
}

void BM_Ship100QueuedChats(benchmark::State& state) {
    BenchFolder folder("morvane-bench-ship");
    // Chats ship only from Control projects, which live under the home's control folder.
    const ScopedEnvironment gitHome{{"HOME", folder.dir.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    std::ofstream(folder.dir / ".gitconfig") << "";
    const GitRunner git("git");

    const fs::path root = folder.dir / ".morvane" / "control" / "bench";
    makeRepo(git, root);
    const Project project = benchProject("Bench", root, Date::now());

    // The script's copy: the same 100 branches of one commit each.
    const fs::path plain = folder.dir / "plain";
    makeRepo(git, plain);
    for (int i = 0; i < queuedChatCount; ++i) {
        const std::string branch = "chat-" + std::to_string(i);
        git.checked({"checkout", "-q", "-b", branch, "main"}, plain.string());
        commitFile(git, plain, "file-" + std::to_string(i) + ".txt");
    }
    git.checked({"checkout", "-q", "main"}, plain.string());
    const fs::path script = folder.dir / "ship.sh";
    {
        std::ofstream out(script);
        out << "set -e\ncd '" << plain.string() << "'\n"
            << "i=0\nwhile [ $i -lt " << queuedChatCount << " ]; do\n"
            << "  git merge -q --squash chat-$i\n"
            << "  git commit -q -m \"Merge chat-$i into main\"\n"
            << "  i=$((i + 1))\ndone\n";
    }

    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    auto worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
    auto database = SQLiteMetadataStore::open(folder.dir / "metadata.sqlite");
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.worktrees = worktrees;
    arguments.transcriptsDir = folder.dir / "sessions";
    fs::create_directories(arguments.transcriptsDir);
    arguments.now = [] { return Date::now(); };
    arguments.engineExecutor = io.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));

    std::vector<ShipRequest> requests;
    std::vector<std::shared_ptr<SessionController>> controllers;
    for (int i = 0; i < queuedChatCount; ++i) {
        Session session;
        session.id = SessionID("chat-" + std::to_string(i));
        session.projectID = project.id;
        session.title = "Chat " + std::to_string(i);
        session.status = SessionStatus::awaitingInput;
        session.lastTurnDisposition = TurnDisposition::completed;
        session.autoShip = true;
        session.createdAt = session.updatedAt = Date::now();
        const Worktree worktree =
            worktrees->create(session.id, project, GitRef("main"), "chat-" + std::to_string(i));
        commitFile(git, worktree.path, "file-" + std::to_string(i) + ".txt");
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        session.baseSHA = worktree.baseSHA;
        database->saveSession(session);
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        SessionController::Arguments chat{
            .session = session,
            .backend = std::make_shared<morvane::testing::IdleBackend>(),
            .transcript = std::make_shared<TranscriptWriter>(
                transcriptLocation(folder.dir / "sessions", session.id), header),
            .worktreeManager = worktrees,
            .project = project,
            .worktree = worktree,
            .metadataStore = database,
            .now = [] { return Date::now(); }};
        controllers.push_back(
            SessionController::create(io.get_executor(), blocking.get_executor(), settings, std::move(chat)));
        requests.push_back({session.id, project.id, GitRef("main"), IntegrationStrategy::squash});
    }
    auto install = [&]() -> asio::awaitable<void> {
        store->modifyProjects([&](auto& all) { all.push_back(project); });
        store->modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        store->modifyControllers([&](auto& all) {
            for (std::size_t i = 0; i < controllers.size(); ++i)
                all[requests[i].sessionID] = controllers[i];
        });
        co_await store->activateConflictArbitration();
    };
    runOnLoop(io, install());
    auto readQueue = [&]() -> asio::awaitable<std::shared_ptr<MergeQueue>> { co_return store->mergeQueue(); };
    std::shared_ptr<MergeQueue> queue = runOnLoop(io, readQueue());
    std::unique_ptr<MergeQueue::UpdateStream> stream = runOnLoop(io, queue->updates());

    double shipping = 0, scripted = 0;
    int merged = 0;
    for (auto _ : state) {
        const auto scriptStart = std::chrono::steady_clock::now();
        const int status = std::system(("/bin/sh '" + script.string() + "'").c_str());
        scripted += secondsOf(std::chrono::steady_clock::now() - scriptStart);
        if (status != 0) throw std::runtime_error("the shell script failed");

        const auto shipStart = std::chrono::steady_clock::now();
        merged = runOnLoop(io, shipAll(queue, stream.get(), requests));
        shipping += secondsOf(std::chrono::steady_clock::now() - shipStart);
    }
    if (merged != queuedChatCount) state.SkipWithError("not every chat merged");

    stream.reset();
    for (const auto& controller : controllers)
        runOnLoop(io, controller->shutdown());
    store.reset();
    blocking.join();

    state.counters["store_ship_ms"] = shipping * 1000;
    state.counters["script_ms"] = scripted * 1000;
    state.counters["store_over_script"] = shipping / scripted;
}
BENCHMARK(BM_Ship100QueuedChats)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
