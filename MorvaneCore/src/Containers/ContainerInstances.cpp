// Container instances: each container's writable layer over its image tree, its seeding, the
// check that it can host the control plane, and the removal of instances nobody needs.

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "LinuxContainerEngineInternal.h"
#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/ContainerRuntime.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view channelSuffix = "-canary";

asio::awaitable<void> discardLines(LineStream stream) {
    try {
        for (;;) {
            auto line = co_await stream.next();
            if (!line) break;
        }
    } catch (const std::exception&) {
        // A failing stream only ends what there is to discard.
        logDroppedError(LogCategory::containers, "A container process's output ended with an error");
    }
}

} // namespace

fs::path Bodies::instanceDir(const LinuxContainerEngine& s, std::string_view name) {
    return pathUnder(instancesDir(s), name);
}

fs::path Bodies::seedFile(const LinuxContainerEngine& s, std::string_view name) {
    return instancesDir(s) / (safePathComponent(name) + ".seed");
}

asio::awaitable<Bodies::Instance> Bodies::instanceRootfs(Engine self, ContainerSpec spec) {
    auto& s = st(self);
    fs::create_directories(instancesDir(s));
    const fs::path dir = instanceDir(s, spec.name());
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(dir, error))) {
        auto image = engine_files::readImageRecord(dir / "image", rootfsDir(s));
        if (!image) {
            // The record is unreadable or its tree is gone: keep the container's own files
            // over the image's current tree rather than lose them.
            logError(LogCategory::containers, "The instance " + spec.name() +
                                                  " names no usable image tree; rebinding it to " +
                                                  spec.image());
            image = co_await ensureCachedRootfs(self, spec.image());
            engine_files::writeImageRecord(dir / "image", *image);
        }
        fs::create_directories(dir / "upper");
        fs::create_directories(dir / "work");
        const bool needsSeed = recordedSeedRecipe(s, spec.name()) != seedRecipeVersion;
        co_return Instance{std::move(*image), dir, false, needsSeed};
    }

    auto image = co_await ensureCachedRootfs(self, spec.image());
    // Made under a temporary name and renamed, so that a half-made instance never passes for
    // one that exists.
    const fs::path temp = instancesDir(s) / (".new-" + makeUUIDString());
    try {
        fs::create_directories(temp / "upper");
        fs::create_directories(temp / "work");
        engine_files::writeImageRecord(temp / "image", image);
        fs::rename(temp, dir);
    } catch (const std::exception&) {
        fs::remove_all(temp, error);
        throw;
    }
    co_return Instance{std::move(image), dir, true, true};
}

std::optional<std::int64_t> Bodies::recordedSeedRecipe(const LinuxContainerEngine& s, std::string_view name) {
    const auto text = engine_files::readTrimmed(seedFile(s, name));
    if (!text) return std::nullopt;
    return parseSeedRecipe(*text);
}

void Bodies::recordSeedRecipe(const LinuxContainerEngine& s, std::string_view name) {
    try {
        engine_files::writeAtomically(seedFile(s, name), std::to_string(seedRecipeVersion));
    } catch (const std::exception&) {
        logDroppedError(LogCategory::containers, "Could not record the seed recipe of " + std::string(name));
    }
}

asio::awaitable<std::int32_t> Bodies::runToCompletion(Engine self, std::string name,
                                                      std::vector<std::string> argv, std::uint32_t uid) {
    auto& s = st(self);
    RuntimeProcessConfig config;
    config.argv = std::move(argv);
    config.uid = uid;
    config.gid = 0;
    auto handle = co_await s.runtime_->exec(name, std::move(config));
    using namespace asio::experimental::awaitable_operators;
    // Read what it prints, or a chatty command would stall on a full pipe.
    auto out = discardLines(handle->stdoutLines());
    auto err = discardLines(handle->stderrLines());
    auto waiting = handle->wait();
    auto all = std::move(out) && std::move(err) && std::move(waiting);
    const std::int32_t status = co_await std::move(all);
    co_return status;
}

asio::awaitable<bool> Bodies::seed(Engine self, ContainerSpec spec) {
    std::int32_t status = -1;
    try {
        std::vector<std::string> argv{"sh", "-c", seedScript(spec)};
        status = co_await runToCompletion(self, spec.name(), std::move(argv), 0);
    } catch (const std::exception& error) {
        logError(LogCategory::containers, "Could not seed " + spec.name() + ": " + error.what());
        co_return false;
    }
    if (status != 0) {
        logError(LogCategory::containers, "Seeding " + spec.name() + " exited " + std::to_string(status) +
                                              "; it is tried again at its next start");
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Bodies::verifyControlBridge(Engine self, ContainerSpec spec) {
    std::int32_t status = -1;
    try {
        std::vector<std::string> argv{"sh", "-c", controlBridgeCheckScript()};
        status = co_await runToCompletion(self, spec.name(), std::move(argv), 0);
    } catch (const std::exception& error) {
        logError(LogCategory::containers,
                 "The control-plane check of " + spec.name() + " did not run: " + error.what());
    }
    if (status != 0) throw ContainerError::startFailed(controlBridgeMissingText(spec.image()));
}

asio::awaitable<void> Bodies::reconcileDisk(Engine self, std::set<std::string> keepNames) {
    auto& s = st(self);
    // Leftover mounts of an earlier run go before their folders do.
    co_await runtimeReady(self);
    std::set<std::string> kept;
    for (const auto& name : keepNames)
        kept.insert(safePathComponent(name));
    for (const auto& [name, entry] : s.live_)
        kept.insert(safePathComponent(name));

    std::error_code error;
    std::vector<fs::path> removable;
    for (fs::directory_iterator it(instancesDir(s), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!it->is_directory(error) || name.starts_with(".")) continue;
        if (name.ends_with(channelSuffix) && !kept.contains(name)) removable.push_back(it->path());
    }
    for (const auto& dir : removable) {
        logInfo(LogCategory::containers, "Removing the instance of " + dir.filename().string());
        discardFolder(s, dir);
        std::error_code removeError;
        fs::remove(instancesDir(s) / (dir.filename().string() + ".seed"), removeError);
    }
    co_await pruneObsoleteRootfs(self);
}

} // namespace morvane
