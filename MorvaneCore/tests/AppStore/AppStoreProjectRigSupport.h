#pragma once

// A store for the project and sandbox operations: a metadata store the test chooses, scripted
// container and guest managers, a hand-driven clock, a blocking-work loop of its own that the
// test runs beside the main loop (so a clone can be held in flight), and a throwaway home whose
// Control folder is the store's.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "AppStoreStartupTestSupport.h"
#include "MainAndBlockingLoops.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/ManualClock.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// Records every call in `calls`; a teardown sleeps `teardownSeconds` on the clock first and
// fails for the sessions in `failing` (their container names come back).
class ScriptedEngine final : public ContainerEngineStub {
public:
    boost::asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override {
        if (onCheck) onCheck();
        if (raise) throw std::runtime_error("engine gone");
        co_return verdict;
    }
    boost::asio::awaitable<void> adjustBalloons(std::int64_t) override {
        calls.push_back("adjustBalloons");
        co_return;
    }
    ImageUpdateStatus verdict = ImageUpdateStatus::updateAvailable();
    bool raise = false;
    std::function<void()> onCheck;
    std::vector<std::string> calls;
};

class ScriptedContainers final : public ContainerManagerStub {
public:
    explicit ScriptedContainers(std::shared_ptr<ManualClock> clock)
        : clock_(std::move(clock)), engine_(std::make_shared<ScriptedEngine>()) {}
    std::shared_ptr<ContainerEngine> engine() override { return engine_; }
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                bool waitForActive) override {
        calls.push_back("teardown " + session.rawValue() + (waitForActive ? " waiting" : ""));
        if (teardownSeconds > 0) co_await sleepFor(*clock_, teardownSeconds * 1'000'000'000);
        calls.push_back("removed " + session.rawValue());
        if (failing.contains(session.rawValue())) co_return "morvane-" + session.rawValue() + "-canary";
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> teardownShared() override {
        calls.push_back("teardownShared");
        co_return;
    }
    boost::asio::awaitable<void> recreateShared() override {
        calls.push_back("recreateShared");
        co_return;
    }
    boost::asio::awaitable<void> restartShared() override {
        calls.push_back("restartShared");
        co_return;
    }
    boost::asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs() override {
        calls.push_back("updateAgentCLIs");
        co_return cliResults;
    }
    ScriptedEngine& scriptedEngine() { return *engine_; }

    std::vector<std::string> calls;
    std::set<std::string> failing;
    std::uint64_t teardownSeconds = 0;
    std::vector<AgentCLIUpdateResult> cliResults;

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<ScriptedEngine> engine_;
};

class ScriptedGuests final : public MacVMManagerStub {
public:
    boost::asio::awaitable<void> stop(std::string name) override {
        calls.push_back("stop " + name);
        co_return;
    }
    std::vector<std::string> calls;
};

struct ProjectRigOptions {
    bool containers = true;
    bool guests = true;
    // The metadata store; a real SQLite file in the rig's folder when absent.
    std::shared_ptr<SessionMetadataStore> database;
    // What the store builds the backends of the chats it loads with; none when absent.
    BackendFactory backendFactory;
    // The store's Daveva service, made from the rig's blocking loop; none (a wiring fault on
    // first read) when absent.
    std::function<std::shared_ptr<DavevaService>(boost::asio::any_io_executor blocking)> davevaService;
};

class ProjectRig : public MainAndBlockingLoops {
public:
    explicit ProjectRig(ProjectRigOptions options = {})
        : MainAndBlockingLoops(context), executor(makeIOContextMainExecutor(context)),
          clock(std::make_shared<ManualClock>(context.get_executor())),
          sqlite(options.database ? nullptr : SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          database(options.database ? options.database : sqlite),
          containers(options.containers ? std::make_shared<ScriptedContainers>(clock) : nullptr),
          guests(options.guests ? std::make_shared<ScriptedGuests>() : nullptr) {
        fs::create_directories(transcriptsDir());
        AppStore::Arguments a;
        a.database = database;
        a.transcriptsDir = transcriptsDir();
        a.containerManager = containers;
        a.macVMManager = guests;
        a.backendFactory = std::move(options.backendFactory);
        a.now = [] { return Date::fromReferenceSeconds(800000000); };
        a.blockingExecutor = blocking.get_executor();
        a.monotonicClock = clock;
        AppStore::LazyBuilders lazy;
        if (options.davevaService)
            lazy.davevaService = [build = std::move(options.davevaService),
                                  blocking = blocking.get_executor()] { return build(blocking); };
        store = AppStore::create(executor, defaults, std::move(a), std::move(lazy));
    }

    fs::path transcriptsDir() const { return dir.path / "sessions"; }

    template <class F> auto read(F f) {
        std::optional<std::decay_t<decltype(f(std::declval<AppStore&>()))>> value;
        onMain([&] { value.emplace(f(*store)); });
        return std::move(*value);
    }
    void advance(std::uint64_t seconds) {
        clock->advance(seconds * 1'000'000'000);
        drain();
    }

    // A controller for `session`, installed in the store.
    std::shared_ptr<SessionController> addController(const Session& session) {
        auto controller = makeLoopController(context, defaults, transcriptsDir(),
                                             {.session = session,
                                              .backend = std::make_shared<IdleBackend>(),
                                              .worktreeManager = nullptr,
                                              .project = std::nullopt,
                                              .worktree = std::nullopt,
                                              .metadataStore = nullptr,
                                              .now = [] { return Date::fromReferenceSeconds(800000000); }});
        onMain([&] { store->modifyControllers([&](auto& all) { all[session.id] = controller; }); });
        return controller;
    }

    TempDir dir{"morvane-project-rig"};
    boost::asio::io_context context;
    InMemorySettingsStore defaults;
    std::shared_ptr<MainExecutor> executor;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SQLiteMetadataStore> sqlite;
    std::shared_ptr<SessionMetadataStore> database;
    std::shared_ptr<ScriptedContainers> containers;
    std::shared_ptr<ScriptedGuests> guests;
    std::shared_ptr<AppStore> store;
};

// A project as the store keeps it.
inline Project storedProject(const std::string& id, const std::string& name, const std::string& root) {
    Project p;
    p.id = ProjectID(id);
    p.name = name;
    p.rootPath = root;
    p.defaultBranch = GitRef("main");
    p.createdAt = Date::fromReferenceSeconds(100);
    return p;
}

} // namespace morvane::testing
