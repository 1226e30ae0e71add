#pragma once

// The work on the base images as the guest manager hands it on: their states, the progress of a
// build, and building, deleting, cancelling and installing into them. The base image builder
// implements it; the manager answers with its neutral defaults while none is given to it.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMBaseProgress.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

class MacVMBaseWork {
public:
    virtual ~MacVMBaseWork() = default;

    // The progress of the base build in flight; none when none reports any.
    virtual boost::asio::awaitable<std::optional<MacVMBaseProgress>> baseProgress() = 0;
    // The guest system whose base is being built now; none when no build runs.
    virtual boost::asio::awaitable<std::optional<GuestOS>> baseBuildGuest() = 0;
    virtual boost::asio::awaitable<void> setBaseObserverRequested(bool requested) = 0;
    virtual boost::asio::awaitable<MacVMBaseStatus> currentBaseStatus() = 0;
    virtual boost::asio::awaitable<MacVMBaseStatus> currentLinuxBaseStatus() = 0;
    // Each returns once the work has ended and raises its failure (a `MacVMError`).
    virtual boost::asio::awaitable<void> buildBaseImage(std::optional<std::string> localRestoreImagePath) = 0;
    virtual boost::asio::awaitable<void> buildLinuxBaseImage() = 0;
    virtual boost::asio::awaitable<void> deleteBaseImage(bool includingRestoreImages, bool force) = 0;
    virtual boost::asio::awaitable<void> deleteLinuxBaseImage(bool force) = 0;
    virtual boost::asio::awaitable<void> revalidateBaseMDMPolicy() = 0;
    // Never raises: one sentence saying what was released.
    virtual boost::asio::awaitable<std::string> forceCancelBaseWork() = 0;
    virtual boost::asio::awaitable<std::vector<std::string>>
    installAppsIntoBase(std::vector<std::string> appPaths) = 0;
    virtual boost::asio::awaitable<std::vector<std::string>>
    installPackagesIntoBase(std::vector<std::string> packageIDs) = 0;
    // Never raises: a failed re-provisioning comes back as `reprovisionFailed`.
    virtual boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) = 0;
};

} // namespace morvane
