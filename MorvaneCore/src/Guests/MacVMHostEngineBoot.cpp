// The engine's construction, its boots within the run slots, eviction, a guest's own stop, and
// the cached agent clients of live guests.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacVMHostEngineState.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMBaseWork.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;
using macvm_engine::BootTask;
using macvm_engine::SlotWaiter;

namespace {

constexpr std::int64_t engineBootDefaultSlots = 2;
constexpr std::int64_t engineBootDefaultQueueSeconds = 180;
constexpr std::string_view engineBootMaxConcurrentKey = "morvane.macvm.maxConcurrent";
constexpr std::string_view engineBootQueueTimeoutKey = "morvane.macvm.queueTimeoutSeconds";

void engineBootLog(LogLevel level, const std::string& message) {
    logMessage(level, LogCategory::platform, "macvm: " + message);
}

std::string engineBootTrimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> engineBootReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names in `live` or in `boots`: a guest that the boot has registered while its boot still runs
// holds one slot, not two.
std::size_t engineBootSlotsTaken(const MacVMHostEngine::State& state) {
    std::set<std::string> names;
    for (const auto& [name, record] : state.live)
        names.insert(name);
    for (const auto& [name, task] : state.boots)
        names.insert(name);
    return names.size();
}

asio::awaitable<void> engineBootDetach(std::shared_ptr<MacVMSurfaceHost> host, std::string name) {
    auto detaching = host->detach(std::move(name));
    co_await std::move(detaching);
}

asio::awaitable<void> engineBootCloseClient(std::shared_ptr<MacVMAgentClient> client) {
    auto closing = client->close();
    co_await std::move(closing);
}

// Every caller of one boot gets its outcome, the same pair or the same error.
asio::awaitable<MacVMGuest> engineBootJoin(std::shared_ptr<BootTask> task) {
    auto waiting = task->done.wait();
    co_await std::move(waiting);
    if (task->error) std::rethrow_exception(task->error);
    co_return *task->value;
}

} // namespace

// ---- Construction and settings ------------------------------------------------------------

MacVMHostEngine::MacVMHostEngine(asio::any_io_executor executor, Options options)
    : io_(executor), strand_(asio::make_strand(executor)),
      storageRoot_(options.storageRoot ? *options.storageRoot : defaultStorageRoot()),
      options_(std::move(options)), state_(std::make_unique<State>()) {
    if (!options_.baseImages)
        options_.baseImages =
            std::make_shared<MacVMFolderBaseImages>(storageRoot_ / "base", storageRoot_ / "linux-base", io_);
}

MacVMHostEngine::~MacVMHostEngine() {
    for (auto& [id, feed] : state_->registrySubscribers)
        feed->end();
}

std::shared_ptr<MacVMHostEngine> MacVMHostEngine::make(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<MacVMHostEngine>(new MacVMHostEngine(std::move(executor), std::move(options)));
}

std::filesystem::path MacVMHostEngine::defaultStorageRoot() {
    try {
        return applicationSupportDirectory() / "macvms";
    } catch (...) {
        logDroppedError(LogCategory::platform,
                        "macvm: no application data folder; guests live in the temporary folder");
        return std::filesystem::temp_directory_path() / "Morvane" / "macvms";
    }
}

std::int64_t MacVMHostEngine::maxConcurrentVMs() const {
    const auto value =
        options_.integerSetting ? options_.integerSetting(engineBootMaxConcurrentKey) : std::nullopt;
    return value && *value > 0 ? *value : engineBootDefaultSlots;
}

std::int64_t MacVMHostEngine::vmQueueTimeoutSeconds() const {
    const auto value =
        options_.integerSetting ? options_.integerSetting(engineBootQueueTimeoutKey) : std::nullopt;
    return value && *value > 0 ? *value : engineBootDefaultQueueSeconds;
}

asio::awaitable<void> MacVMHostEngine::Bodies::setSurfaceHost(EnginePtr self,
                                                              std::shared_ptr<MacVMSurfaceHost> host) {
    state(*self).sharedSurfaceHost.store(host);
    state(*self).surfaceHost = std::move(host);
    co_return;
}

