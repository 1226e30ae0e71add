#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ChatRecord.h"
#include "MainLoopSteps.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {

// The arguments of a rig's store: its database, worktree manager, sandbox managers and clock,
// with its transcripts in `transcriptsDir`, which is made here.
inline AppStore::Arguments rigArguments(std::shared_ptr<SessionMetadataStore> database,
                                        std::shared_ptr<WorktreeManaging> worktrees,
                                        const std::filesystem::path& transcriptsDir,
                                        std::shared_ptr<ContainerManager> containers,
                                        std::shared_ptr<MacVMManager> guests, std::function<Date()> now) {
    std::filesystem::create_directories(transcriptsDir);
    AppStore::Arguments a;
    a.database = std::move(database);
    a.worktrees = std::move(worktrees);
    a.transcriptsDir = transcriptsDir;
    a.containerManager = std::move(containers);
    a.macVMManager = std::move(guests);
    a.now = std::move(now);
    return a;
}

// A controller for `arguments.session` whose executors are both `context`, writing a fresh
// transcript in `transcriptsDir`.
inline std::shared_ptr<SessionController> makeLoopController(boost::asio::io_context& context,
                                                             const SettingsStore& settings,
                                                             const std::filesystem::path& transcriptsDir,
                                                             SessionController::Arguments arguments) {
    SessionHeader header;
    header.sessionID = arguments.session.id;
    header.createdAt = arguments.session.createdAt;
    arguments.transcript =
        std::make_shared<TranscriptWriter>(transcriptLocation(transcriptsDir, arguments.session.id), header);
    auto executor = context.get_executor();
    return SessionController::create(executor, executor, settings, std::move(arguments));
}

// A store on an io_context that the test runs as its main loop. `onMain` runs one step on the
// loop and then lets every turn that step posted run too.
class AppStoreHarness {
public:
    explicit AppStoreHarness(AppStore::Arguments arguments = defaultArguments(),
                             AppStore::LazyBuilders lazy = {})
        : executor(makeIOContextMainExecutor(context)),
          store(AppStore::create(executor, settings, std::move(arguments), std::move(lazy))) {}

    static AppStore::Arguments defaultArguments() {
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        arguments.now = [] { return Date::fromReferenceSeconds(1000); };
        return arguments;
    }

    // A fresh store over the same loop and settings, for starting values read from settings.
    void rebuild(AppStore::Arguments arguments = defaultArguments(), AppStore::LazyBuilders lazy = {}) {
        store = AppStore::create(executor, settings, std::move(arguments), std::move(lazy));
    }

    void onMain(const std::function<void()>& step) {
        boost::asio::post(context, step);
        runPosted();
    }
    // Runs what is queued on the loop now, one turn after another, until it is idle.
    void runPosted() {
        context.restart();
        context.run();
    }
    // Runs exactly the handlers queued so far, counting the turns that ran.
    std::size_t runOneTurn() {
        context.restart();
        return context.poll_one();
    }

    // Runs the loop until nothing is ready to run; a coroutine waiting for an event stays
    // suspended.
    void settle() { settleLoop(context); }
    // `step` on the loop, then everything it made ready, without waiting for anything suspended.
    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(context, step);
        settle();
    }
    // What `read` answers on the main thread, where the store's state may be read.
    template <class F> auto onMainValue(F read) { return valueOnLoop(context, std::move(read)); }

    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { runOnLoop(context, std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) {
        return resultOnLoop(context, std::move(work));
    }

    // A controller on this loop for `arguments.session`, writing a fresh transcript in
    // `transcriptsDir`; it is not installed in the store.
    std::shared_ptr<SessionController> makeController(const std::filesystem::path& transcriptsDir,
                                                      SessionController::Arguments arguments) {
        return makeLoopController(context, settings, transcriptsDir, std::move(arguments));
    }

    // Shuts down every controller the store holds and lets what that set off run, as a rig does
    // at its end.
    void shutdownControllers() {
        std::vector<std::shared_ptr<SessionController>> all;
        onMainSettled([&] {
            for (const auto& [id, controller] : store->controllers())
                all.push_back(controller);
        });
        for (auto& controller : all)
            run(controller->shutdown());
        settle();
    }

    // Opens the stream of broadcasts the way a sync host does, into `stream` and `channel`, and
    // keeps what arrives in `into`.
    void listen(std::unique_ptr<HostBroadcastStream>& stream,
                std::shared_ptr<HostBroadcastContinuation>& channel, std::vector<HostBroadcast>& into) {
        onMainSettled([&] {
            stream = store->broadcasts();
            channel = store->syncBroadcastContinuation();
        });
        boost::asio::co_spawn(context, collect(stream.get(), &into), boost::asio::detached);
        settle();
    }

    boost::asio::io_context context;
    InMemorySettingsStore settings;
    std::shared_ptr<MainExecutor> executor;
    std::shared_ptr<AppStore> store;

private:
    static boost::asio::awaitable<void> collect(HostBroadcastStream* from, std::vector<HostBroadcast>* into) {
        while (std::optional<HostBroadcast> value = co_await from->next())
            into->push_back(std::move(*value));
    }
};

} // namespace morvane::testing
