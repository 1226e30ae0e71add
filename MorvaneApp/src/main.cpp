// The application's entry: the start-up steps, in the order the engine graph needs them.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Shell/AgentBackendFactory.h"
#include "Shell/StartupEnvironment.h"

namespace {

namespace asio = boost::asio;
using namespace morvane;

// The engine's executors: the main loop (this thread), the pool the services and chats run on,
// and the pool their file and database work runs on.
struct Engine {
    asio::io_context mainLoop;
    asio::thread_pool pool{2};
    asio::thread_pool blocking{std::max(2u, std::thread::hardware_concurrency())};
};

// Loads the projects and the chats and runs the once-only maintenance, then stops the chats'
// agents again: without a window there is nothing to keep them for.
asio::awaitable<void> startUp(std::shared_ptr<AppStore> store) {
    co_await store->loadProjects();
    co_await store->loadSessions(true);
    store->runDeferredStartupMaintenanceOnce();
    if (auto maintenance = store->startupMaintenance()) co_await maintenance->completion();
    std::printf("Morvane store: %zu projects, %zu chats.\n", store->projects().size(),
                store->summaries().size());
    std::vector<std::shared_ptr<SessionController>> controllers;
    for (const auto& [id, controller] : store->controllers())
        controllers.push_back(controller);
    for (const auto& controller : controllers)
        co_await controller->shutdown();
}

} // namespace

int main() {
    removeBlankVendorKeyVariables();

    const std::filesystem::path supportDirectory = applicationSupportDirectory();
    const std::filesystem::path storePath = supportDirectory / "morvane.sqlite";
    std::shared_ptr<SQLiteMetadataStore> database;
    try {
        ensurePrivateDirectory(supportDirectory);
        database = SQLiteMetadataStore::open(storePath);
    } catch (const std::exception& e) {
        // Nothing can run without the store; say where it is so the user can look.
        std::fprintf(stderr, "Could not open the Morvane store at %s: %s\n", storePath.c_str(), e.what());
        return 1;
    }
    std::printf("Morvane store at %s.\n", storePath.c_str());

    Engine engine;
    JSONFileSettingsStore settings;
    ProcessHost processHost(engine.pool.get_executor(), settings);
    auto approvalServer = MCPApprovalServer::create(engine.pool.get_executor(), std::chrono::seconds(15));
    auto approvals = std::make_shared<ApprovalCoordinator>(engine.pool.get_executor());

    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = supportDirectory / "sessions";
    arguments.now = [] { return Date::now(); };
    arguments.backendFactory = agentBackendFactory([&](const Session&) -> std::shared_ptr<AgentBackend> {
        return ClaudeCodeBackend::create(engine.pool.get_executor(), ClaudeCodeConfiguration::application(),
                                         processHost, approvalServer, approvals, nullptr, nullptr, nullptr,
                                         nullptr, settings);
    });
    arguments.engineExecutor = engine.pool.get_executor();
    arguments.blockingExecutor = engine.blocking.get_executor();
    arguments.blockingWidth = std::max(2u, std::thread::hardware_concurrency());
    arguments.hostShellEvents = HostShellEventListener::create(engine.pool.get_executor());

    int status = 0;
    {
        auto store =
            AppStore::create(makeIOContextMainExecutor(engine.mainLoop), settings, std::move(arguments));
        asio::co_spawn(engine.mainLoop, startUp(store), [&](std::exception_ptr error) {
            if (error) {
                logDroppedError(LogCategory::store, "The start-up failed", error);
                status = 1;
            }
            engine.mainLoop.stop();
        });
        engine.mainLoop.run();
    }
    // The approval server and the process host keep waits of their own; nothing is left to do.
    engine.pool.stop();
    engine.blocking.stop();
    engine.pool.join();
    engine.blocking.join();
    return status;
}