asio::awaitable<void> MacVMHostEngine::Bodies::setEvictionRanker(EnginePtr self, EvictionRanker ranker) {
    state(*self).evictionRanker = std::move(ranker);
    co_return;
}

asio::awaitable<void> MacVMHostEngine::Bodies::setBaseWork(EnginePtr self, BaseWork work) {
    state(*self).baseWork = std::move(work);
    syncBackgroundActivity(*self);
    co_return;
}

asio::awaitable<void> MacVMHostEngine::setSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host) {
    auto hop = onStrand(strand_, &Bodies::setSurfaceHost, shared_from_this(), std::move(host));
    co_await std::move(hop);
}

asio::awaitable<std::shared_ptr<MacVMSurfaceHost>>
MacVMHostEngine::Bodies::setBaseObserverRequested(EnginePtr self, bool requested) {
    state(*self).baseObserverRequested = requested;
    co_return state(*self).surfaceHost;
}

asio::awaitable<void> MacVMHostEngine::setBaseObserverRequested(bool requested) {
    auto hop = onStrand(strand_, &Bodies::setBaseObserverRequested, shared_from_this(), requested);
    const std::shared_ptr<MacVMSurfaceHost> host = co_await std::move(hop);
    // Off the strand: the host is the interface's and hops to its own thread.
    if (host) co_await host->setObserverVisible(std::string(baseProvisionSurfaceName), requested);
}

bool MacVMHostEngine::baseObserverRequested() const {
    return state_->baseObserverRequested;
}

std::shared_ptr<MacVMSurfaceHost> MacVMHostEngine::currentSurfaceHost() const {
    return state_->sharedSurfaceHost.load();
}

asio::awaitable<void> MacVMHostEngine::setEvictionRanker(EvictionRanker ranker) {
    auto hop = onStrand(strand_, &Bodies::setEvictionRanker, shared_from_this(), std::move(ranker));
    co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::setBaseWork(BaseWork work) {
    auto hop = onStrand(strand_, &Bodies::setBaseWork, shared_from_this(), std::move(work));
    co_await std::move(hop);
}

asio::awaitable<BaseRecipeCheck> MacVMHostEngine::reprovisionStaleBaseIfNeeded(MacVMBase base) {
    if (const auto work = std::dynamic_pointer_cast<MacVMBaseWork>(options_.baseImages))
        co_return co_await work->reprovisionStaleBaseIfNeeded(base);
    // Bases found in folders are prebuilt: they are never re-provisioned.
    co_return BaseRecipeCheck{BaseRecipeCheck::Outcome::prebuilt, {}};
}

// ---- Run slots ----------------------------------------------------------------------------

asio::awaitable<MacVMGuest> MacVMHostEngine::ensureRunning(MacVMSpec spec) {
    auto hop = onStrand(strand_, &Bodies::ensureRunning, shared_from_this(), std::move(spec));
    co_return co_await std::move(hop);
}

asio::awaitable<MacVMGuest> MacVMHostEngine::Bodies::ensureRunning(EnginePtr self, MacVMSpec spec) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    const std::string name = spec.name;
    state(*self).lastSpec.insert_or_assign(name, spec);

    // A ready guest is reused (resumed when paused) with the address it had; a boot in progress
    // is joined. Both are checked again after every await below.
    const auto reuse = [&]() -> std::optional<MacVMGuest> {
        const auto found = state(*self).live.find(name);
        if (found == state(*self).live.end() || !found->second.ready) return std::nullopt;
        return MacVMGuest{name, found->second.ipAddress.value_or("")};
    };

    const std::int64_t limit = self->maxConcurrentVMs();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(self->vmQueueTimeoutSeconds());
    for (bool first = true;; first = false) {
        if (auto guest = reuse()) {
            const bool paused = state(*self).live.at(name).paused;
            if (paused) {
                auto resuming = resume(self, name);
                co_await std::move(resuming);
            }
            co_return *guest;
        }
        if (const auto boot = state(*self).boots.find(name); boot != state(*self).boots.end()) {
            auto joining = engineBootJoin(boot->second);
            co_return co_await std::move(joining);
        }
        const bool full = engineBootSlotsTaken(state(*self)) >= static_cast<std::size_t>(limit);
        if (!full) {
            auto task = std::make_shared<BootTask>();
            state(*self).boots[name] = task;
            // The boot is not the caller's: a caller that goes away leaves it running for the
            // others that joined it.
            asio::co_spawn(self->strand_, runBoot(self, spec, task), asio::detached);
            auto joining = engineBootJoin(task);
            co_return co_await std::move(joining);
        }
        if (first && !state(*self).evictionRanker) throw MacVMError::concurrencyLimit(limit);
        // Every round, so that a ranker naming guests that free nothing cannot hold the loop.
        if (std::chrono::steady_clock::now() >= deadline) throw MacVMError::concurrencyLimit(limit);

        auto picking = pickEvictable(self, name);
        const std::optional<std::string> victim = co_await std::move(picking);
        if (victim) {
            const auto record = state(*self).live.find(*victim);
            if (record != state(*self).live.end() && record->second.canSaveState) {
                auto suspending = suspend(self, *victim);
                co_await std::move(suspending);
            }
            if (state(*self).live.contains(*victim)) {
                auto stopping = stop(self, *victim);
                co_await std::move(stopping);
            }
            continue;
        }
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        auto waiting = awaitSlotOrTimeout(self, left);
        co_await std::move(waiting);
    }
}

