// The shared control containers and guests as the store drives them, the container service kept
// on while a project lies in the Control folder, and the check for a newer image.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace settings = ContainerServiceSettings;

namespace {

constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
// The image check is a registry round trip: kept off the start-up path, then a few times a day.
constexpr std::uint64_t firstImageCheckDelayNanos = 20 * nanosPerSecond;
constexpr std::uint64_t imageCheckIntervalNanos = 21'600 * nanosPerSecond;

// A path with its symbolic links resolved; a path that does not exist has none to resolve and
// is taken as it was written.
std::string resolvedOrAsWritten(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (error) return path;
    return resolved.string();
}

bool liesIn(const std::string& path, const std::string& base) {
    if (path == base) return true;
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

bool anyControlProject(const std::map<ProjectID, Project>& projects) {
    const std::string base = resolvedOrAsWritten(ProjectCloner::controlBase());
    return std::any_of(projects.begin(), projects.end(), [&](const auto& entry) {
        return liesIn(resolvedOrAsWritten(entry.second.rootPath), base);
    });
}

void enableContainerService(SettingsStore& defaults) {
    try {
        settings::enableService(defaults);
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not turn the container service on");
    }
}

// The first launch turns the service on when repositories already lie in the Control folder
// (left there by an earlier installation); the mark is written only once that is settled, so a
// failed write is retried on the next launch.
void reconcileFirstLaunch(SettingsStore& defaults) {
    if (settings::readBoolean(defaults, settings::didCompleteFirstLaunchKey)) return;
    try {
        if (!ProjectCloner::controlledRemnants().empty()) settings::enableService(defaults);
        defaults.set(settings::didCompleteFirstLaunchKey, true);
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not record the first launch's container-service check");
    }
}

// The task holds the store weakly and its clock strongly: the clock must outlive a sleep that
// the store's end does not cut short.
asio::awaitable<void> checkImageOnce(std::weak_ptr<AppStoreState> weakState, GuestsState* table) {
    std::shared_ptr<ContainerEngine> engine;
    {
        const auto state = weakState.lock();
        if (!state) co_return;
        const auto& manager = state->containerManager();
        if (!manager || !settings::serviceEnabled(state->userDefaults())) co_return;
        engine = manager->engine();
    }
    if (!engine) co_return;
    // The check runs on the engine's actor for as long as the registry takes; the store is not
    // kept alive for it.
    std::optional<ImageUpdateStatus> status;
    try {
        status = co_await engine->checkDefaultImageUpdate();
    } catch (...) {
        logDroppedError(LogCategory::store, "The container image check failed");
    }
    if (!status) co_return;
    // The store alive holds the guests and their table.
    const auto state = weakState.lock();
    if (!state) co_return;
    table->setImageUpdateStatus(std::move(*status));
}

asio::awaitable<void> runImageUpdateChecks(std::weak_ptr<AppStoreState> weakState, GuestsState* table,
                                           std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
    co_await sleepFor(*clock, firstImageCheckDelayNanos);
    while (!task.isCancelled() && !weakState.expired()) {
        co_await checkImageOnce(weakState, table);
        // A cancel that arrived during the check reached no sleep; it must not wait 6 hours.
        if (task.isCancelled()) co_return;
        co_await sleepFor(*clock, imageCheckIntervalNanos);
    }
}

} // namespace

void Guests::reconcileContainerService() {
    SettingsStore& defaults = state_.userDefaults();
    reconcileFirstLaunch(defaults);
    // Control projects run in the shared control container, so the service stays on (and its
    // switch locked) while one exists; losing the last one unlocks the switch but leaves it on.
    if (anyControlProject(state_.projectsByID())) {
        enableContainerService(defaults);
        table_.setContainerServiceLockedOn(true);
    } else {
        table_.setContainerServiceLockedOn(false);
    }
    startImageUpdateChecksIfNeeded();
}

void Guests::startImageUpdateChecksIfNeeded() {
    if (const auto& running = table_.imageUpdateCheckTask()) running->cancel();
    const SettingsStore& defaults = state_.userDefaults();
    if (!state_.containerManager() || !settings::serviceEnabled(defaults) ||
        !settings::autoCheckImageUpdates(defaults)) {
        table_.setImageUpdateCheckTask(std::nullopt);
        return;
    }
    auto body = [weak = state_.weakState(), table = &table_, clock = state_.sharedMonotonicClock()](
                    TaskHandle task) { return runImageUpdateChecks(weak, table, clock, std::move(task)); };
    table_.setImageUpdateCheckTask(state_.startMainTask(std::move(body)));
}

asio::awaitable<void> Guests::stopControlVM(std::string name) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->stop(std::move(name));
}

asio::awaitable<void> Guests::recreateControlSandbox() {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->recreateShared();
}

asio::awaitable<void> Guests::restartControlSandbox() {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->restartShared();
}

asio::awaitable<void> Guests::reclaimControlMemory() {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return;
    const std::shared_ptr<ContainerEngine> engine = manager->engine();
    if (!engine) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await engine->adjustBalloons(0);
}

asio::awaitable<std::vector<AgentCLIUpdateResult>> Guests::updateControlAgentCLIs() {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return std::vector<AgentCLIUpdateResult>{};
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::vector<AgentCLIUpdateResult> results = co_await manager->updateAgentCLIs();
    co_return results;
}

asio::awaitable<ImageUpdateStatus> Guests::checkForImageUpdate(bool userInitiated) {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager || !settings::serviceEnabled(state_.userDefaults())) co_return table_.imageUpdateStatus();
    const std::shared_ptr<ContainerEngine> engine = manager->engine();
    if (!engine) co_return table_.imageUpdateStatus();
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (userInitiated) table_.setImageUpdateStatus(ImageUpdateStatus::checking());
    // The engine reports a failed check as `unknown`; one that raises anyway must not leave the
    // settings pane showing a check that never ends.
    std::optional<ImageUpdateStatus> verdict;
    std::exception_ptr failure;
    try {
        verdict = co_await engine->checkDefaultImageUpdate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logDroppedError(LogCategory::store, "The container image check failed", failure);
        verdict = ImageUpdateStatus::unknown(describe(failure));
    }
    table_.setImageUpdateStatus(*verdict);
    co_return std::move(*verdict);
}

asio::awaitable<void> Guests::applyImageUpdate() {
    // Without a manager nothing was recreated, so the image is no newer than before: saying
    // "up to date" then would report an update that never happened.
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->recreateShared();
    table_.setImageUpdateStatus(ImageUpdateStatus::upToDate());
}

} // namespace morvane
