/*
 * Runs a guest as a local child process and keeps its state in a shared Core whose plain fields
 * are touched on one strand. The public calls hop to that strand through runOn, start spawns the
 * child, and a detached watcher then waits on the child's pidfd. When the child ends, the watcher
 * reaps it, marks it exited and fires the stop handler. An instance can launch once; stop, pause
 * and resume do nothing useful before that launch or after the exit.
 */
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacVMRuntimeChild.h"
#include "MorvaneCore/Platform/ChildExitWait.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

// Shared by the instance, its running coroutines and the task posted by the destructor, so the
// exit can still be watched and reaped after the instance is destroyed.
struct MacVMLocalProcessInstance::Core {
    using Strand = asio::strand<asio::any_io_executor>;

    Core(Strand queue, MacVMLocalProcessConfig processConfig, std::shared_ptr<StopRelay> stops)
        : strand(std::move(queue)), config(std::move(processConfig)), relay(std::move(stops)) {}

    Strand strand;
    MacVMLocalProcessConfig config;
    std::shared_ptr<StopRelay> relay;
    std::unique_ptr<asio::posix::stream_descriptor> exitWatch;
    // Atomic because processID reads it without going through the strand. A value of -1 means
    // there is no child to signal.
    std::atomic<pid_t> pid{-1};
    bool launched = false;
    bool exited = false;
    bool paused = false;

    static asio::awaitable<void> watchExit(std::shared_ptr<Core> core) {
        auto waiting = awaitChildExit(*core->exitWatch);
        co_await std::move(waiting);
        // The pid is withdrawn before the reap, since the system may reuse the number once the
        // child is reaped. Later signals then find -1 instead of a stranger's pid.
        const pid_t child = core->pid.exchange(-1);
        if (child > 0) reapMacVMRuntimeChild(child);
        core->exited = true;
        core->paused = false;
        core->exitWatch.reset();
        // Fired last, so the handler sees the exited state already in place.
        core->relay->fire();
    }

    static asio::awaitable<bool> waitExited(std::shared_ptr<Core> core, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Each nap suspends the coroutine and frees the strand, which watchExit needs in order to
        // set exited. A limit of zero gives one check with no wait, and a timeout can be noticed
        // about 50 ms late.
        while (!core->exited) {
            if (std::chrono::steady_clock::now() >= deadline) co_return false;
            asio::steady_timer nap(core->strand, std::chrono::milliseconds(50));
            auto napping = nap.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(napping);
        }
        co_return true;
    }

