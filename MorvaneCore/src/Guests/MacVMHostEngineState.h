#pragma once

// The engine's tables and the bodies of its operations, shared by its source files. Every body
// runs on the engine's strand and takes the engine by shared pointer, so it outlives its awaits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

// One registered guest.
struct MacVMHostEngine::LiveVM {
    std::shared_ptr<MacVMInstance> instance;
    std::shared_ptr<const MacVMGuestChannel> channel;
    MacVMAgentState agent;
    MacVMAgentState a11yAgent;
    GuestOS os = GuestOS::macOS;
    MacVMBundle bundle;
    std::string macAddress;
    std::string sshUser;
    std::optional<std::string> ipAddress;
    std::uint64_t memoryCeilingBytes = 0;
    std::chrono::system_clock::time_point startedAt;
    bool ready = false;
    bool computerUse = false;
    bool hasSurface = false;
    bool paused = false;
    bool resuming = false;
    bool canSaveState = false;
    // A stop asked for by the engine is under way; the machine's own stop notice is then its.
    bool stopping = false;
    // Tells this registration from a later one of the same name: a stop notice or a boot
    // step that comes late touches only its own.
    std::uint64_t registration = 0;
};

namespace macvm_engine {

// A boot in progress; every caller that joins it gets its outcome.
struct BootTask {
    OneShotEvent done;
    std::optional<MacVMGuest> value;
    std::exception_ptr error;
};

// A boot waiting for a run slot: woken by a freed slot (true) or by its own timer (false).
struct SlotWaiter {
    explicit SlotWaiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool signalled = false;
};

// The feed of one registry subscriber: only the newest snapshot waits to be read.
struct RegistryFeed {
    std::mutex mutex;
    std::optional<std::vector<MacVMEntry>> pending;
    bool ended = false;
    WaiterList waiters;

    void offer(std::vector<MacVMEntry> snapshot);
    void end();
};

inline constexpr std::size_t outputCapBytes = 65'536;
inline constexpr std::size_t logLineLimit = 2000;
inline constexpr std::size_t logLinesKept = 300;

// One output stream of a command read to its end (a failing stream ends the reading): its lines
// joined by line feeds while fewer than `cap` bytes (each with its line feed) were kept, and
// whether lines past that were dropped.
struct CollectedLines {
    std::string text;
    bool truncated = false;
};
boost::asio::awaitable<CollectedLines> collectLines(MacVMExecChannel::Lines& stream, std::size_t cap);

} // namespace macvm_engine

struct MacVMHostEngine::State {
    std::map<std::string, LiveVM> live;
    std::map<std::string, std::vector<std::uint8_t>> pauseFrames;
    std::map<std::string, DiskSuspendState> diskSuspended;
    std::map<std::string, std::string> restoreFailures;
    std::map<std::string, std::shared_ptr<macvm_engine::BootTask>> boots;
    std::map<std::string, MacVMSpec> lastSpec;
    std::map<std::string, std::deque<MacVMLogLine>> backgroundLogLines;
    std::map<std::string, std::int64_t> backgroundLogSeq;
    EvictionRanker evictionRanker;
    std::map<std::uint64_t, std::shared_ptr<macvm_engine::SlotWaiter>> slotWaiters;
    std::map<std::uint64_t, std::shared_ptr<macvm_engine::RegistryFeed>> registrySubscribers;
    std::optional<std::vector<MacVMEntry>> lastEmittedRegistry;
    bool backgroundActivity = false;
    BaseWork baseWork;
    std::shared_ptr<MacVMSurfaceHost> surfaceHost;
    // The same host for readers off the strand (the base work's context).
    std::atomic<std::shared_ptr<MacVMSurfaceHost>> sharedSurfaceHost;
    // Read from any thread by the settings' poll.
    std::atomic<bool> baseObserverRequested{false};
    std::uint64_t nextID = 1;
};

using EnginePtr = std::shared_ptr<MacVMHostEngine>;

