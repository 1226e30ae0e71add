/*
 * Supplies the progress labels shown during a base build, and a service that stands in where no
 * virtual machine support is connected. Its queries answer with empty results, so a caller can
 * show an idle state without special handling. Builds, deletions and the policy check throw an
 * error of kind unavailable, while cancelling and the app and package calls return a sentence in
 * place of doing work.
 */
#include "MorvaneCore/Guests/MacVMBaseService.h"

#include "MorvaneCore/Guests/MacVMError.h"

namespace morvane {

namespace {

// Marked as never returning. The coroutines below still need the co_return that follows the call:
// without it they would be plain functions.
[[noreturn]] void throwNotWired(std::string_view reason) {
    throw MacVMError(MacVMError::Kind::unavailable, std::string(reason));
}

} // namespace

// The same phases serve both guest systems, and only some wordings differ: installing reads
// "Installing macOS into the base VM" for one and "Assembling the root filesystem" for the other.
std::string_view MacVMBaseProgress::label(Phase phase, GuestOS os) {
    const bool mac = os == GuestOS::macOS;
    switch (phase) {
    case Phase::downloadingRestoreImage:
        return mac ? "Downloading macOS restore image" : "Downloading the Tavix kernel + root filesystem";
    case Phase::installing:
        return mac ? "Installing macOS into the base VM" : "Assembling the root filesystem";
    case Phase::firstBootSetup:
        return "Setting up the guest account (first boot, unattended)";
    case Phase::provisioning:
        return mac ? "Installing the dev toolchain (Xcode, simulators, node, python)"
                   : "Installing the Tavix desktop + toolchain";
    case Phase::installingAgent:
        return "Installing the in-guest agent + computer-use permissions";
    case Phase::finalizing:
        return "Finalizing the base image";
    case Phase::ready:
        return mac ? "Base macOS image ready" : "Base Tavix image ready";
    }
    // Reached only by a value outside the listed phases; the switch has no default.
    return {};
}

MacVMBaseService::~MacVMBaseService() = default;

boost::asio::awaitable<std::optional<MacVMBaseProgress>> UnavailableMacVMBaseService::macVMBaseProgress() {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<GuestOS>> UnavailableMacVMBaseService::macVMBaseBuildGuest() {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> UnavailableMacVMBaseService::macVMBaseOSVersion() {
    co_return std::nullopt;
}

boost::asio::awaitable<MacVMBaseStatus> UnavailableMacVMBaseService::macVMBaseStatus() {
    co_return MacVMBaseStatus{};
}

boost::asio::awaitable<MacVMBaseStatus> UnavailableMacVMBaseService::linuxVMBaseStatus() {
    co_return MacVMBaseStatus{};
}

boost::asio::awaitable<std::vector<MacVMEntry>> UnavailableMacVMBaseService::runningMacVMs() {
    co_return std::vector<MacVMEntry>{};
}

// Accepts the call and ignores it, since this service has no progress to observe.
boost::asio::awaitable<void> UnavailableMacVMBaseService::setMacVMBaseObserver(bool) {
    co_return;
}

// The error is thrown when the result is awaited; creating the coroutine and dropping it reports
// nothing.
boost::asio::awaitable<void> UnavailableMacVMBaseService::buildMacVMBaseImage(std::optional<std::string>) {
    throwNotWired(macOSNotWired);
    co_return;
}

boost::asio::awaitable<void> UnavailableMacVMBaseService::revalidateMacVMBaseMDMPolicy() {
    throwNotWired(macOSNotWired);
    co_return;
}

boost::asio::awaitable<void> UnavailableMacVMBaseService::deleteMacVMBaseImage(bool, bool) {
    throwNotWired(macOSNotWired);
    co_return;
}

boost::asio::awaitable<void> UnavailableMacVMBaseService::buildLinuxVMBaseImage() {
    throwNotWired(linuxNotWired);
    co_return;
}

boost::asio::awaitable<void> UnavailableMacVMBaseService::deleteLinuxVMBaseImage(bool) {
    throwNotWired(linuxNotWired);
    co_return;
}

// Returns its explanation as an ordinary result, so callers must not take a normal return as proof
// that something was cancelled.
boost::asio::awaitable<std::string> UnavailableMacVMBaseService::forceCancelMacVMBaseWork() {
    co_return std::string(cancelNotWired);
}

boost::asio::awaitable<std::string> UnavailableMacVMBaseService::addIncludedAppsToMacVMBase() {
    co_return std::string(installNotAvailable);
}

boost::asio::awaitable<std::string> UnavailableMacVMBaseService::pushIncludedAppsToRunningMacVMs() {
    co_return std::string(installNotAvailable);
}

boost::asio::awaitable<std::string> UnavailableMacVMBaseService::addSelectedPackagesToMacVMBase() {
    co_return std::string(installNotAvailable);
}

boost::asio::awaitable<std::string> UnavailableMacVMBaseService::pushSelectedPackagesToRunningMacVMs() {
    co_return std::string(installNotAvailable);
}

} // namespace morvane