asio::awaitable<void> MacVMHostEngine::Bodies::runBoot(EnginePtr self, MacVMSpec spec,
                                                       std::shared_ptr<BootTask> task) {
    const std::string name = spec.name;
    try {
        auto booting = performBoot(self, std::move(spec));
        MacVMGuest guest = co_await std::move(booting);
        task->value = std::move(guest);
    } catch (...) {
        task->error = std::current_exception();
    }
    const auto entry = state(*self).boots.find(name);
    if (entry != state(*self).boots.end() && entry->second == task) state(*self).boots.erase(entry);
    // A boot that failed gave its slot back.
    if (task->error) signalSlotFreed(*self);
    task->done.set();
}

asio::awaitable<bool> MacVMHostEngine::Bodies::awaitSlotOrTimeout(EnginePtr self, double seconds) {
    auto waiter = std::make_shared<SlotWaiter>(self->strand_);
    const std::uint64_t id = state(*self).nextID++;
    state(*self).slotWaiters[id] = waiter;
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e9) : 0.0;
    waiter->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded)));
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    state(*self).slotWaiters.erase(id);
    co_return waiter->signalled;
}

void MacVMHostEngine::Bodies::signalSlotFreed(MacVMHostEngine& engine) {
    auto waiters = std::move(state(engine).slotWaiters);
    state(engine).slotWaiters.clear();
    for (auto& [id, waiter] : waiters) {
        waiter->signalled = true;
        waiter->timer.cancel();
    }
}

asio::awaitable<std::optional<std::string>> MacVMHostEngine::Bodies::pickEvictable(EnginePtr self,
                                                                                   std::string name) {
    EvictionRanker ranker = state(*self).evictionRanker;
    if (!ranker) co_return std::nullopt;
    std::vector<std::string> candidates;
    for (const auto& [liveName, record] : state(*self).live)
        if (liveName != name) candidates.push_back(liveName);
    if (candidates.empty()) co_return std::nullopt;
    auto ranking = ranker(candidates);
    const std::vector<std::string> order = co_await std::move(ranking);
    // Only a name that was offered may be evicted: another would free nothing.
    for (const std::string& victim : order)
        if (std::find(candidates.begin(), candidates.end(), victim) != candidates.end()) co_return victim;
    co_return std::nullopt;
}

// ---- The boot -----------------------------------------------------------------------------

