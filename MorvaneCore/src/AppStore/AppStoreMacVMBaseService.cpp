#include "MorvaneCore/AppStore/AppStoreMacVMBaseService.h"

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

namespace asio = boost::asio;

AppStoreMacVMBaseService::AppStoreMacVMBaseService(std::shared_ptr<AppStore> store)
    : store_(std::move(store)) {}

asio::awaitable<std::optional<MacVMBaseProgress>> AppStoreMacVMBaseService::macVMBaseProgress() {
    co_return co_await store_->macVMBaseProgress();
}

asio::awaitable<std::optional<GuestOS>> AppStoreMacVMBaseService::macVMBaseBuildGuest() {
    co_return co_await store_->macVMBaseBuildGuest();
}

asio::awaitable<std::optional<std::string>> AppStoreMacVMBaseService::macVMBaseOSVersion() {
    co_return co_await store_->macVMBaseOSVersion();
}

asio::awaitable<MacVMBaseStatus> AppStoreMacVMBaseService::macVMBaseStatus() {
    co_return co_await store_->macVMBaseStatus();
}

asio::awaitable<MacVMBaseStatus> AppStoreMacVMBaseService::linuxVMBaseStatus() {
    co_return co_await store_->linuxVMBaseStatus();
}

asio::awaitable<std::vector<MacVMEntry>> AppStoreMacVMBaseService::runningMacVMs() {
    co_return co_await store_->runningMacVMs();
}

asio::awaitable<void> AppStoreMacVMBaseService::setMacVMBaseObserver(bool visible) {
    co_await store_->setMacVMBaseObserver(visible);
}

asio::awaitable<void>
AppStoreMacVMBaseService::buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath) {
    co_await store_->buildMacVMBaseImage(std::move(localRestoreImagePath));
}

asio::awaitable<void> AppStoreMacVMBaseService::revalidateMacVMBaseMDMPolicy() {
    co_await store_->revalidateMacVMBaseMDMPolicy();
}

asio::awaitable<void> AppStoreMacVMBaseService::deleteMacVMBaseImage(bool includingRestoreImages,
                                                                     bool force) {
    co_await store_->deleteMacVMBaseImage(includingRestoreImages, force);
}

asio::awaitable<void> AppStoreMacVMBaseService::buildLinuxVMBaseImage() {
    co_await store_->buildLinuxVMBaseImage();
}

asio::awaitable<void> AppStoreMacVMBaseService::deleteLinuxVMBaseImage(bool force) {
    co_await store_->deleteLinuxVMBaseImage(force);
}

asio::awaitable<std::string> AppStoreMacVMBaseService::forceCancelMacVMBaseWork() {
    co_return co_await store_->forceCancelMacVMBaseWork();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::addIncludedAppsToMacVMBase() {
    co_return co_await store_->addIncludedAppsToMacVMBase();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::pushIncludedAppsToRunningMacVMs() {
    co_return co_await store_->pushIncludedAppsToRunningMacVMs();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::addSelectedPackagesToMacVMBase() {
    co_return co_await store_->addSelectedPackagesToMacVMBase();
}

asio::awaitable<std::string> AppStoreMacVMBaseService::pushSelectedPackagesToRunningMacVMs() {
    co_return co_await store_->pushSelectedPackagesToRunningMacVMs();
}

} // namespace morvane
