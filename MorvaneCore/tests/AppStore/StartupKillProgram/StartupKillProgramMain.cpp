// Runs the engine's start-up over a support folder the start-up kill test made, the way the
// application starts (ship journals settled, conflict arbitration and the merge queue activated,
// projects and chats loaded from SQLite, finished auto-ship chats queued again), waits for the
// merge queue to run dry, then lands work on each project's trunk and promotes it. The test kills
// it at random points and runs it again until it gets to the end. Each chat whose ship ends in a
// run then asks for its file as an agent about to edit it would, and gives its locks back: the
// grant brings the chat's worktree up to its parent, which may stop on conflicts and be undone.
//
// morvane-startup-kill-program <support folder> [land:<session>:<path>:<contents>]... [promote]
// Prints one line per event as it goes: "settle-failure <project> <message>", "ship <session>
// <status>", "arbitrate <session> <resolution>", "land <session> <path> <kind>", "promote
// <outcome>", and "idle" at the end.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "Session/ScriptedBackend.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr const char* trunkBranch = "morvane/trunk";

struct Landing {
    std::string session;
    std::string path;
    std::string contents;
};

struct Plan {
    fs::path support;
    std::vector<Landing> landings;
    bool promote = false;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string statusName(const ShipStatus& status) {
    if (status.is<ShipStatus::Queued>()) return "queued";
    if (status.is<ShipStatus::Merging>()) return "merging";
    if (status.is<ShipStatus::Merged>()) return "merged";
    if (status.is<ShipStatus::Conflicted>()) return "conflicted";
    if (status.is<ShipStatus::Failed>()) return "failed";
    return "skipped";
}

// The next update, or none once `patience` passes without one.
asio::awaitable<std::optional<ShipUpdate>> nextUpdate(MergeQueue::UpdateStream& stream,
                                                      std::chrono::milliseconds patience) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, patience);
    asio::awaitable<std::optional<ShipUpdate>> next = stream.next();
    asio::awaitable<void> expiry = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(next) || std::move(expiry));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return std::nullopt;
}

// The file each chat edits, as the test made them.
std::string fileOf(const SessionID& chat) {
    return chat.rawValue() == "chat-c" ? "other.txt" : "shared.txt";
}

std::string resolutionName(ConflictResolution resolution) {
    switch (resolution) {
    case ConflictResolution::noConflict:
        return "no-conflict";
    case ConflictResolution::proceed:
        return "proceed";
    case ConflictResolution::cancelled:
        return "cancelled";
    case ConflictResolution::deferred:
        break;
    }
    return "deferred";
}

// A chat asks for its file and gives its locks back; `done` is set at the end either way.
asio::awaitable<void> arbitrateFile(std::shared_ptr<AppStore> store, SessionID chat,
                                    std::shared_ptr<OneShotEvent> done) {
    try {
        std::optional<std::string> worktree;
        if (const auto found = store->controllers().find(chat); found != store->controllers().end()) {
            const SessionController::Snapshot snapshot = co_await found->second->snapshot();
            worktree = snapshot.session.worktreePath;
        }
        if (worktree) {
            std::vector<std::string> files{(fs::path(*worktree) / fileOf(chat)).string()};
            std::optional<std::string> noToolUse;
            const ArbitrationOutcome outcome = co_await store->arbitrate(
                chat, "edit " + fileOf(chat), std::move(files), std::move(noToolUse));
            say("arbitrate " + chat.rawValue() + " " + resolutionName(outcome.resolution));
            co_await store->fileLocks().forceReleaseLocks(chat);
        }
    } catch (const std::exception& error) {
        say("arbitrate " + chat.rawValue() + " error " + error.what());
    }
    done->set();
}

asio::awaitable<void> landAndPromote(std::shared_ptr<AppStore> store, const Plan& plan) {
    std::shared_ptr<SkerrowTrunk> trunk = store->skerrowTrunk();
    const std::vector<Project> projects = store->projects();
    for (const Project& project : projects) {
        const fs::path root = project.rootPath;
        const fs::path trunkPath = root / ".morvane" / "trunk";
        std::string branch = trunkBranch;
        std::string base = "main";
        co_await trunk->ensureTrunk(root, trunkPath, branch, base);
        for (const Landing& landing : plan.landings) {
            // A landing that a killed run already made (or that recovery committed) is not made
            // again.
            const GitCommandResult landed =
                trunk->git().run({"show", "HEAD:" + landing.path}, trunkPath.string());
            if (landed.ok() && landed.stdout == landing.contents) continue;
            std::ofstream(trunkPath / landing.path, std::ios::binary | std::ios::trunc) << landing.contents;
            std::vector<std::string> paths{landing.path};
            std::string message = "Land " + landing.path;
            SessionID session(landing.session);
            std::optional<std::string> noHook;
            const SkrLandResult result = co_await trunk->land(trunkPath, session, std::move(paths),
                                                              std::move(message), std::move(noHook));
            std::string kind = result.kind == SkrLandResult::Kind::landed     ? "landed"
                               : result.kind == SkrLandResult::Kind::rejected ? "rejected: " + result.text
                               : result.kind == SkrLandResult::Kind::failed   ? "failed: " + result.text
                                                                              : "noop";
            say("land " + landing.session + " " + landing.path + " " + kind);
        }
        if (!plan.promote) continue;
        std::string message = "Promote the trunk";
        const SkrPromoteResult promoted = co_await trunk->promote(root, trunkPath, branch, base, message);
        if (const auto* done = promoted.as<SkrPromoteResult::Promoted>())
            say("promote promoted " + done->sha);
        else if (promoted.as<SkrPromoteResult::NothingToPromote>())
            say("promote nothing");
        else if (const auto* failed = promoted.as<SkrPromoteResult::Failed>())
            say("promote failed: " + failed->reason);
        else
            say("promote conflicted");
    }
}

