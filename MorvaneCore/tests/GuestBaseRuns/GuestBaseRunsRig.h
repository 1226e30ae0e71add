/*
 * Runs guest services against local processes in place of virtual machines. The rig owns the
 * folder, the io_context and its threads, and it remembers each machine it makes so that its
 * destructor can stop them. Tests start coroutines through run, which blocks until they finish,
 * while BaseRunsContext hands the code under test machines from the same rig and records what was
 * asked of it. The rig must outlive the contexts and machines that use it.
 */
#pragma once

// The base guest services against the real guest agent run as a local process: an io_context
// of two threads, a private folder, local "guests" whose commands find the folder's fake
// programs (a `sudo` that only records its arguments) first on their PATH, and a base-work
// context whose machines are such guests.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/BuiltVMAgent.h"
#include "Support/TempDir.h"

namespace morvane::base_runs {

// Shared by run and eventually: long enough for a loaded machine, yet a stuck operation still ends
// as a failure.
constexpr auto baseRunsBound = std::chrono::seconds(120);

// A file that does not exist reads as an empty string, so the sudo log is simply empty before the
// first call.
inline std::string baseRunsReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void baseRunsWriteFile(const std::filesystem::path& path, const std::string& bytes,
                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement. The bytes are then on file before
    // the permissions change, and a script can be run at once, which Linux refuses while a file is
    // open for writing.
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, perms);
}

// A way to a guest that counts the connections asked of it and passes them on.
class BaseRunsCountingChannel final : public MacVMGuestChannel {
public:
    explicit BaseRunsCountingChannel(std::shared_ptr<const MacVMGuestChannel> inner)
        : inner_(std::move(inner)) {}
    boost::asio::awaitable<Stream> connect(std::uint32_t port,
                                           boost::asio::any_io_executor executor) const override {
        // This is a plain function that returns the inner coroutine, so the count rises when
        // connect is called, not when the result is awaited, and attempts that fail later are
        // counted too.
        ++connects_;
        return inner_->connect(port, std::move(executor));
    }
    int connects() const { return connects_; }

private:
    std::shared_ptr<const MacVMGuestChannel> inner_;
    // Mutable because connect is const, and atomic because calls may come from either thread of
    // the context while a test reads the count.
    mutable std::atomic<int> connects_{0};
};

