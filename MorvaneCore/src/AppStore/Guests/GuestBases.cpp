// The base images' one build slot, which a caller that goes away leaves running and only a forced
// cancel or delete stops, and the sentences that report apps and packages pushed to running
// guests or added to the base.

#include <exception>
#include <string_view>

#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The first two are thrown inside a `MacVMError`; the third is returned as the finished sentence
// by the methods that answer with text.
constexpr std::string_view macOSNotWired = "the macOS VM service isn't wired in this build";
constexpr std::string_view linuxNotWired = "the Linux VM service isn't wired in this build";
constexpr std::string_view serviceMissing = "The macOS VM service isn't available in this build.";

// Being `[[noreturn]]`, it lets callers use the manager right after their null check. In a
// coroutine the error reaches the caller when the result is awaited, not at the call itself.
[[noreturn]] void raiseNotWired(std::string_view reason) {
    throw MacVMError(MacVMError::Kind::unavailable, std::string(reason));
}

// Rethrowing is the way to get at the type behind an `exception_ptr`. The pointer must not be
// null, which is why the callers test it first.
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
    // Some fields are whole sentences, others fragments joined with counts. `allServed`,
    // `someFailed` and `allFailed` end in a space and `addedOne` begins with one; the joining code
    // relies on that. A field left out of an initializer would be an empty view and drop its words
    // silently.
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
    // The plural is made by appending "s", so the word has to have a regular plural, unlike `one`
    // and `many`, which are spelled out separately.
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
    // `words` is held by reference across the waits below, so it must outlive the coroutine; the
    // callers pass the constants above. The manager is held by value for the same reason.
    if (!manager) co_return std::string(serviceMissing);
    if (items.empty()) co_return std::string(words.nothingToPush);
    // The list is taken once: a guest started while the loop runs is not visited.
    const std::vector<MacVMEntry> guests = co_await manager->runningVMs();
    if (guests.empty()) co_return std::string(words.noGuests);
    std::size_t served = 0;
    std::vector<std::string> failures;
    for (const MacVMEntry& guest : guests) {
        std::exception_ptr failure;
        try {
            // `items` is copied for each guest because the next one needs the full list again.
            const std::vector<std::string> installed = co_await ((*manager).*install)(guest.name, items);
            if (!installed.empty()) ++served;
        } catch (...) {
            // Caught per guest, so one that fails does not keep the remaining ones from being
            // tried.
            failure = std::current_exception();
        }
        if (failure) failures.push_back(guest.name + ": " + errorDescription(failure));
    }
    const std::string_view vmWord = guests.size() == 1 ? "VM" : "VMs";
    // The first number is the items asked for, not what each guest reported. Two apps and three
    // guests, one of which answers with an empty list, give "Copied 2 apps into 2 running VMs."
    if (failures.empty())
        co_return std::string(words.allServed) + std::to_string(items.size()) + " " +
            std::string(items.size() == 1 ? words.one : words.many) + " into " + std::to_string(served) +
            " running " + std::string(vmWord) + ".";
    std::string joined;
    for (const std::string& line : failures) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    // Guests that answered with nothing are in neither count, so the two need not add up to the
    // total. With three guests, two served and one throwing, the text starts "Copied into 2 of 3
    // VMs; 1 failed: ".
    if (served > 0)
        co_return std::string(words.someFailed) + std::to_string(served) + " of " +
            std::to_string(guests.size()) + " " + std::string(vmWord) + "; " +
            std::to_string(failures.size()) + " failed: " + joined;
    // Reached when at least one guest threw and none was served. The noun follows the number of
    // guests, so a single one reads "any running VM: ".
    co_return std::string(words.allFailed) + std::string(vmWord) + ": " + joined;
}

asio::awaitable<std::string> addToBase(std::shared_ptr<MacVMManager> manager, std::vector<std::string> items,
                                       BaseInstall install, const GuestCargoWords& words) {
    // A missing manager, an empty selection and a failed install all come back as sentences, so
    // the caller has one string to show whatever happened.
    if (!manager) co_return std::string(serviceMissing);
    if (items.empty()) co_return std::string(words.nothingToAdd);
    std::vector<std::string> added;
    std::exception_ptr failure;
    try {
        // There is a single install call, so the list can be moved into it; nothing below reads
        // `items` again.
        added = co_await ((*manager).*install)(std::move(items));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return std::string(words.addFailed) + errorDescription(failure);
    if (added.empty()) co_return std::string(words.noneAdded);
    // Here the count is what the manager reports as added, not what was selected. If three apps
    // were selected and one was added, the text is "Added 1 app to the base image. New VMs will
    // include it."
    const bool one = added.size() == 1;
    co_return "Added " + std::to_string(added.size()) + std::string(words.addedOne) + (one ? "" : "s") +
        " to the base image. New VMs will include " + (one ? "it" : "them") + ".";
}

} // namespace

