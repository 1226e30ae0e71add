// The engine's read side: the registry and its streams, the small queries, resource samples
// measured inside guests, screen captures, the background activity and the background log.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "MacVMHostEngineState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using macvm_engine::RegistryFeed;

namespace {

// The macOS guest's probe: virtual-memory statistics, then the last "CPU usage" line of top.
constexpr std::string_view engineRegistryMacProbe =
    "vm_stat; echo __CPU__; top -l 2 -n 0 | awk '/CPU usage/{c=$0} END{print c}'";

asio::awaitable<void> engineRegistryUnsubscribe(std::shared_ptr<MacVMHostEngine> engine, std::uint64_t id) {
    auto dropping = onEngine(std::move(engine), [id](MacVMHostEngine& self) {
        MacVMHostEngine::Bodies::state(self).registrySubscribers.erase(id);
    });
    co_await std::move(dropping);
}

// The reading end of one subscriber's feed; dropping it unsubscribes.
class EngineRegistryReader final : public EventStream<std::vector<MacVMEntry>> {
public:
    EngineRegistryReader(std::shared_ptr<RegistryFeed> feed, std::weak_ptr<MacVMHostEngine> engine,
                         std::uint64_t id)
        : feed_(std::move(feed)), engine_(std::move(engine)), id_(id) {}
    ~EngineRegistryReader() override {
        if (const auto engine = engine_.lock())
            asio::co_spawn(MacVMHostEngine::Bodies::strand(*engine), engineRegistryUnsubscribe(engine, id_),
                           asio::detached);
    }

    asio::awaitable<std::optional<std::vector<MacVMEntry>>> next() override {
        const auto feed = feed_;
        auto waiting =
            feed->waiters.wait(feed->mutex, [&feed] { return feed->pending.has_value() || feed->ended; });
        co_await std::move(waiting);
        std::lock_guard lock(feed->mutex);
        std::optional<std::vector<MacVMEntry>> snapshot = std::move(feed->pending);
        feed->pending.reset();
        co_return snapshot;
    }

private:
    std::shared_ptr<RegistryFeed> feed_;
    std::weak_ptr<MacVMHostEngine> engine_;
    std::uint64_t id_;
};

} // namespace

void macvm_engine::RegistryFeed::offer(std::vector<MacVMEntry> snapshot) {
    std::lock_guard lock(mutex);
    pending = std::move(snapshot);
    waiters.notifyAll();
}

void macvm_engine::RegistryFeed::end() {
    std::lock_guard lock(mutex);
    ended = true;
    waiters.notifyAll();
}

// ---- Registry -----------------------------------------------------------------------------

std::vector<MacVMEntry> MacVMHostEngine::Bodies::registrySnapshot(const MacVMHostEngine& engine) {
    const State& tables = state(engine);
    std::vector<MacVMEntry> rows;
    for (const auto& [name, record] : tables.live)
        rows.push_back(
            {name, record.ipAddress, record.os, record.paused, record.resuming, false, !record.ready});
    for (const auto& [name, suspended] : tables.diskSuspended)
        rows.push_back({name, std::nullopt, suspended.os, true, false, true, false});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const MacVMEntry& a, const MacVMEntry& b) { return a.name < b.name; });
    return rows;
}

void MacVMHostEngine::Bodies::emitRegistryChanged(MacVMHostEngine& engine) {
    State& tables = state(engine);
    std::vector<MacVMEntry> snapshot = registrySnapshot(engine);
    if (tables.lastEmittedRegistry && *tables.lastEmittedRegistry == snapshot) return;
    tables.lastEmittedRegistry = snapshot;
    for (auto& [id, feed] : tables.registrySubscribers)
        feed->offer(snapshot);
}

asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> MacVMHostEngine::changes() {
    auto subscribing = onEngine(shared_from_this(), [](MacVMHostEngine& engine) {
        State& tables = Bodies::state(engine);
        const std::uint64_t id = tables.nextID++;
        auto feed = std::make_shared<RegistryFeed>();
        // The first element is the registry of this moment, even if others saw it already.
        feed->offer(Bodies::registrySnapshot(engine));
        tables.registrySubscribers[id] = feed;
        return std::pair{id, feed};
    });
    auto [id, feed] = co_await std::move(subscribing);
    co_return std::make_unique<EngineRegistryReader>(std::move(feed), weak_from_this(), id);
}

