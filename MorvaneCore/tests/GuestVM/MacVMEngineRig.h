#pragma once

// An engine whose guests are the real guest agent run as local processes, on an io_context of
// two threads (so that a table touched off the engine's strand shows), in a private folder.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "Support/BuiltVMAgent.h"
#include "Support/TempDir.h"

namespace morvane::engine_rig {

constexpr auto engineRigBound = std::chrono::seconds(120);

template <class Condition> bool engineRigEventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + engineRigBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A local guest that can "save" its state: the file records that a save happened, and a
// restore from it starts the agent afresh (a local process keeps no memory image). It lets the
// engine's disk suspension and restore paths run against the real agent.
class EngineRigSavingGuest final : public MacVMInstance {
public:
    EngineRigSavingGuest(const boost::asio::any_io_executor& executor, MacVMLocalProcessConfig config,
                         std::string label)
        : MacVMInstance(executor, label),
          inner_(std::make_shared<MacVMLocalProcessInstance>(executor, config, label)) {
        auto relay = stopRelay();
        auto queue = this->queue();
        inner_->setOnStop([relay, queue] { boost::asio::post(queue, [relay] { relay->fire(); }); });
    }
    static constexpr std::string_view savedText = "engine-rig saved state";

    boost::asio::awaitable<void> start() override { return inner_->start(); }
    boost::asio::awaitable<void> stop() override { return inner_->stop(); }
    boost::asio::awaitable<bool> pause() override { return inner_->pause(); }
    boost::asio::awaitable<bool> resume() override { return inner_->resume(); }
    bool canSaveState() const override { return true; }
    boost::asio::awaitable<void> save(std::filesystem::path file) override {
        std::ofstream(file) << savedText;
        co_return;
    }
    boost::asio::awaitable<void> restore(std::filesystem::path file) override {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text != savedText) throw std::runtime_error("the saved state is unreadable");
        auto starting = inner_->start();
        co_await std::move(starting);
    }
    std::optional<pid_t> processID() const override { return inner_->processID(); }

private:
    std::shared_ptr<MacVMLocalProcessInstance> inner_;
};

// A display surface that hands out the frame the test sets and records what it was told.
class EngineRigSurface final : public MacVMSurfaceHost {
public:
    boost::asio::awaitable<void> attach(std::string name, std::any) override {
        record("attach " + name);
        co_return;
    }
    boost::asio::awaitable<void> detach(std::string name) override {
        record("detach " + name);
        co_return;
    }
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string) override {
        std::lock_guard lock(mutex_);
        co_return frame_;
    }
    boost::asio::awaitable<void> send(std::string, MacVMSurfaceInput) override { co_return; }
    boost::asio::awaitable<std::optional<Point>> cursorPosition(std::string) override {
        co_return std::nullopt;
    }

    void setFrame(std::string bytes) {
        std::lock_guard lock(mutex_);
        frame_ = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::optional<std::vector<std::uint8_t>> frame_;
    std::vector<std::string> calls_;
};

// How a rig makes a guest, chosen by the guest's name.
enum class EngineRigGuest {
    agent,       // the agent at once
    slowAgent,   // the agent after three seconds
    mute,        // a process that never answers
    dying,       // a process that ends a moment after it starts, answering nothing
    savingAgent, // the agent, with a state that can be saved
};

