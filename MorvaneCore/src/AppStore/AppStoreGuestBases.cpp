#include <exception>
#include <string_view>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view macOSNotWired = "the macOS VM service isn't wired in this build";
constexpr std::string_view linuxNotWired = "the Linux VM service isn't wired in this build";
constexpr std::string_view serviceMissing = "The macOS VM service isn't available in this build.";

[[noreturn]] void raiseNotWired(std::string_view reason) {
    throw MacVMError(MacVMError::Kind::unavailable, std::string(reason));
}

std::string errorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// The words of the two kinds of thing pushed to guests and added to the base.
struct GuestCargoWords {
    std::string_view nothingToPush;
    std::string_view noGuests;
    std::string_view allServed;
    std::string_view one;
    std::string_view many;
    std::string_view someFailed;
    std::string_view allFailed;
    std::string_view nothingToAdd;
    std::string_view addFailed;
    std::string_view noneAdded;
    std::string_view addedOne; // " app" / " package"
};

constexpr GuestCargoWords appWords{
    .nothingToPush = "No included apps are configured to copy.",
    .noGuests = "No macOS VMs are running to copy into.",
    .allServed = "Copied ",
    .one = "app",
    .many = "apps",
    .someFailed = "Copied into ",
    .allFailed = "Couldn't copy into any running ",
    .nothingToAdd = "No included apps are configured to add.",
    .addFailed = "Couldn't add apps to the base image: ",
    .noneAdded = "No apps were added (the selected bundles no longer exist).",
    .addedOne = " app",
};

constexpr GuestCargoWords packageWords{
    .nothingToPush = "No common packages are selected to install.",
    .noGuests = "No macOS VMs are running to install into.",
    .allServed = "Installed ",
    .one = "package",
    .many = "packages",
    .someFailed = "Installed into ",
    .allFailed = "Couldn't install into any running ",
    .nothingToAdd = "No common packages are selected to add.",
    .addFailed = "Couldn't add packages to the base image: ",
    .noneAdded = "No packages were installed (none of the selection succeeded).",
    .addedOne = " package",
};

using GuestInstall = asio::awaitable<std::vector<std::string>> (MacVMManager::*)(std::string,
                                                                                 std::vector<std::string>);
using BaseInstall = asio::awaitable<std::vector<std::string>> (MacVMManager::*)(std::vector<std::string>);

// One guest at a time, in the registry's order: a guest that answers with something installed
// is served, one that throws is a failure line, one that answers nothing is neither.
asio::awaitable<std::string> pushToRunningGuests(std::shared_ptr<MacVMManager> manager,
                                                 std::vector<std::string> items, GuestInstall install,
                                                 const GuestCargoWords& words) {
    if (!manager) co_return std::string(serviceMissing);
    if (items.empty()) co_return std::string(words.nothingToPush);
    const std::vector<MacVMEntry> guests = co_await manager->runningVMs();
    if (guests.empty()) co_return std::string(words.noGuests);
    std::size_t served = 0;
    std::vector<std::string> failures;
    for (const MacVMEntry& guest : guests) {
        std::exception_ptr failure;
        try {
            const std::vector<std::string> installed = co_await ((*manager).*install)(guest.name, items);
            if (!installed.empty()) ++served;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) failures.push_back(guest.name + ": " + errorDescription(failure));
    }
    const std::string_view vmWord = guests.size() == 1 ? "VM" : "VMs";
    if (failures.empty())
        co_return std::string(words.allServed) + std::to_string(items.size()) + " " +
            std::string(items.size() == 1 ? words.one : words.many) + " into " + std::to_string(served) +
            " running " + std::string(vmWord) + ".";
    std::string joined;
    for (const std::string& line : failures) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    if (served > 0)
        co_return std::string(words.someFailed) + std::to_string(served) + " of " +
            std::to_string(guests.size()) + " " + std::string(vmWord) + "; " +
            std::to_string(failures.size()) + " failed: " + joined;
    co_return std::string(words.allFailed) + std::string(vmWord) + ": " + joined;
}

asio::awaitable<std::string> addToBase(std::shared_ptr<MacVMManager> manager, std::vector<std::string> items,
                                       BaseInstall install, const GuestCargoWords& words) {
    if (!manager) co_return std::string(serviceMissing);
    if (items.empty()) co_return std::string(words.nothingToAdd);
    std::vector<std::string> added;
    std::exception_ptr failure;
    try {
        added = co_await ((*manager).*install)(std::move(items));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return std::string(words.addFailed) + errorDescription(failure);
    if (added.empty()) co_return std::string(words.noneAdded);
    const bool one = added.size() == 1;
    co_return "Added " + std::to_string(added.size()) + std::string(words.addedOne) + (one ? "" : "s") +
        " to the base image. New VMs will include " + (one ? "it" : "them") + ".";
}

} // namespace

asio::awaitable<std::optional<MacVMBaseProgress>> AppStore::macVMBaseProgress() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return std::nullopt;
    auto self = shared_from_this();
    co_return co_await manager->baseProgress();
}

asio::awaitable<std::optional<GuestOS>> AppStore::macVMBaseBuildGuest() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return std::nullopt;
    auto self = shared_from_this();
    co_return co_await manager->baseBuildGuest();
}

asio::awaitable<std::optional<std::string>> AppStore::macVMBaseOSVersion() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return std::nullopt;
    auto self = shared_from_this();
    co_return (co_await manager->currentBaseStatus()).osVersion;
}

