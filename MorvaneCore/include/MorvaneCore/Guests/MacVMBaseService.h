#pragma once

// The guest base images as the settings window sees them: their state, the progress of a build,
// the guests running now, and the work on a base (build, re-enrol, cancel, delete, install apps
// and packages). The guest runtime that will serve this does not exist on this platform yet;
// until it does the application hands the window `UnavailableMacVMBaseService`, which answers
// as the store does without a guest manager: nothing is built, nothing runs, and every action
// fails or answers with the sentence that says the service isn't wired in this build.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMBaseProgress.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

class MacVMBaseService {
public:
    virtual ~MacVMBaseService();

    // The progress of the base build in flight (macOS or Linux); none when none reports any.
    virtual boost::asio::awaitable<std::optional<MacVMBaseProgress>> macVMBaseProgress() = 0;
    // Which guest system's base is being built now; none when no build runs.
    virtual boost::asio::awaitable<std::optional<GuestOS>> macVMBaseBuildGuest() = 0;
    virtual boost::asio::awaitable<std::optional<std::string>> macVMBaseOSVersion() = 0;
    virtual boost::asio::awaitable<MacVMBaseStatus> macVMBaseStatus() = 0;
    virtual boost::asio::awaitable<MacVMBaseStatus> linuxVMBaseStatus() = 0;
    // The live and disk-suspended guests.
    virtual boost::asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() = 0;
    // Whether the user wants to see the screen of the guest that provisions the macOS base.
    virtual boost::asio::awaitable<void> setMacVMBaseObserver(bool visible) = 0;

    // Each returns when the work has ended and raises its failure (a `MacVMError`).
    virtual boost::asio::awaitable<void>
    buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath) = 0;
    virtual boost::asio::awaitable<void> revalidateMacVMBaseMDMPolicy() = 0;
    virtual boost::asio::awaitable<void> deleteMacVMBaseImage(bool includingRestoreImages, bool force) = 0;
    virtual boost::asio::awaitable<void> buildLinuxVMBaseImage() = 0;
    virtual boost::asio::awaitable<void> deleteLinuxVMBaseImage(bool force) = 0;

    // These never raise: each answers with one line for the user.
    virtual boost::asio::awaitable<std::string> forceCancelMacVMBaseWork() = 0;
    virtual boost::asio::awaitable<std::string> addIncludedAppsToMacVMBase() = 0;
    virtual boost::asio::awaitable<std::string> pushIncludedAppsToRunningMacVMs() = 0;
    virtual boost::asio::awaitable<std::string> addSelectedPackagesToMacVMBase() = 0;
    virtual boost::asio::awaitable<std::string> pushSelectedPackagesToRunningMacVMs() = 0;
};

// No guest runtime: empty states, no guests, and the service's absence in every answer.
class UnavailableMacVMBaseService final : public MacVMBaseService {
public:
    static constexpr std::string_view macOSNotWired = "the macOS VM service isn't wired in this build";
    static constexpr std::string_view linuxNotWired = "the Linux VM service isn't wired in this build";
    static constexpr std::string_view cancelNotWired = "The macOS VM service isn't wired in this build.";
    static constexpr std::string_view installNotAvailable =
        "The macOS VM service isn't available in this build.";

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
};

} // namespace morvane