asio::awaitable<MacVMGuest> MacVMHostEngine::Bodies::performBoot(EnginePtr self, MacVMSpec spec) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    const std::string name = spec.name;
    const GuestOS os = spec.os;
    auto finding = options(*self).baseImages->ensureBaseBundle(os);
    const MacVMBundle base = co_await std::move(finding);
    const MacVMBundle inst{self->storageRoot_ / "instances" / name};

    std::string mac;
    if (inst.isComplete(os)) {
        const auto text = engineBootReadFile(inst.macAddressURL());
        mac = text ? engineBootTrimmed(*text) : randomLocalMACAddress();
    } else {
        const BaseWork& work = state(*self).baseWork;
        if (work.heldDiagnosticInstances > 0 || work.building || work.appInstalling)
            throw MacVMError(MacVMError::Kind::baseBusy,
                             "the base image is being provisioned or edited — retry once it's done");
        auto cloning = options(*self).baseImages->cloneBase(base, inst, os);
        mac = co_await std::move(cloning);
    }

    MacVMMachineRequest request{name, os, spec.cpus, spec.memoryGiB, spec.mounts, inst, mac, std::nullopt};
    // Settled here, before the machine is made: its start must not wait on a probe.
    if (const auto& accelerators = options(*self).accelerators; accelerators && os == GuestOS::linux) {
        try {
            auto choosing = accelerators->choose(inst.root / "vmlinux");
            request.accel = co_await std::move(choosing);
        } catch (...) {
            throw MacVMError(MacVMError::Kind::startFailed, describe(std::current_exception()));
        }
    }
    const auto makeMachine = [&] {
        try {
            return options(*self).machineFactory(request, self->io_);
        } catch (...) {
            throw MacVMError(MacVMError::Kind::startFailed,
                             "configuration: " + describe(std::current_exception()));
        }
    };
    MacVMMachine machine = makeMachine();
    const bool canSaveState = machine.instance->canSaveState();
    const bool hasSurface = state(*self).surfaceHost != nullptr;

    std::exception_ptr startFailure;
    bool started = false;
    std::error_code ignored;
    // Whichever state is restored or fails, neither is left to be restored by a later boot.
    std::filesystem::path savedState = inst.savedStateURL();
    if (!std::filesystem::exists(savedState, ignored)) savedState = inst.earlierSavedStateURL();
    if (std::filesystem::exists(savedState, ignored)) {
        try {
            auto restoring = machine.instance->restore(savedState);
            co_await std::move(restoring);
            std::filesystem::remove(inst.savedStateURL(), ignored);
            std::filesystem::remove(inst.earlierSavedStateURL(), ignored);
            auto resuming = machine.instance->resume();
            co_await std::move(resuming);
            engineBootLog(LogLevel::info, "restored " + name + " from saved state");
            started = true;
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            engineBootLog(LogLevel::error, "restore " + name +
                                               " from saved state failed — discarding it and cold-booting: " +
                                               describe(failure));
            state(*self).restoreFailures[name] = restoreFailureReason(failure);
            std::filesystem::remove(inst.savedStateURL(), ignored);
            std::filesystem::remove(inst.earlierSavedStateURL(), ignored);
        }
        // A machine that failed to restore may be spent; the cold start gets a fresh one.
        if (!started) machine = makeMachine();
    }
    if (!started) {
        try {
            auto starting = machine.instance->start();
            co_await std::move(starting);
        } catch (...) {
            startFailure = std::current_exception();
        }
        if (startFailure) {
            auto stopping = machine.instance->stop();
            co_await std::move(stopping);
            throw MacVMError(MacVMError::Kind::startFailed, describe(startFailure));
        }
    }

    LiveVM record;
    record.instance = machine.instance;
    record.channel = machine.channel;
    record.os = os;
    record.bundle = inst;
    record.macAddress = mac;
    record.sshUser = spec.sshUser;
    record.memoryCeilingBytes = static_cast<std::uint64_t>(spec.memoryGiB) << 30;
    record.startedAt = std::chrono::system_clock::now();
    record.computerUse = spec.computerUse;
    record.hasSurface = hasSurface;
    record.canSaveState = canSaveState;
    const std::uint64_t registration = record.registration = state(*self).nextID++;
    state(*self).live.insert_or_assign(name, std::move(record));
    state(*self).diskSuspended.erase(name);
    state(*self).pauseFrames.erase(name);
    syncBackgroundActivity(*self);
    emitRegistryChanged(*self);

    if (auto host = state(*self).surfaceHost) {
        auto attaching = host->attach(name, machine.surfaceObject);
        co_await std::move(attaching);
    }
    std::weak_ptr<MacVMHostEngine> weak = self;
    machine.instance->setOnStop([weak, name, registration] {
        const auto engine = weak.lock();
        if (!engine) return;
        asio::co_spawn(engine->strand_, handleGuestStopped(engine, name, registration), asio::detached);
    });

    std::exception_ptr agentFailure;
    try {
        auto waiting = awaitAgentReady(self, name);
        co_await std::move(waiting);
        if (const auto& step = options(*self).afterAgentReady) {
            auto stepping = step(machine.channel, spec);
            co_await std::move(stepping);
        }
    } catch (...) {
        agentFailure = std::current_exception();
    }
    if (agentFailure) {
        if (const auto mine = state(*self).live.find(name);
            mine != state(*self).live.end() && mine->second.registration == registration)
            mine->second.stopping = true;
        auto stopping = machine.instance->stop();
        co_await std::move(stopping);
        const auto found = state(*self).live.find(name);
        if (found != state(*self).live.end() && found->second.registration == registration) {
            if (found->second.agent.client)
                asio::co_spawn(self->strand_, engineBootCloseClient(found->second.agent.client),
                               asio::detached);
            state(*self).live.erase(found);
        }
        syncBackgroundActivity(*self);
        signalSlotFreed(*self);
        emitRegistryChanged(*self);
        std::rethrow_exception(agentFailure);
    }

    std::string address;
    if (machine.fixedAddress) {
        address = *machine.fixedAddress;
    } else if (const auto leases = options(*self).leaseFile.empty()
                                       ? std::nullopt
                                       : engineBootReadFile(options(*self).leaseFile)) {
        address = parseLeases(*leases, mac).value_or("");
    }
    const auto found = state(*self).live.find(name);
    if (found != state(*self).live.end() && found->second.registration == registration) {
        if (!address.empty()) found->second.ipAddress = address;
        found->second.ready = true;
    }
    emitRegistryChanged(*self);
    co_return MacVMGuest{name, address};
}

