/*
 * Exposes the store's virtual machine base image operations as a thin service with no state of its
 * own beyond a shared pointer to the store. Each coroutine looks up the store's guests object when
 * it runs, awaits the method of the same name there and hands back its result. Nothing is caught,
 * cached or checked on the way, so an exception reaches the awaiting caller as the guests object
 * threw it.
 */
#include "MorvaneCore/AppStore/AppStoreMacVMBaseService.h"

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"

namespace morvane {

namespace asio = boost::asio;

// The pointer must not be null, because every method dereferences it unchecked. Sharing ownership
// keeps the store alive as long as the service; the coroutines hold only `this`, so the service
// itself must outlive any call still being awaited.
AppStoreMacVMBaseService::AppStoreMacVMBaseService(std::shared_ptr<AppStore> store)
    : store_(std::move(store)) {}

asio::awaitable<std::optional<MacVMBaseProgress>> AppStoreMacVMBaseService::macVMBaseProgress() {
    co_return co_await store_->guests().macVMBaseProgress();
}

asio::awaitable<std::optional<GuestOS>> AppStoreMacVMBaseService::macVMBaseBuildGuest() {
    co_return co_await store_->guests().macVMBaseBuildGuest();
}

asio::awaitable<std::optional<std::string>> AppStoreMacVMBaseService::macVMBaseOSVersion() {
    co_return co_await store_->guests().macVMBaseOSVersion();
}

asio::awaitable<MacVMBaseStatus> AppStoreMacVMBaseService::macVMBaseStatus() {
    co_return co_await store_->guests().macVMBaseStatus();
}

// The Linux image reports through the same status type as the macOS one.
asio::awaitable<MacVMBaseStatus> AppStoreMacVMBaseService::linuxVMBaseStatus() {
    co_return co_await store_->guests().linuxVMBaseStatus();
}

asio::awaitable<std::vector<MacVMEntry>> AppStoreMacVMBaseService::runningMacVMs() {
    co_return co_await store_->guests().runningMacVMs();
}

asio::awaitable<void> AppStoreMacVMBaseService::setMacVMBaseObserver(bool visible) {
    co_await store_->guests().setMacVMBaseObserver(visible);
}

asio::awaitable<void>
AppStoreMacVMBaseService::buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath) {
    // The path lives in this coroutine's frame, so it can be moved on; an absent path is passed
    // along as absent.
    co_await store_->guests().buildMacVMBaseImage(std::move(localRestoreImagePath));
}

asio::awaitable<void> AppStoreMacVMBaseService::revalidateMacVMBaseMDMPolicy() {
    co_await store_->guests().revalidateMacVMBaseMDMPolicy();
}

asio::awaitable<void> AppStoreMacVMBaseService::deleteMacVMBaseImage(bool includingRestoreImages,
                                                                     bool force) {
    co_await store_->guests().deleteMacVMBaseImage(includingRestoreImages, force);
}

asio::awaitable<void> AppStoreMacVMBaseService::buildLinuxVMBaseImage() {
    co_await store_->guests().buildLinuxVMBaseImage();
}

asio::awaitable<void> AppStoreMacVMBaseService::deleteLinuxVMBaseImage(bool force) {
    co_await store_->guests().deleteLinuxVMBaseImage(force);
}

asio::awaitable<std::string> AppStoreMacVMBaseService::forceCancelMacVMBaseWork() {
    co_return co_await store_->guests().forceCancelMacVMBaseWork();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::addIncludedAppsToMacVMBase() {
    co_return co_await store_->guests().addIncludedAppsToMacVMBase();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::pushIncludedAppsToRunningMacVMs() {
    co_return co_await store_->guests().pushIncludedAppsToRunningMacVMs();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::addSelectedPackagesToMacVMBase() {
    co_return co_await store_->guests().addSelectedPackagesToMacVMBase();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::pushSelectedPackagesToRunningMacVMs() {
    co_return co_await store_->guests().pushSelectedPackagesToRunningMacVMs();
}

} // namespace morvane