// The application's start-up order, then the queue run dry, then the trunk's work.
asio::awaitable<int> startUp(std::shared_ptr<AppStore> store, Plan plan,
                             std::vector<ShipJournal::Failure> failures) {
    if (!failures.empty()) store->setLastError(failures.front().message);
    co_await store->fileLocks().activateConflictArbitration();
    // Every status change of this run, read from before anything is queued.
    std::shared_ptr<MergeQueue> queue = store->mergeQueue();
    std::unique_ptr<MergeQueue::UpdateStream> updates = co_await queue->updates();
    co_await store->loadProjects();
    co_await store->loadSessions(true);
    const std::vector<Project> projects = store->projects();
    for (const Project& project : projects) {
        const fs::path root = project.rootPath;
        const fs::path trunkPath = root / ".morvane" / "trunk";
        std::string branch = trunkBranch;
        std::string base = "main";
        std::shared_ptr<SkerrowTrunk> trunk = store->skerrowTrunk();
        co_await trunk->recover(root, trunkPath, branch, base);
    }
    co_await store->shipping().requeueCompletedShips();

    std::vector<std::shared_ptr<OneShotEvent>> arbitrations;
    std::vector<SessionID> chats;
    for (const auto& [id, controller] : store->controllers())
        chats.push_back(id);
    for (;;) {
        bool live = false;
        for (const SessionID& id : chats) {
            const bool queued = co_await queue->isLive(id);
            if (queued) live = true;
        }
        // A chat leaves the queue in the same step its final status is published, so once none is
        // live every status is in the stream: what is left is read without waiting for more.
        const auto patience = live ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(100);
        std::optional<ShipUpdate> update = co_await nextUpdate(*updates, patience);
        if (update) {
            say("ship " + update->sessionID.rawValue() + " " + statusName(update->status));
            const ShipStatus& status = update->status;
            if (status.is<ShipStatus::Merged>() || status.is<ShipStatus::Conflicted>() ||
                status.is<ShipStatus::Failed>()) {
                auto done = std::make_shared<OneShotEvent>();
                arbitrations.push_back(done);
                asio::co_spawn(co_await asio::this_coro::executor,
                               arbitrateFile(store, update->sessionID, done), asio::detached);
            }
        }
        if (!update && !live) break;
    }
    // Nothing of the chats' arbitrations is still at work when the trunk's starts.
    for (const std::shared_ptr<OneShotEvent>& done : arbitrations)
        co_await done->wait();
    co_await landAndPromote(store, plan);
    if (const auto error = store->lastError()) say("last-error " + *error);
    say("idle");
    co_return 0;
}

int run(Plan plan) {
    // What a killed run left half done is settled before anything of this run touches git.
    const fs::path journals = plan.support / "ship-journals";
    std::vector<ShipJournal::Failure> failures = ShipJournal::settle(journals, GitRunner("git"));
    for (const ShipJournal::Failure& failure : failures)
        say("settle-failure " + failure.project.rawValue() + " " + failure.message);

    asio::io_context main;
    asio::thread_pool engine(2);
    asio::thread_pool blocking(2);
    InMemorySettingsStore settings;
    const std::function<Date()> now = [] { return Date::now(); };
    AppStore::Arguments arguments;
    arguments.database = SQLiteMetadataStore::open(plan.support / "morvane.sqlite");
    arguments.worktrees =
        std::make_shared<GitWorktreeManager>(GitRunner("git"), now, ProjectCloner::Credentials{}, journals);
    arguments.transcriptsDir = plan.support / "sessions";
    arguments.conflictCoordinator = std::make_shared<ConflictCoordinator>(engine.get_executor());
    arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
        return std::make_shared<testing::IdleBackend>();
    };
    arguments.now = now;
    arguments.engineExecutor = engine.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    arguments.monotonicClock = MonotonicClock::steady(engine.get_executor());
    arguments.blockingWidth = 2;
    std::shared_ptr<AppStore> store =
        AppStore::create(makeIOContextMainExecutor(main), settings, std::move(arguments));

    int status = 1;
    asio::co_spawn(main, startUp(store, std::move(plan), std::move(failures)),
                   [&](std::exception_ptr error, int code) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               say(std::string("error ") + e.what());
                           }
                           code = 2;
                       }
                       status = code;
                       main.stop();
                   });
    main.run();
    // The end is as abrupt as a kill: the engine's threads are not wound down.
    std::fflush(stdout);
    ::_exit(status);
}

} // namespace
} // namespace morvane

int main(int argc, char** argv) {
    using namespace morvane;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <support folder> [land:<session>:<path>:<contents>]... [promote]\n",
                     argv[0]);
        return 64;
    }
    Plan plan;
    plan.support = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "promote") {
            plan.promote = true;
            continue;
        }
        if (!argument.starts_with("land:")) return 64;
        const auto second = argument.find(':', 5);
        const auto third = second == std::string::npos ? second : argument.find(':', second + 1);
        if (third == std::string::npos) return 64;
        plan.landings.push_back({argument.substr(5, second - 5),
                                 argument.substr(second + 1, third - second - 1),
                                 argument.substr(third + 1)});
    }
    try {
        return run(std::move(plan));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