asio::awaitable<void> MacVMHostEngine::Bodies::handleGuestStopped(EnginePtr self, std::string name,
                                                                  std::uint64_t registration) {
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end() || found->second.registration != registration ||
        found->second.stopping)
        co_return;
    const LiveVM record = std::move(found->second);
    state(*self).live.erase(found);
    state(*self).pauseFrames.erase(name);
    engineBootLog(LogLevel::info, name + " stopped by itself");
    syncBackgroundActivity(*self);
    signalSlotFreed(*self);
    emitRegistryChanged(*self);
    if (record.hasSurface && state(*self).surfaceHost)
        asio::co_spawn(self->strand_, engineBootDetach(state(*self).surfaceHost, name), asio::detached);
    if (record.agent.kind == MacVMAgentState::Kind::available && record.agent.client)
        asio::co_spawn(self->strand_, engineBootCloseClient(record.agent.client), asio::detached);
}

// ---- Agent clients ------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<MacVMAgentClient>>
MacVMHostEngine::Bodies::agentClient(EnginePtr self, std::string name, bool accessibility) {
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) co_return nullptr;
    const MacVMAgentState& cached = accessibility ? found->second.a11yAgent : found->second.agent;
    if (cached.kind == MacVMAgentState::Kind::available) co_return cached.client;
    if (cached.kind == MacVMAgentState::Kind::unavailable) co_return nullptr;
    const std::uint64_t registration = found->second.registration;
    auto handshaking = MacVMAgentClient::handshake(found->second.channel,
                                                   accessibility ? MacVMAgentWire::accessibilityAgentPort
                                                                 : MacVMAgentWire::agentPort,
                                                   options(*self).agentLimits);
    std::shared_ptr<MacVMAgentClient> client = co_await std::move(handshaking);
    const auto still = state(*self).live.find(name);
    if (still == state(*self).live.end() || still->second.registration != registration) {
        if (client) asio::co_spawn(self->strand_, engineBootCloseClient(client), asio::detached);
        co_return nullptr;
    }
    MacVMAgentState& field = accessibility ? still->second.a11yAgent : still->second.agent;
    field = client ? MacVMAgentState::available(client) : MacVMAgentState::unavailable();
    co_return client;
}

