// Stopping, parking (in memory or on disk), bringing back, restarting and removing guests. None
// of these throws: each logs what failed and leaves the guest in the safest state it reached.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MacVMHostEngineState.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

void engineLifecycleLog(LogLevel level, const std::string& message) {
    logMessage(level, LogCategory::platform, "macvm: " + message);
}

void engineLifecycleRemoveFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace

asio::awaitable<void> MacVMHostEngine::Bodies::stop(EnginePtr self, std::string name) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    State& tables = state(*self);
    if (const auto suspended = tables.diskSuspended.find(name); suspended != tables.diskSuspended.end()) {
        engineLifecycleRemoveFile(suspended->second.bundle.savedStateURL());
        engineLifecycleRemoveFile(suspended->second.bundle.earlierSavedStateURL());
        tables.diskSuspended.erase(suspended);
        tables.pauseFrames.erase(name);
        tables.backgroundLogLines.erase(name);
        tables.backgroundLogSeq.erase(name);
        emitRegistryChanged(*self);
        co_return;
    }
    const auto found = tables.live.find(name);
    if (found == tables.live.end()) co_return;
    found->second.stopping = true;
    const LiveVM record = found->second;
    if (record.hasSurface && tables.surfaceHost) {
        auto host = tables.surfaceHost;
        auto detaching = host->detach(name);
        co_await std::move(detaching);
    }
    if (record.agent.kind == MacVMAgentState::Kind::available && record.agent.client) {
        auto closing = record.agent.client->close();
        co_await std::move(closing);
    }
    auto stopping = record.instance->stop();
    co_await std::move(stopping);
    // Only this registration: a new boot of the name may have begun meanwhile.
    State& after = state(*self);
    if (const auto still = after.live.find(name);
        still != after.live.end() && still->second.registration == record.registration)
        after.live.erase(still);
    after.pauseFrames.erase(name);
    after.backgroundLogLines.erase(name);
    after.backgroundLogSeq.erase(name);
    syncBackgroundActivity(*self);
    signalSlotFreed(*self);
    emitRegistryChanged(*self);
}

asio::awaitable<bool> MacVMHostEngine::Bodies::suspend(EnginePtr self, std::string name) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) co_return false;
    const LiveVM record = found->second;
    const auto sameRecord = [&]() -> LiveVM* {
        const auto still = state(*self).live.find(name);
        return still != state(*self).live.end() && still->second.registration == record.registration
                   ? &still->second
                   : nullptr;
    };

    if (!record.paused) {
        auto capturing = captureScreenData(self, name);
        std::optional<std::vector<std::uint8_t>> frame = co_await std::move(capturing);
        if (frame) state(*self).pauseFrames[name] = std::move(*frame);
        auto pausing = record.instance->pause();
        const bool paused = co_await std::move(pausing);
        if (!paused) co_return false;
        if (LiveVM* still = sameRecord()) still->paused = true;
        emitRegistryChanged(*self);
    }

    const auto spec = state(*self).lastSpec.find(name);
    if (!record.canSaveState) {
        // A QEMU guest with its worktree shared, or a local process: kept paused, and said so.
        engineLifecycleLog(LogLevel::info, "suspended " + name +
                                               " in memory: its machine cannot save its state to disk, so "
                                               "its slot stays taken");
        co_return true;
    }
    if (spec == state(*self).lastSpec.end()) co_return true;
    const MacVMSpec savedSpec = spec->second;
    const std::filesystem::path file = record.bundle.savedStateURL();
    std::exception_ptr failure;
    try {
        auto saving = record.instance->save(file);
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        engineLifecycleLog(LogLevel::error,
                           "suspend " + name +
                               ": saving state to disk failed — leaving the guest RAM-paused (slot "
                               "NOT freed): " +
                               describe(failure));
        engineLifecycleRemoveFile(file);
        co_return true;
    }
    if (record.hasSurface && state(*self).surfaceHost) {
        auto host = state(*self).surfaceHost;
        auto detaching = host->detach(name);
        co_await std::move(detaching);
    }
    if (record.agent.kind == MacVMAgentState::Kind::available && record.agent.client) {
        auto closing = record.agent.client->close();
        co_await std::move(closing);
    }
    state(*self).diskSuspended.insert_or_assign(
        name, DiskSuspendState{record.os, savedSpec, record.bundle, record.memoryCeilingBytes});
    if (sameRecord()) state(*self).live.erase(name);
    auto stopping = record.instance->stop();
    co_await std::move(stopping);
    engineLifecycleLog(LogLevel::info, "suspended " + name + " to disk (slot freed)");
    syncBackgroundActivity(*self);
    signalSlotFreed(*self);
    emitRegistryChanged(*self);
    co_return true;
}