class EngineRig {
public:
    // With `accelerators`, the engine asks a selector of those options (on the rig's loop, its
    // probe in the rig's folder) for each Linux guest's accelerator; `afterAgentReady` is the
    // engine's step once a guest's agent answers.
    explicit EngineRig(std::function<EngineRigGuest(const std::string&)> kind = nullptr,
                       double readySeconds = 30,
                       std::optional<QemuAccelChoice::Options> accelerators = std::nullopt,
                       decltype(MacVMHostEngine::Options::afterAgentReady) afterAgentReady = nullptr)
        : folder_("macvm-engine"), kind_(std::move(kind)), work_(context_.get_executor()) {
        storage_ = folder_.path / "store";
        for (const char* file : {"vmlinux", "initrd.img", "Disk.img"}) {
            std::filesystem::create_directories(storage_ / "linux-base");
            std::ofstream(storage_ / "linux-base" / file) << file;
        }
        MacVMHostEngine::Options options;
        options.storageRoot = storage_;
        options.machineFactory = [this](const MacVMMachineRequest& request,
                                        const boost::asio::any_io_executor& ex) { return make(request, ex); };
        options.integerSetting = [this](std::string_view key) -> std::optional<std::int64_t> {
            std::lock_guard lock(mutex_);
            const auto found = settings_.find(std::string(key));
            return found == settings_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
        };
        options.leaseFile = folder_.path / "leases";
        options.agentLimits.readySeconds = readySeconds;
        options.agentLimits.retryPauseSeconds = 0.1;
        options.afterAgentReady = std::move(afterAgentReady);
        if (accelerators) {
            accelerators->runtimeDirectory = folder_.path / "kvm-probe";
            options.accelerators = QemuAccelChoice::make(context_.get_executor(), std::move(*accelerators));
        }
        engine_ = MacVMHostEngine::make(context_.get_executor(), std::move(options));
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    ~EngineRig() {
        // Every guest goes before the loop does.
        for (const std::string& name : run(engine_->list()))
            run(engine_->stop(name));
        engine_.reset();
        // The machines' strands belong to the loop: they go while it still runs, since a machine
        // that goes posts its last step to its strand.
        {
            std::lock_guard lock(mutex_);
            machines_.clear();
        }
        work_.reset();
        for (std::thread& thread : threads_)
            thread.join();
    }

    MacVMHostEngine& engine() { return *engine_; }
    std::shared_ptr<MacVMHostEngine> shared() { return engine_; }
    const std::filesystem::path& storage() const { return storage_; }
    const std::filesystem::path& folder() const { return folder_.path; }
    boost::asio::io_context& context() { return context_; }

    void setSetting(const std::string& key, std::int64_t value) {
        std::lock_guard lock(mutex_);
        settings_[key] = value;
    }

    template <class R> R run(boost::asio::awaitable<R> work) {
        auto future = start(std::move(work));
        if (future.wait_for(engineRigBound) != std::future_status::ready)
            throw std::runtime_error("the engine operation did not finish");
        return future.get();
    }
    template <class R> std::future<R> start(boost::asio::awaitable<R> work) {
        return boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
    }

    // The guests' home folder (the agent shell keeps its spool below it).
    std::string home() const { return (folder_.path / "home").string(); }

    static MacVMSpec spec(const std::string& name, GuestOS os = GuestOS::linux) {
        return MacVMSpec::make(name, os, 1, 1, {}, std::nullopt, {}, 900, "agent", false);
    }

    // The machines made so far, in order.
    std::vector<std::pair<std::string, std::shared_ptr<MacVMInstance>>> machines() {
        std::lock_guard lock(mutex_);
        return machines_;
    }
    std::optional<pid_t> lastPid(const std::string& name) {
        for (auto& [made, instance] : machines())
            if (made == name) return instance->processID();
        return std::nullopt;
    }
    // The requests the factory was given, in order.
    std::vector<MacVMMachineRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t machinesMade(const std::string& name) {
        std::size_t count = 0;
        for (auto& [made, instance] : machines())
            count += made == name;
        return count;
    }

private:
    MacVMMachine make(const MacVMMachineRequest& request, const boost::asio::any_io_executor& executor) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        static std::atomic<int> counter{0};
        MacVMLocalProcessConfig config;
        config.runtimeDirectory = folder_.path / ("r" + std::to_string(counter++));
        auto channel = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
        const std::string socket = channel->socketPath(MacVMAgentWire::agentPort).string();
        const EngineRigGuest kind = kind_ ? kind_(request.name) : EngineRigGuest::agent;
        if (kind == EngineRigGuest::agent) {
            // The application's own way of making a local guest.
            MacVMMachine machine = localProcessMachineFactory(
                morvane::testing::builtVMAgentExecutable(), folder_.path / "local",
                {{"MORVANE_TOLM_DISABLE", "1"}, {"HOME", home()}})(request, executor);
            std::lock_guard lock(mutex_);
            machines_.emplace_back(request.name, machine.instance);
            return machine;
        }
        switch (kind) {
        case EngineRigGuest::slowAgent:
            config.argv = {"/bin/sh", "-c", "sleep 3; exec \"$0\" --socket \"$1\"",
                           morvane::testing::builtVMAgentExecutable(), socket};
            break;
        case EngineRigGuest::mute:
            config.argv = {"/bin/sleep", "600"};
            break;
        case EngineRigGuest::dying:
            config.argv = {"/bin/sh", "-c", "sleep 1; exit 3"};
            break;
        default:
            config.argv = {morvane::testing::builtVMAgentExecutable(), "--socket", socket};
        }
        config.environment = {{"MORVANE_TOLM_DISABLE", "1"}, {"HOME", home()}};
        config.stopGrace = std::chrono::seconds(5);
        MacVMMachine machine;
        if (kind == EngineRigGuest::savingAgent)
            machine.instance = std::make_shared<EngineRigSavingGuest>(executor, config, request.name);
        else
            machine.instance = std::make_shared<MacVMLocalProcessInstance>(executor, config, request.name);
        machine.channel = channel;
        std::lock_guard lock(mutex_);
        machines_.emplace_back(request.name, machine.instance);
        return machine;
    }

    testing::TempDir folder_;
    std::filesystem::path storage_;
    std::function<EngineRigGuest(const std::string&)> kind_;
    std::mutex mutex_;
    std::map<std::string, std::int64_t> settings_;
    std::vector<std::pair<std::string, std::shared_ptr<MacVMInstance>>> machines_;
    std::vector<MacVMMachineRequest> requests_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<MacVMHostEngine> engine_;
    std::vector<std::thread> threads_;
};

} // namespace morvane::engine_rig