asio::awaitable<std::optional<MacVMBaseProgress>> Guests::macVMBaseProgress() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return std::nullopt;
    // `alive` keeps the store, and with it this object, from going away while the coroutine is
    // suspended in the manager. The methods below take it for the same reason. It is taken inside
    // the body, so the store must still exist when the awaiting starts.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->baseProgress();
}

asio::awaitable<std::optional<GuestOS>> Guests::macVMBaseBuildGuest() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return std::nullopt;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->baseBuildGuest();
}

asio::awaitable<std::optional<std::string>> Guests::macVMBaseOSVersion() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return std::nullopt;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Fetches the full status for one field; a caller that needs more than the version can ask
    // `macVMBaseStatus` once instead.
    co_return (co_await manager->currentBaseStatus()).osVersion;
}

asio::awaitable<MacVMBaseStatus> Guests::macVMBaseStatus() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return MacVMBaseStatus{};
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->currentBaseStatus();
}

asio::awaitable<MacVMBaseStatus> Guests::linuxVMBaseStatus() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) {
        MacVMBaseStatus none;
        // Marked as Linux explicitly, so that a caller can still tell which base the empty status
        // belongs to.
        none.os = GuestOS::linux;
        co_return none;
    }
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->currentLinuxBaseStatus();
}

asio::awaitable<void> Guests::setMacVMBaseObserver(bool visible) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    // Showing or hiding the screen without a service is simply nothing to do, whereas the policy
    // check below raises, because its caller asked for work that cannot be done.
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The manager also shows or hides the provisioning guest's screen on the surface host.
    co_await manager->setBaseObserverRequested(visible);
}

asio::awaitable<void> Guests::revalidateMacVMBaseMDMPolicy() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) raiseNotWired(macOSNotWired);
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->revalidateBaseMDMPolicy();
}

namespace {

// The build as the store's task: it clears the slot itself when it ends, so that a caller who
// stopped waiting leaves nothing behind, and a newer build's handle stays where it is.
asio::awaitable<void> runBaseBuild(std::shared_ptr<AppStoreState> state, GuestsState* table,
                                   std::shared_ptr<MacVMManager> manager,
                                   std::optional<std::string> localRestoreImagePath, bool linux,
                                   TaskHandle task) {
    // The `state` parameter lives in this coroutine's frame until the build ends, so the store and
    // the raw `table` pointer stay valid even after the caller has gone.
    std::exception_ptr failure;
    try {
        if (linux)
            co_await manager->buildLinuxBaseImage();
        else
            co_await manager->buildBaseImage(std::move(localRestoreImagePath));
    } catch (...) {
        // Kept for later instead of being passed on at once, so that the slot is cleared after a
        // failure just as after a success.
        failure = std::current_exception();
    }
    // The store held alive holds the guests and their table.
    if (table->macVMBaseWorkTask() == std::optional<TaskHandle>(task))
        table->setMacVMBaseWorkTask(std::nullopt);
    // Ends the task with the error, which the waiting build method then reads through
    // `task.error()`.
    if (failure) std::rethrow_exception(failure);
}

} // namespace

asio::awaitable<void> Guests::buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) raiseNotWired(macOSNotWired);
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const TaskHandle task =
        state_.startMainTask([alive, table = &table_, manager, localRestoreImagePath](TaskHandle handle) {
            // The lambda is not a coroutine itself: it copies its captures into the parameters of
            // `runBaseBuild`, whose frame then owns them. Awaiting inside the lambda would tie the
            // build to the lifetime of the lambda object.
            return runBaseBuild(alive, table, manager, localRestoreImagePath, false, std::move(handle));
        });
    // Replaces whatever handle the slot holds without cancelling it. A forced cancel acts on the
    // handle stored last.
    table_.setMacVMBaseWorkTask(task);
    co_await task.completion();
    // A failed build is picked up from the handle after the wait and raised again here, for a
    // caller that is still waiting.
    if (const std::exception_ptr failure = task.error()) std::rethrow_exception(failure);
}