class BaseRunsRig {
public:
    BaseRunsRig() : folder_("base-runs"), work_(context_.get_executor()) {
        // The fake sudo records one line per call and runs nothing; with SUDO_HANG set it never
        // returns, like a guest stuck on a consent prompt.
        baseRunsWriteFile(fakeBin() / "sudo",
                          "#!/bin/sh\n[ -n \"$SUDO_HANG\" ] && exec sleep 600\nprintf '%s\\n' \"$*\" >>" +
                              sudoLog().string() + "\n",
                          std::filesystem::perms::owner_all);
        // The work guard already exists at this point. Without it, run would return at once for
        // lack of work and the threads would end.
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    // The order matters. Stopping an instance is a coroutine that needs the running threads, so it
    // comes first. The instances are dropped while the context still exists, and the threads are
    // joined last, before the members they use are destroyed.
    ~BaseRunsRig() {
        for (auto& instance : instances_)
            run(instance->stop());
        instances_.clear();
        work_.reset();
        context_.stop();
        for (std::thread& thread : threads_)
            thread.join();
    }

    const std::filesystem::path& folder() const { return folder_.path; }
    std::filesystem::path fakeBin() const { return folder_.path / "bin"; }
    std::filesystem::path sudoLog() const { return folder_.path / "sudo.log"; }
    std::string sudoCalls() const { return baseRunsReadFile(sudoLog()); }
    boost::asio::io_context& context() { return context_; }

    // Blocks the caller, so it belongs on the test's thread and not on one of the two that run the
    // context. An exception from the coroutine is rethrown by get. After a timeout the coroutine
    // is not cancelled, so whatever it refers to must stay alive.
    template <class R> R run(boost::asio::awaitable<R> work) {
        auto future = boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
        if (future.wait_for(baseRunsBound) != std::future_status::ready)
            throw std::runtime_error("the operation did not finish");
        return future.get();
    }

    // A local guest: the real agent, or `argv` in its place (the agent's socket path appended
    // when `withSocket`). Not started.
    MacVMMachine machine(std::string label, std::vector<std::string> argv = {},
                         std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
        // The number gives each machine a folder of its own, guest0, guest1 and so on, even when
        // labels repeat.
        const int index = counter_++;
        MacVMLocalProcessConfig config;
        config.runtimeDirectory = folder_.path / ("guest" + std::to_string(index));
        auto channel = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
        // The path is taken from the channel, so the process listens on the same socket that the
        // channel connects to.
        const std::string socket = channel->socketPath(MacVMAgentWire::agentPort).string();
        if (argv.empty()) argv = {morvane::testing::builtVMAgentExecutable()};
        // The socket arguments are added for a replacement program as well, so it has to accept or
        // ignore them.
        argv.push_back("--socket");
        argv.push_back(socket);
        config.argv = std::move(argv);
        const char* path = std::getenv("PATH");
        // The fake programs come first on PATH, so a guest command that calls sudo by name reaches
        // the recorder and not the real one. HOME also points into the private folder.
        config.environment = {{"MORVANE_TOLM_DISABLE", "1"},
                              {"HOME", (folder_.path / "home").string()},
                              {"PATH", fakeBin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
        // Extra entries are appended and do not replace the ones above, so a repeated name would
        // be in the list twice.
        for (auto& entry : extraEnv)
            config.environment.push_back(std::move(entry));
        config.stopGrace = std::chrono::seconds(5);
        std::filesystem::create_directories(folder_.path / "home");
        MacVMMachine made;
        made.instance = std::make_shared<MacVMLocalProcessInstance>(context_.get_executor(), config, label);
        made.channel = channel;
        // The instance is recorded before it is handed out, so the destructor stops it even if its
        // start fails or the test ends early.
        std::lock_guard lock(mutex_);
        instances_.push_back(made.instance);
        return made;
    }

    // A started local guest whose agent answered.
    MacVMMachine liveGuest(std::string label,
                           std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
        MacVMMachine made = machine(label, {}, std::move(extraEnv));
        run(made.instance->start());
        // A started process may not be listening on its socket yet, so the guest is returned only
        // after the agent has answered.
        run(awaitAgentReady(made.channel, label, 60, fastLimits()));
        return made;
    }

    // Every machine made so far.
    std::vector<std::shared_ptr<MacVMInstance>> instances() {
        // Returns a copy, so the caller can go through it while other machines are being made.
        std::lock_guard lock(mutex_);
        return instances_;
    }

    static MacVMAgentHandshakeLimits fastLimits() {
        MacVMAgentHandshakeLimits limits;
        // A local agent is up quickly, so a short pause between attempts keeps the tests fast. The
        // other limits keep their defaults.
        limits.retryPauseSeconds = 0.1;
        return limits;
    }

    // Waits with a generous deadline for the condition.
    template <class Condition> static bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + baseRunsBound;
        // The condition is checked before the deadline, so it runs at least once, and one that
        // already holds returns without sleeping.
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    // Members are destroyed in reverse order, so the folder outlives everything that keeps files
    // in it and the context outlives the instances that use its executor.
    testing::TempDir folder_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<MacVMInstance>> instances_;
    std::atomic<int> counter_{0};
};

// A base-work context whose machines are the rig's local guests.
class BaseRunsContext final : public MacVMBaseWorkContext {
public:
    explicit BaseRunsContext(BaseRunsRig& rig)
        : rig_(rig), storage_(rig.folder() / "store"), keychain_(rig.folder() / "secrets") {}

    boost::asio::any_io_executor executor() const override { return rig_.context().get_executor(); }
    const std::filesystem::path& storageRoot() const override { return storage_; }
    SettingsStore& settings() const override { return settings_; }
    Keychain& keychain() const override { return keychain_; }
    std::filesystem::path resourcesRoot() const override { return rig_.folder() / "resources"; }
    MacVMMachine makeMachine(const MacVMMachineRequest& request) override {
        // The rig takes its own lock while this one is held. It never calls back into this class,
        // so the two locks are always taken in the same order.
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so a test also sees the request that was refused.
        requests_.push_back(request);
        if (failMachine_) throw std::runtime_error("no configuration for this guest");
        return rig_.machine(request.name, guestArgv_);
    }
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override { return nullptr; }
    bool baseObserverRequested() const override { return false; }
    void setBaseProgress(std::optional<MacVMBaseProgress> progress) override {
        progress_ = std::move(progress);
    }
    std::optional<MacVMBaseProgress> baseProgress() const override { return progress_; }
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) override {
        std::lock_guard lock(mutex_);
        // Each change is kept in order, empty values included, while for progress just the latest
        // value is held.
        maintenance_.push_back(std::move(maintenance));
    }
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance>) override {}
    bool baseWorkCancelled() const override { return cancelled_; }

    void setCancelled(bool cancelled) { cancelled_ = cancelled; }
    void setFailMachine(bool fail) { failMachine_ = fail; }
    // What the machines run in place of the agent.
    void setGuestArgv(std::vector<std::string> argv) { guestArgv_ = std::move(argv); }
    std::vector<MacVMMachineRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::optional<MacVMMaintenanceInfo>> maintenance() {
        std::lock_guard lock(mutex_);
        return maintenance_;
    }

private:
    BaseRunsRig& rig_;
    std::filesystem::path storage_;
    // The settings and the keychain are mutable because const accessors hand out references
    // through which they can be changed.
    mutable InMemorySettingsStore settings_;
    mutable FileKeychain keychain_;
    std::mutex mutex_;
    std::vector<MacVMMachineRequest> requests_;
    std::vector<std::optional<MacVMMaintenanceInfo>> maintenance_;
    std::optional<MacVMBaseProgress> progress_;
    // Atomic because a test may set it from its own thread while the work under test reads it on
    // the context's threads.
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> failMachine_{false};
    std::vector<std::string> guestArgv_;
};

} // namespace morvane::base_runs