asio::awaitable<MacVMBaseStatus> AppStore::macVMBaseStatus() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return MacVMBaseStatus{};
    auto self = shared_from_this();
    co_return co_await manager->currentBaseStatus();
}

asio::awaitable<MacVMBaseStatus> AppStore::linuxVMBaseStatus() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) {
        MacVMBaseStatus none;
        none.os = GuestOS::linux;
        co_return none;
    }
    auto self = shared_from_this();
    co_return co_await manager->currentLinuxBaseStatus();
}

asio::awaitable<void> AppStore::setMacVMBaseObserver(bool visible) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    // The manager also shows or hides the provisioning guest's screen on the surface host.
    co_await manager->setBaseObserverRequested(visible);
}

asio::awaitable<void> AppStore::revalidateMacVMBaseMDMPolicy() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) raiseNotWired(macOSNotWired);
    auto self = shared_from_this();
    co_await manager->revalidateBaseMDMPolicy();
}

namespace {

// The build as the store's task: it clears the slot itself when it ends, so that a caller who
// stopped waiting leaves nothing behind, and a newer build's handle stays where it is.
asio::awaitable<void> runBaseBuild(std::shared_ptr<AppStore> store, std::shared_ptr<MacVMManager> manager,
                                   std::optional<std::string> localRestoreImagePath, bool linux,
                                   TaskHandle task) {
    std::exception_ptr failure;
    try {
        if (linux)
            co_await manager->buildLinuxBaseImage();
        else
            co_await manager->buildBaseImage(std::move(localRestoreImagePath));
    } catch (...) {
        failure = std::current_exception();
    }
    if (store->macVMBaseWorkTask() == std::optional<TaskHandle>(task))
        store->setMacVMBaseWorkTask(std::nullopt);
    if (failure) std::rethrow_exception(failure);
}

} // namespace

asio::awaitable<void> AppStore::buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) raiseNotWired(macOSNotWired);
    auto self = shared_from_this();
    const TaskHandle task = startMainTask([self, manager, localRestoreImagePath](TaskHandle handle) {
        return runBaseBuild(self, manager, localRestoreImagePath, false, std::move(handle));
    });
    setMacVMBaseWorkTask(task);
    co_await task.completion();
    if (const std::exception_ptr failure = task.error()) std::rethrow_exception(failure);
}

asio::awaitable<void> AppStore::buildLinuxVMBaseImage() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) raiseNotWired(linuxNotWired);
    auto self = shared_from_this();
    const TaskHandle task = startMainTask([self, manager](TaskHandle handle) {
        return runBaseBuild(self, manager, std::nullopt, true, std::move(handle));
    });
    setMacVMBaseWorkTask(task);
    co_await task.completion();
    if (const std::exception_ptr failure = task.error()) std::rethrow_exception(failure);
}

asio::awaitable<std::string> AppStore::forceCancelMacVMBaseWork() {
    if (const std::optional<TaskHandle> task = macVMBaseWorkTask()) task->cancel();
    setMacVMBaseWorkTask(std::nullopt);
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return "The macOS VM service isn't wired in this build.";
    auto self = shared_from_this();
    co_return co_await manager->forceCancelBaseWork();
}

asio::awaitable<void> AppStore::deleteMacVMBaseImage(bool includingRestoreImages, bool force) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) raiseNotWired(macOSNotWired);
    auto self = shared_from_this();
    if (force) {
        if (const std::optional<TaskHandle> task = macVMBaseWorkTask()) task->cancel();
        setMacVMBaseWorkTask(std::nullopt);
    }
    co_await manager->deleteBaseImage(includingRestoreImages, force);
}

asio::awaitable<void> AppStore::deleteLinuxVMBaseImage(bool force) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) raiseNotWired(linuxNotWired);
    auto self = shared_from_this();
    // One slot for both bases: a forced Linux delete also stops a macOS build.
    if (force) {
        if (const std::optional<TaskHandle> task = macVMBaseWorkTask()) task->cancel();
        setMacVMBaseWorkTask(std::nullopt);
    }
    co_await manager->deleteLinuxBaseImage(force);
}

asio::awaitable<std::string> AppStore::pushIncludedAppsToRunningMacVMs() {
    auto self = shared_from_this();
    co_return co_await pushToRunningGuests(macVMManager(), MacVMSettings::bundledAppPaths(userDefaults()),
                                           &MacVMManager::installApps, appWords);
}

asio::awaitable<std::string> AppStore::pushSelectedPackagesToRunningMacVMs() {
    auto self = shared_from_this();
    co_return co_await pushToRunningGuests(macVMManager(), MacVMSettings::selectedPackageIDs(userDefaults()),
                                           &MacVMManager::installPackages, packageWords);
}

asio::awaitable<std::string> AppStore::addIncludedAppsToMacVMBase() {
    auto self = shared_from_this();
    co_return co_await addToBase(macVMManager(), MacVMSettings::bundledAppPaths(userDefaults()),
                                 &MacVMManager::installAppsIntoBase, appWords);
}

asio::awaitable<std::string> AppStore::addSelectedPackagesToMacVMBase() {
    auto self = shared_from_this();
    co_return co_await addToBase(macVMManager(), MacVMSettings::selectedPackageIDs(userDefaults()),
                                 &MacVMManager::installPackagesIntoBase, packageWords);
}

} // namespace morvane
