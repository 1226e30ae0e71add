#pragma once

// The container service as the application puts it together, with nothing faked: runc under a
// private state folder, an image store whose sources are the locally built default image and the
// layouts a test adds (no registry), an engine and a manager over them, and an approval server on
// the host end of a control socket.
// Every test program is a process of its own, so whatever a suite shares lives only as long as
// its one test does.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "Containers/ContainerProcessSupport.h"
#include "Containers/DefaultImageLayout.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"
#include "MorvaneCore/Containers/OCILayoutImageStore.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Project.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// A folder the containers' own users may pass through: runc makes their mounts as the
// container's root, which is an unprivileged host user.
inline void letContainersPass(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// A file's text; empty when it cannot be read.
inline std::string fileOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `script` with bash on the host; the test fails when the script does.
inline void shellOnHost(const std::string& script) {
    const std::string command = "/bin/bash -ec '" + script + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

class ContainerStack {
public:
    static constexpr auto bound = std::chrono::seconds(120);

    ContainerStack() {
        letContainersPass(storage.path);
        letContainersPass(state.path);
        layout = defaultImageLayout();
        // The default image is built here: there is no registry to ask whether it moved.
        settings.set(ContainerServiceSettings::autoCheckImageUpdatesKey, false);
    }
    ~ContainerStack() {
        try {
            if (server) await(server->stop());
            if (manager) manager.reset();
            if (engine) await(engine->shutdown());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "tearing the stack down failed: " << error.what();
        }
        engine.reset();
        runtime.reset();
        images.reset();
        // Timers of an engine dropped as a crash drops it would keep the pool for their full pause.
        pool.stop();
        pool.join();
    }
    ContainerStack(const ContainerStack&) = delete;
    ContainerStack& operator=(const ContainerStack&) = delete;

    // A fresh runtime, image store and engine over the stack's folders, and a manager over that
    // engine; whatever was there before is dropped as a crash would drop it.
    void makeEngine() {
        manager.reset();
        engine.reset();
        runtime.reset();
        runtime = std::make_shared<RuncContainerRuntime>(
            RuncContainerRuntime::Options{.stateDirectory = state.path});
        std::vector<std::string> sources = {layout.string()};
        for (const std::filesystem::path& more : moreLayouts)
            sources.push_back(more.string());
        images = std::make_shared<OCILayoutImageStore>(
            OCILayoutImageStore::Options{.root = (storage.path / "imagestore").string(),
                                         .sourceLayouts = std::move(sources),
                                         .http = HTTPSClient::create(pool.get_executor()),
                                         .blocking = pool.get_executor()});
        engine = LinuxContainerEngine::create(pool.get_executor(),
                                              {.storageRoot = storage.path / "containers",
                                               .clock = nullptr,
                                               .environment = std::map<std::string, std::string>{}},
                                              runtime, images, settings);
        manager = LinuxContainerManager::create(pool.get_executor(), engine, settings);
    }

    // The approval server on the host end of the control socket.
    void startServer() {
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        await(server->startUnixSocket(controlSocket()));
    }
    std::string controlSocket() const { return (sockets.path / "control.sock").string(); }

    template <class T> T await(boost::asio::awaitable<T> work, std::chrono::seconds within = bound) {
        auto future = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future);
        if (future.wait_for(within) != std::future_status::ready)
            throw std::runtime_error("the operation did not complete within the bound");
        return future.get();
    }

    // Runs a process through the engine to its end.
    ProcessOutcome run(const std::string& name, std::vector<std::string> argv, std::int64_t uid = 0,
                       std::map<std::string, std::string> env = {}, std::string workdir = "/",
                       std::optional<std::uint64_t> memoryLimitBytes = std::nullopt) {
        auto process = await(engine->exec(name, std::move(workdir), std::move(env), std::move(argv), uid, uid,
                                          memoryLimitBytes));
        return finish(process);
    }
    ProcessOutcome finish(const std::shared_ptr<ProcessHandle>& process) { return await(outcomeOf(process)); }
    ProcessOutcome sh(const std::string& name, const std::string& script, std::int64_t uid = 0) {
        return run(name, {"/bin/sh", "-c", script}, uid);
    }

    // The ids runc lists under the runtime's state folder.
    std::vector<std::string> runcList() const { return morvane::testing::runcList(state.path / "runc"); }
    bool mountedUnderState() const { return mountedUnder(state.path); }

    static ContainerSpec spec(const std::string& name, std::vector<ContainerSpec::Mount> mounts = {},
                              std::string workdir = "/", double idleTimeout = 900,
                              std::optional<std::string> controlSocket = std::nullopt,
                              bool interceptors = false, std::optional<std::int64_t> uid = std::nullopt) {
        return ContainerSpec(name, std::string(ProjectSandbox::defaultImage), std::move(mounts),
                             std::move(workdir), {}, idleTimeout, "/tmp/staging", "/tmp/home", interceptors,
                             1, 1, uid, uid, std::move(controlSocket), std::nullopt);
    }

    TempDir storage{"morvane-scn"};
    TempDir state{"mvs"};
    TempDir sockets{"mvk"}; // private: the server refuses any other folder
    std::filesystem::path layout;
    // Layouts of other images (a user's own), looked up after the default image's.
    std::vector<std::filesystem::path> moreLayouts;
    InMemorySettingsStore settings;
    boost::asio::thread_pool pool{4};
    std::shared_ptr<RuncContainerRuntime> runtime;
    std::shared_ptr<OCILayoutImageStore> images;
    std::shared_ptr<LinuxContainerEngine> engine;
    std::shared_ptr<LinuxContainerManager> manager;
    std::shared_ptr<MCPApprovalServer> server;
};

} // namespace morvane::testing