asio::awaitable<void> Guests::buildLinuxVMBaseImage() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) raiseNotWired(linuxNotWired);
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const TaskHandle task = state_.startMainTask([alive, table = &table_, manager](TaskHandle handle) {
        // `true` selects the Linux build, which takes no restore image, so the path is empty and
        // goes unread.
        return runBaseBuild(alive, table, manager, std::nullopt, true, std::move(handle));
    });
    table_.setMacVMBaseWorkTask(task);
    co_await task.completion();
    if (const std::exception_ptr failure = task.error()) std::rethrow_exception(failure);
}

asio::awaitable<std::string> Guests::forceCancelMacVMBaseWork() {
    // The slot is dealt with before the manager is looked up, so a stored task is cancelled even
    // when there is no manager.
    if (const std::optional<TaskHandle> task = table_.macVMBaseWorkTask()) task->cancel();
    // Emptied at once instead of waiting for the task to end. If build A is cancelled and B is
    // stored before A finishes, A finds a handle other than its own and leaves B's in place.
    table_.setMacVMBaseWorkTask(std::nullopt);
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return "The macOS VM service isn't wired in this build.";
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->forceCancelBaseWork();
}

asio::awaitable<void> Guests::deleteMacVMBaseImage(bool includingRestoreImages, bool force) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    // Checked before the slot is touched: without a manager the call raises and a stored task
    // keeps running, unlike in `forceCancelMacVMBaseWork`.
    if (!manager) raiseNotWired(macOSNotWired);
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Without `force` the stored task is left alone, and what a running build means for the delete
    // is up to the manager, which is given the flag too.
    if (force) {
        if (const std::optional<TaskHandle> task = table_.macVMBaseWorkTask()) task->cancel();
        table_.setMacVMBaseWorkTask(std::nullopt);
    }
    co_await manager->deleteBaseImage(includingRestoreImages, force);
}

asio::awaitable<void> Guests::deleteLinuxVMBaseImage(bool force) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) raiseNotWired(linuxNotWired);
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // One slot for both bases: a forced Linux delete also stops a macOS build.
    if (force) {
        if (const std::optional<TaskHandle> task = table_.macVMBaseWorkTask()) task->cancel();
        table_.setMacVMBaseWorkTask(std::nullopt);
    }
    co_await manager->deleteLinuxBaseImage(force);
}

asio::awaitable<std::string> Guests::pushIncludedAppsToRunningMacVMs() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The selection is read from the settings once, when the push starts, so a change made while
    // guests are being served applies to the next push. A null manager is passed on as it is and
    // answered with a sentence there.
    co_return co_await pushToRunningGuests(state_.macVMManager(),
                                           MacVMSettings::bundledAppPaths(state_.userDefaults()),
                                           &MacVMManager::installApps, appWords);
}

asio::awaitable<std::string> Guests::pushSelectedPackagesToRunningMacVMs() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The installer and the words have to be chosen together: both guest installers have the same
    // signature, so the compiler would accept `installPackages` with `appWords`.
    co_return co_await pushToRunningGuests(state_.macVMManager(),
                                           MacVMSettings::selectedPackageIDs(state_.userDefaults()),
                                           &MacVMManager::installPackages, packageWords);
}

asio::awaitable<std::string> Guests::addIncludedAppsToMacVMBase() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The installers for the base take no guest name, which is why they go through `addToBase`
    // with a pointer type of their own.
    co_return co_await addToBase(state_.macVMManager(), MacVMSettings::bundledAppPaths(state_.userDefaults()),
                                 &MacVMManager::installAppsIntoBase, appWords);
}

asio::awaitable<std::string> Guests::addSelectedPackagesToMacVMBase() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await addToBase(state_.macVMManager(),
                                 MacVMSettings::selectedPackageIDs(state_.userDefaults()),
                                 &MacVMManager::installPackagesIntoBase, packageWords);
}

// The store is not held here: after the first wait the body uses nothing but its own locals, and
// the engine is kept by its shared pointer.
asio::awaitable<void> Guests::reprovisionStaleMacVMBasesIfNeeded() {
    std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return;
    std::shared_ptr<MacVMEngine> engine = manager->engine();
    if (!engine) co_return;
    // What each check came to is the engine's to log; nothing here waits on it.
    co_await engine->reprovisionStaleBaseIfNeeded(MacVMBase::macOSGuest);
    // Starts after the macOS check has returned, so the two do not overlap.
    co_await engine->reprovisionStaleBaseIfNeeded(MacVMBase::linuxGuest);
}

} // namespace morvane