asio::awaitable<std::vector<MacVMEntry>> MacVMHostEngine::runningVMs() {
    auto hop = onEngine(shared_from_this(),
                        [](MacVMHostEngine& engine) { return Bodies::registrySnapshot(engine); });
    co_return co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::isLive(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) {
        return Bodies::state(engine).live.contains(name);
    });
    co_return co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::vmExists(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) {
        if (Bodies::state(engine).live.contains(name)) return true;
        const MacVMBundle bundle{engine.storageRoot() / "instances" / name};
        return bundle.isComplete(GuestOS::macOS) || bundle.isComplete(GuestOS::linux);
    });
    co_return co_await std::move(hop);
}

asio::awaitable<std::vector<std::string>> MacVMHostEngine::list() {
    auto hop = onEngine(shared_from_this(), [](MacVMHostEngine& engine) {
        std::vector<std::string> names;
        for (const auto& [name, record] : Bodies::state(engine).live)
            names.push_back(name);
        return names;
    });
    co_return co_await std::move(hop);
}

asio::awaitable<std::size_t> MacVMHostEngine::runningCount() {
    auto hop = onEngine(shared_from_this(),
                        [](MacVMHostEngine& engine) { return Bodies::state(engine).live.size(); });
    co_return co_await std::move(hop);
}

asio::awaitable<std::optional<MacVMMaintenanceInfo>> MacVMHostEngine::baseMaintenanceVM() {
    auto hop = onEngine(shared_from_this(),
                        [](MacVMHostEngine& engine) { return Bodies::state(engine).baseWork.maintenance; });
    co_return co_await std::move(hop);
}

// ---- Resource samples ---------------------------------------------------------------------

asio::awaitable<std::optional<MacVMResourceSample>>
MacVMHostEngine::Bodies::sampleResourceUsage(EnginePtr self, std::string name) {
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) co_return std::nullopt;
    const std::uint64_t total = found->second.memoryCeilingBytes;
    const GuestOS os = found->second.os;
    if (!found->second.ready) co_return MacVMResourceSample::make(0, 0, total);
    const auto parse = [os, total](std::string_view output) {
        return os == GuestOS::linux ? parseLinuxResourceProbe(output, total)
                                    : parseResourceProbe(output, total);
    };
    std::shared_ptr<MacVMExecChannel> channel;
    try {
        auto opening =
            openExecChannel(self, name, std::nullopt, {},
                            std::string(os == GuestOS::linux ? linuxResourceProbe : engineRegistryMacProbe));
        channel = co_await std::move(opening);
    } catch (...) {
        logDroppedError(LogCategory::platform, "macvm: the resource probe of " + name + " did not start");
        co_return parse("");
    }
    auto out = macvm_engine::collectLines(channel->stdoutLines(), macvm_engine::outputCapBytes);
    auto err = macvm_engine::collectLines(channel->stderrLines(), macvm_engine::outputCapBytes);
    auto exited = channel->wait();
    auto all = std::move(out) && std::move(err) && std::move(exited);
    const auto [output, ignoredErrors, ignoredCode] = co_await std::move(all);
    co_return parse(output.text);
}