struct MacVMHostEngine::Bodies {
    // Boot and slots (MacVMHostEngineBoot.cpp).
    static boost::asio::awaitable<MacVMGuest> ensureRunning(EnginePtr self, MacVMSpec spec);
    static boost::asio::awaitable<void> runBoot(EnginePtr self, MacVMSpec spec,
                                                std::shared_ptr<macvm_engine::BootTask> task);
    static boost::asio::awaitable<MacVMGuest> performBoot(EnginePtr self, MacVMSpec spec);
    static boost::asio::awaitable<bool> awaitSlotOrTimeout(EnginePtr self, double seconds);
    static boost::asio::awaitable<std::optional<std::string>> pickEvictable(EnginePtr self, std::string name);
    static boost::asio::awaitable<void> handleGuestStopped(EnginePtr self, std::string name,
                                                           std::uint64_t registration);
    static boost::asio::awaitable<std::shared_ptr<MacVMSurfaceHost>> setBaseObserverRequested(EnginePtr self,
                                                                                              bool requested);
    static boost::asio::awaitable<void> setSurfaceHost(EnginePtr self,
                                                       std::shared_ptr<MacVMSurfaceHost> host);
    static boost::asio::awaitable<void> setEvictionRanker(EnginePtr self, EvictionRanker ranker);
    static boost::asio::awaitable<void> setBaseWork(EnginePtr self, BaseWork work);

    // Agent clients (MacVMHostEngineBoot.cpp).
    static boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>>
    agentClient(EnginePtr self, std::string name, bool accessibility);
    static boost::asio::awaitable<void> discardAgentClient(EnginePtr self, std::string name,
                                                           std::shared_ptr<MacVMAgentClient> client);
    static boost::asio::awaitable<void> awaitAgentReady(EnginePtr self, std::string name);
    static boost::asio::awaitable<std::shared_ptr<const MacVMGuestChannel>> guestChannel(EnginePtr self,
                                                                                         std::string name);

    // Commands (MacVMHostEngineRun.cpp).
    static boost::asio::awaitable<std::shared_ptr<MacVMExecChannel>>
    openExecChannel(EnginePtr self, std::string name, std::optional<std::string> workdir,
                    std::map<std::string, std::string> env, std::string remoteBody);
    static boost::asio::awaitable<MacVMRunResult> run(EnginePtr self, std::string name, std::string command,
                                                      std::optional<std::string> workdir,
                                                      std::map<std::string, std::string> env, bool tap,
                                                      std::optional<std::uint64_t> timeoutNanos);
    static boost::asio::awaitable<std::vector<JSONValue>> drainShellEvents(EnginePtr self, std::string name);

    // Lifecycle (MacVMHostEngineLifecycle.cpp).
    static boost::asio::awaitable<void> stop(EnginePtr self, std::string name);
    static boost::asio::awaitable<bool> suspend(EnginePtr self, std::string name);
    static boost::asio::awaitable<bool> resume(EnginePtr self, std::string name);
    static boost::asio::awaitable<void> restart(EnginePtr self, std::string name);
    static boost::asio::awaitable<bool> remove(EnginePtr self, std::string name);

    // Registry and read side (MacVMHostEngineRegistry.cpp).
    static boost::asio::awaitable<std::optional<MacVMResourceSample>> sampleResourceUsage(EnginePtr self,
                                                                                          std::string name);
    static boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureSurfaceData(EnginePtr self, std::string name);
    static boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureScreenData(EnginePtr self, std::string name);
    // Runs `work` (a plain function of the state) on the strand.
    template <class Work>
    static boost::asio::awaitable<std::invoke_result_t<Work&, MacVMHostEngine&>> read(EnginePtr self,
                                                                                      Work work) {
        MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
        co_return work(*self);
    }

    // Synchronous steps, on the strand.
    static std::vector<MacVMEntry> registrySnapshot(const MacVMHostEngine& engine);
    static void emitRegistryChanged(MacVMHostEngine& engine);
    static void syncBackgroundActivity(MacVMHostEngine& engine);
    static void signalSlotFreed(MacVMHostEngine& engine);
    static void appendBackgroundLog(MacVMHostEngine& engine, const std::string& name, MacVMLogLine::Kind kind,
                                    std::string text);
    static bool hasCaptureSurface(const MacVMHostEngine& engine, const std::string& name);

    static State& state(MacVMHostEngine& engine) { return *engine.state_; }
    static const State& state(const MacVMHostEngine& engine) { return *engine.state_; }
    static const boost::asio::any_io_executor& strand(const MacVMHostEngine& engine) {
        return engine.strand_;
    }
    static const Options& options(const MacVMHostEngine& engine) { return engine.options_; }
};

// Runs `work(engine)` on the engine's strand and hands back its result.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&, MacVMHostEngine&>> onEngine(EnginePtr self, Work work) {
    auto strand = MacVMHostEngine::Bodies::strand(*self);
    auto body = MacVMHostEngine::Bodies::read(std::move(self), std::move(work));
    auto hop = runOn(strand, std::move(body));
    co_return co_await std::move(hop);
}

} // namespace morvane