    static asio::awaitable<void> startBody(std::shared_ptr<Core> core) {
        if (core->launched) throw std::runtime_error("the guest process was already started");
        const auto& folder = core->config.runtimeDirectory;
        if (folder.empty()) throw std::runtime_error("the guest process has no runtime folder");
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        struct stat info {};
        // An existing folder is accepted, but lstat does not follow a link, so a symbolic link in
        // its place fails the directory test. The folder must also belong to the effective user
        // before its mode is narrowed to 0700.
        if (error || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid() || ::chmod(folder.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make the runtime folder " + folder.string() + " private");
        MacVMRuntimeSpawn spawn;
        spawn.argv = core->config.argv;
        spawn.environment = core->config.environment;
        spawn.logFile = folder / "agent.log";
        MacVMRuntimeChild child = spawnMacVMRuntimeChild(spawn);
        // Set only after the spawn returns, so a start that threw earlier can be tried again. It
        // is never cleared, so a child that has exited cannot be started anew.
        core->launched = true;
        core->pid = child.pid;
        // The descriptor takes over the pidfd and must exist before watchExit is spawned, because
        // that coroutine dereferences it.
        core->exitWatch =
            std::make_unique<asio::posix::stream_descriptor>(core->strand, child.pidfd.release());
        asio::co_spawn(core->strand, watchExit(core), asio::detached);
        co_return;
    }

    static asio::awaitable<void> stopBody(std::shared_ptr<Core> core) {
        if (!core->launched || core->exited) co_return;
        const pid_t child = core->pid.load();
        if (child <= 0) co_return;
        ::kill(child, SIGTERM);
        // A stopped process acts on the signal only once it runs again.
        ::kill(child, SIGCONT);
        auto exiting = waitExited(core, core->config.stopGrace);
        if (co_await std::move(exiting)) co_return;
        // The pid is read again because the child may have been reaped during the wait. With a
        // stopGrace of 5 seconds, stop can take about 10 seconds in total, and it returns without
        // an error even if the second wait runs out.
        if (const pid_t still = core->pid.load(); still > 0) ::kill(still, SIGKILL);
        auto killed = waitExited(core, core->config.stopGrace);
        co_await std::move(killed);
    }

    static asio::awaitable<bool> signalBody(std::shared_ptr<Core> core, bool pausing) {
        // The last test refuses a request that matches the current state. Pausing while paused
        // compares true with false and returns false; resuming while running compares false with
        // true and does the same.
        if (!core->launched || core->exited || core->paused != !pausing) co_return false;
        const pid_t child = core->pid.load();
        if (child <= 0 || ::kill(child, pausing ? SIGSTOP : SIGCONT) != 0) co_return false;
        core->paused = pausing;
        co_return true;
    }
};

// The base makes its strand from an any_io_executor, which yields exactly Core::Strand. The target
// call returns null for another type, so changing the base's executor type would break this
// dereference.
MacVMLocalProcessInstance::MacVMLocalProcessInstance(const asio::any_io_executor& executor,
                                                     MacVMLocalProcessConfig config, std::string label)
    : MacVMInstance(executor, std::move(label)),
      core_(std::make_shared<Core>(*queue().target<Core::Strand>(), std::move(config), stopRelay())) {}

MacVMLocalProcessInstance::~MacVMLocalProcessInstance() {
    // Dropping the handler first keeps the exit caused by this SIGKILL from calling back into an
    // owner that has let go of the instance. The posted task holds its own reference to the Core.
    asio::post(core_->strand, [core = core_] {
        core->relay->handler = nullptr;
        if (!core->exited)
            if (const pid_t child = core->pid.load(); child > 0) ::kill(child, SIGKILL);
    });
}

asio::awaitable<void> MacVMLocalProcessInstance::start() {
    auto pending = runOn(core_->strand, Core::startBody(core_));
    co_await std::move(pending);
}

asio::awaitable<void> MacVMLocalProcessInstance::stop() {
    // Failures are logged and swallowed, so callers can await stop during cleanup without handling
    // exceptions.
    try {
        auto pending = runOn(core_->strand, Core::stopBody(core_));
        co_await std::move(pending);
    } catch (...) {
        logDroppedError(LogCategory::platform, "guest process stop");
    }
}

asio::awaitable<bool> MacVMLocalProcessInstance::pause() {
    auto pending = runOn(core_->strand, Core::signalBody(core_, true));
    co_return co_await std::move(pending);
}

asio::awaitable<bool> MacVMLocalProcessInstance::resume() {
    auto pending = runOn(core_->strand, Core::signalBody(core_, false));
    co_return co_await std::move(pending);
}

asio::awaitable<void> MacVMLocalProcessInstance::save(std::filesystem::path) {
    throw std::runtime_error("a local guest process cannot save its state");
    // The unreachable co_return makes this a coroutine, so the error appears when the result is
    // awaited, not at the call.
    co_return;
}

asio::awaitable<void> MacVMLocalProcessInstance::restore(std::filesystem::path) {
    throw std::runtime_error("a local guest process cannot restore a saved state");
    co_return;
}

std::optional<pid_t> MacVMLocalProcessInstance::processID() const {
    const pid_t child = core_->pid.load();
    if (child <= 0) return std::nullopt;
    return child;
}

} // namespace morvane