asio::awaitable<std::optional<MacVMResourceSample>> MacVMHostEngine::sampleResourceUsage(std::string name) {
    auto hop = onStrand(strand_, &Bodies::sampleResourceUsage, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

// ---- Capture ------------------------------------------------------------------------------

bool MacVMHostEngine::Bodies::hasCaptureSurface(const MacVMHostEngine& engine, const std::string& name) {
    const State& tables = state(engine);
    const auto found = tables.live.find(name);
    return tables.surfaceHost && found != tables.live.end() && found->second.hasSurface;
}

asio::awaitable<bool> MacVMHostEngine::hasCaptureSurface(std::string name) {
    auto hop = onEngine(shared_from_this(),
                        [name](MacVMHostEngine& engine) { return Bodies::hasCaptureSurface(engine, name); });
    co_return co_await std::move(hop);
}

asio::awaitable<bool> MacVMHostEngine::hasComputerSurface(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) {
        const auto& live = Bodies::state(engine).live;
        return Bodies::hasCaptureSurface(engine, name) && live.at(name).computerUse;
    });
    co_return co_await std::move(hop);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
MacVMHostEngine::Bodies::captureSurfaceData(EnginePtr self, std::string name) {
    if (!hasCaptureSurface(*self, name)) co_return std::nullopt;
    const auto host = state(*self).surfaceHost;
    auto capturing = host->capture(name);
    co_return co_await std::move(capturing);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
MacVMHostEngine::Bodies::captureScreenData(EnginePtr self, std::string name) {
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) co_return std::nullopt;
    if (found->second.paused) {
        const auto frame = state(*self).pauseFrames.find(name);
        if (frame == state(*self).pauseFrames.end()) co_return std::nullopt;
        co_return frame->second;
    }
    auto capturing = captureSurfaceData(self, name);
    co_return co_await std::move(capturing);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
MacVMHostEngine::captureSurfaceData(std::string name) {
    auto hop = onStrand(strand_, &Bodies::captureSurfaceData, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
MacVMHostEngine::captureScreenData(std::string name) {
    auto hop = onStrand(strand_, &Bodies::captureScreenData, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

asio::awaitable<std::optional<std::string>> MacVMHostEngine::captureScreen(std::string name) {
    auto capturing = captureScreenData(std::move(name));
    const auto bytes = co_await std::move(capturing);
    if (!bytes) co_return std::nullopt;
    co_return base64::encode(*bytes);
}

// ---- Background activity and log ----------------------------------------------------------

void MacVMHostEngine::Bodies::syncBackgroundActivity(MacVMHostEngine& engine) {
    State& tables = state(engine);
    const bool needed = !tables.live.empty() || tables.baseWork.heldDiagnosticInstances > 0 ||
                        tables.baseWork.building || tables.baseWork.appInstalling;
    // This platform has no activity to hold against idle sleep; the flag keeps the state for
    // those who ask.
    if (needed == tables.backgroundActivity) return;
    tables.backgroundActivity = needed;
    logMessage(LogLevel::debug, LogCategory::platform,
               needed ? "macvm: Morvane macOS VM running" : "macvm: no guest running any more");
}

asio::awaitable<bool> MacVMHostEngine::holdsBackgroundActivity() {
    auto hop = onEngine(shared_from_this(),
                        [](MacVMHostEngine& engine) { return Bodies::state(engine).backgroundActivity; });
    co_return co_await std::move(hop);
}

void MacVMHostEngine::Bodies::appendBackgroundLog(MacVMHostEngine& engine, const std::string& name,
                                                  MacVMLogLine::Kind kind, std::string text) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{engine.strand_});
    // Counted in characters (code points), not bytes.
    std::size_t characters = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (characters == macvm_engine::logLineLimit) {
            cut = i;
            break;
        }
        ++characters;
    }
    if (cut < text.size()) text = text.substr(0, cut) + "…";
    State& tables = state(engine);
    std::int64_t& seq = tables.backgroundLogSeq[name];
    auto& lines = tables.backgroundLogLines[name];
    lines.push_back({seq++, kind, std::move(text)});
    while (lines.size() > macvm_engine::logLinesKept)
        lines.pop_front();
}

asio::awaitable<std::vector<MacVMLogLine>> MacVMHostEngine::backgroundLog(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) {
        const auto& logs = Bodies::state(engine).backgroundLogLines;
        const auto found = logs.find(name);
        return found == logs.end() ? std::vector<MacVMLogLine>{}
                                   : std::vector<MacVMLogLine>(found->second.begin(), found->second.end());
    });
    co_return co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::clearBackgroundLog(std::string name) {
    auto hop = onEngine(shared_from_this(), [name](MacVMHostEngine& engine) {
        Bodies::state(engine).backgroundLogLines.erase(name);
        Bodies::state(engine).backgroundLogSeq.erase(name);
    });
    co_await std::move(hop);
}

} // namespace morvane