asio::awaitable<void> MacVMHostEngine::Bodies::discardAgentClient(EnginePtr self, std::string name,
                                                                  std::shared_ptr<MacVMAgentClient> client) {
    if (!client) co_return;
    auto closing = client->close();
    co_await std::move(closing);
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) co_return;
    if (found->second.agent.holds(client)) found->second.agent = MacVMAgentState::unprobed();
    if (found->second.a11yAgent.holds(client)) found->second.a11yAgent = MacVMAgentState::unprobed();
}

asio::awaitable<void> MacVMHostEngine::Bodies::awaitAgentReady(EnginePtr self, std::string name) {
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) throw MacVMError(MacVMError::Kind::notRunning, name);
    // The instance is kept for the whole wait, whatever happens to the record.
    const std::shared_ptr<MacVMInstance> instance = found->second.instance;
    const std::uint64_t registration = found->second.registration;
    // A guest that stops while it boots (its machine ended) is never going to answer.
    auto gone = [self, name, registration] {
        const auto record = state(*self).live.find(name);
        return record == state(*self).live.end() || record->second.registration != registration;
    };
    auto waiting = MacVMAgentClient::awaitReady(found->second.channel, name, options(*self).agentLimits,
                                                std::move(gone));
    std::shared_ptr<MacVMAgentClient> client = co_await std::move(waiting);
    const auto still = state(*self).live.find(name);
    if (still != state(*self).live.end() && still->second.registration == registration) {
        still->second.agent = MacVMAgentState::available(std::move(client));
    } else if (client) {
        asio::co_spawn(self->strand_, engineBootCloseClient(std::move(client)), asio::detached);
    }
}

asio::awaitable<std::shared_ptr<const MacVMGuestChannel>>
MacVMHostEngine::Bodies::guestChannel(EnginePtr self, std::string name) {
    const auto found = state(*self).live.find(name);
    co_return found == state(*self).live.end() ? nullptr : found->second.channel;
}

asio::awaitable<std::shared_ptr<MacVMAgentClient>> MacVMHostEngine::agentClient(std::string name) {
    auto hop = onStrand(strand_, &Bodies::agentClient, shared_from_this(), std::move(name), false);
    co_return co_await std::move(hop);
}

asio::awaitable<std::shared_ptr<MacVMAgentClient>> MacVMHostEngine::linuxA11yClient(std::string name) {
    auto hop = onStrand(strand_, &Bodies::agentClient, shared_from_this(), std::move(name), true);
    co_return co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::discardAgentClient(std::string name,
                                                          std::shared_ptr<MacVMAgentClient> client) {
    auto hop = onStrand(strand_, &Bodies::discardAgentClient, shared_from_this(), std::move(name),
                        std::move(client));
    co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::awaitAgentReady(std::string name) {
    auto hop = onStrand(strand_, &Bodies::awaitAgentReady, shared_from_this(), std::move(name));
    co_await std::move(hop);
}

asio::awaitable<std::shared_ptr<const MacVMGuestChannel>> MacVMHostEngine::guestChannel(std::string name) {
    auto hop = onStrand(strand_, &Bodies::guestChannel, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

} // namespace morvane