asio::awaitable<bool> MacVMHostEngine::Bodies::resume(EnginePtr self, std::string name) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    if (const auto suspended = state(*self).diskSuspended.find(name);
        suspended != state(*self).diskSuspended.end()) {
        const MacVMSpec spec = suspended->second.spec;
        try {
            auto booting = ensureRunning(self, spec);
            co_await std::move(booting);
            co_return true;
        } catch (...) {
            logDroppedError(LogCategory::platform, "macvm: resuming " + name + " from disk failed");
            co_return false;
        }
    }
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end() || !found->second.paused) co_return false;
    found->second.resuming = true;
    const auto instance = found->second.instance;
    const std::uint64_t registration = found->second.registration;
    emitRegistryChanged(*self);
    auto resuming = instance->resume();
    const bool resumed = co_await std::move(resuming);
    const auto still = state(*self).live.find(name);
    if (still != state(*self).live.end() && still->second.registration == registration) {
        still->second.resuming = false;
        if (resumed) {
            still->second.paused = false;
            state(*self).pauseFrames.erase(name);
        }
    }
    emitRegistryChanged(*self);
    co_return resumed;
}

asio::awaitable<void> MacVMHostEngine::Bodies::restart(EnginePtr self, std::string name) {
    const auto spec = state(*self).lastSpec.find(name);
    const std::optional<MacVMSpec> known =
        spec == state(*self).lastSpec.end() ? std::nullopt : std::optional<MacVMSpec>(spec->second);
    auto stopping = stop(self, name);
    co_await std::move(stopping);
    if (!known) co_return;
    try {
        auto booting = ensureRunning(self, *known);
        co_await std::move(booting);
    } catch (...) {
        logDroppedError(LogCategory::platform, "macvm: restarting " + name + " failed");
    }
}

asio::awaitable<bool> MacVMHostEngine::Bodies::remove(EnginePtr self, std::string name) {
    auto stopping = stop(self, name);
    co_await std::move(stopping);
    state(*self).lastSpec.erase(name);
    const std::filesystem::path folder = self->storageRoot_ / "instances" / name;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    co_return !std::filesystem::exists(folder, ignored);
}

// ---- Public faces -------------------------------------------------------------------------

asio::awaitable<void> MacVMHostEngine::stop(std::string name) {
    auto hop = onStrand(strand_, &Bodies::stop, shared_from_this(), std::move(name));
    co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::suspend(std::string name) {
    auto hop = onStrand(strand_, &Bodies::suspend, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::resume(std::string name) {
    auto hop = onStrand(strand_, &Bodies::resume, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::restart(std::string name) {
    auto hop = onStrand(strand_, &Bodies::restart, shared_from_this(), std::move(name));
    co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::remove(std::string name) {
    auto hop = onStrand(strand_, &Bodies::remove, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

asio::awaitable<std::optional<std::string>> MacVMHostEngine::takeRestoreFailure(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) -> std::optional<std::string> {
        auto& failures = Bodies::state(engine).restoreFailures;
        const auto found = failures.find(name);
        if (found == failures.end()) return std::nullopt;
        std::string note = restoreFailureNote(found->second);
        failures.erase(found);
        return note;
    });
    co_return co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::isPaused(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) {
        const State& tables = Bodies::state(engine);
        if (tables.diskSuspended.contains(name)) return true;
        const auto found = tables.live.find(name);
        return found != tables.live.end() && found->second.paused;
    });
    co_return co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::reconcileDisk(std::vector<std::string> keepNames) {
    const std::filesystem::path instances = storageRoot_ / "instances";
    std::error_code error;
    std::filesystem::directory_iterator entries(instances, error);
    if (error) co_return;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : entries)
        if (std::find(keepNames.begin(), keepNames.end(), entry.path().filename().string()) ==
            keepNames.end())
            doomed.push_back(entry.path());
    for (const auto& path : doomed) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    co_return;
}

} // namespace morvane
