/*
 * Adapts the store to the `MacVMBaseService` interface, so a caller can drive base-image work
 * without depending on `AppStore`. Each operation hands back a Boost.Asio awaitable, which has to
 * be awaited or spawned for its coroutine to run. The shared store pointer is the only state kept
 * here, so two instances over one store act on the same guests.
 */
#pragma once

// The settings window's face of the base images when the store has a guest manager: every call
// is the guests' operation of the same name. Main thread, as the store's operations are.

#include <memory>

#include "MorvaneCore/Guests/MacVMBaseService.h"

namespace morvane {

// A forward declaration is enough for a `shared_ptr` member; code that calls into the store needs
// the full `AppStore.h`.
class AppStore;

class AppStoreMacVMBaseService final : public MacVMBaseService {
public:
    explicit AppStoreMacVMBaseService(std::shared_ptr<AppStore> store);

    boost::asio::awaitable<std::optional<MacVMBaseProgress>> macVMBaseProgress() override;
    boost::asio::awaitable<std::optional<GuestOS>> macVMBaseBuildGuest() override;
    boost::asio::awaitable<std::optional<std::string>> macVMBaseOSVersion() override;
    boost::asio::awaitable<MacVMBaseStatus> macVMBaseStatus() override;
    boost::asio::awaitable<MacVMBaseStatus> linuxVMBaseStatus() override;
    boost::asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() override;
    boost::asio::awaitable<void> setMacVMBaseObserver(bool visible) override;
    boost::asio::awaitable<void>
    buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath) override;
    boost::asio::awaitable<void> revalidateMacVMBaseMDMPolicy() override;
    boost::asio::awaitable<void> deleteMacVMBaseImage(bool includingRestoreImages, bool force) override;
    boost::asio::awaitable<void> buildLinuxVMBaseImage() override;
    boost::asio::awaitable<void> deleteLinuxVMBaseImage(bool force) override;
    boost::asio::awaitable<std::string> forceCancelMacVMBaseWork() override;
    boost::asio::awaitable<std::string> addIncludedAppsToMacVMBase() override;
    boost::asio::awaitable<std::string> pushIncludedAppsToRunningMacVMs() override;
    boost::asio::awaitable<std::string> addSelectedPackagesToMacVMBase() override;
    boost::asio::awaitable<std::string> pushSelectedPackagesToRunningMacVMs() override;

private:
    // A strong reference, unlike the weak one in `AppStoreSyncBridge`: the store lives at least as
    // long as this service. Were the store to own the service in turn, the cycle would keep both
    // alive.
    std::shared_ptr<AppStore> store_;
};

} // namespace morvane
