/*
 * Answers guest-management calls without running guests itself. Queries return empty results, and
 * state changes do nothing or return false, while running a guest or changing the base image
 * throws a MacVMError of kind unavailable. installApps and installPackages differ in that they
 * first ask the engine whether the named guest is live, which decides the error the caller gets.
 * The guest names are the one real computation here, built from a kind and a session.
 */
#include "MorvaneCore/Guests/MacVMManager.h"

#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

// The name depends only on the kind and the first eight characters of the session's raw value, in
// lower case. A raw value starting with "A1B2C3D4" and the kind "mac-" give
// "morvane-mac-a1b2c3d4-canary". Sessions that share those eight characters get the same name, and
// kind must bring its own trailing dash.
std::string guestName(std::string_view kind, const SessionID& session) {
    const std::string shortForm = text::lowercased(text::prefixCharacters(session.rawValue(), 8));
    std::string name = "morvane-";
    name += kind;
    name += shortForm;
    name += "-canary";
    return name;
}

// Being noreturn, this lets callers place a co_return after it that only serves to make them
// coroutines.
[[noreturn]] void raiseUnavailable() {
    throw MacVMError(MacVMError::Kind::unavailable, "no guest runtime is built on this platform");
}

[[noreturn]] void raiseNoBaseBuilder() {
    throw MacVMError(MacVMError::Kind::unavailable, "the base image builder isn't wired in this build");
}

} // namespace

MacVMManager::~MacVMManager() = default;

// Nothing is thrown at the call itself. The coroutine starts when awaited, so the exception
// reaches the caller at its co_await, and a try block must enclose that.
boost::asio::awaitable<MacVMGuest> MacVMManager::ensureRunning(MacVMSpec) {
    raiseUnavailable();
    co_return MacVMGuest{};
}

boost::asio::awaitable<void> MacVMManager::finishBookkeeping(std::string) {
    co_return;
}

boost::asio::awaitable<void> MacVMManager::finished(std::string) {
    co_return;
}

// An empty optional means there is no failure to report, so a caller does not mistake this for a
// failed restore with an empty message.
boost::asio::awaitable<std::optional<std::string>> MacVMManager::takeRestoreFailure(std::string) {
    co_return std::nullopt;
}

boost::asio::awaitable<MacVMRunResult> MacVMManager::run(std::string, std::string, std::optional<std::string>,
                                                         std::map<std::string, std::string>,
                                                         std::optional<std::uint64_t>, bool) {
    raiseUnavailable();
    co_return MacVMRunResult{};
}

boost::asio::awaitable<MacVMComputerResult> MacVMManager::performComputerAction(std::string,
                                                                                MacVMComputerAction) {
    raiseUnavailable();
    co_return MacVMComputerResult{};
}

// Agrees with vmChanges, whose stream also reports an empty list, so polling and subscribing give
// the same picture.
boost::asio::awaitable<std::vector<MacVMEntry>> MacVMManager::runningVMs() {
    co_return std::vector<MacVMEntry>{};
}

boost::asio::awaitable<std::optional<MacVMMaintenanceInfo>> MacVMManager::baseMaintenanceVM() {
    co_return std::nullopt;
}

// The empty optional keeps "no reading" apart from a reading of zero, which would look like an
// idle guest.
boost::asio::awaitable<std::optional<MacVMResourceSample>> MacVMManager::sampleResourceUsage(std::string) {
    co_return std::nullopt;
}

boost::asio::awaitable<void> MacVMManager::markComputerActivity(std::string) {
    co_return;
}

// The name is not looked up, so an unknown guest and a known one both give false, not an error.
boost::asio::awaitable<bool> MacVMManager::suspend(std::string) {
    co_return false;
}

boost::asio::awaitable<bool> MacVMManager::resume(std::string) {
    co_return false;
}

// Completes normally without restarting anything, so a finished await is no proof that a guest was
// restarted.
boost::asio::awaitable<void> MacVMManager::restart(std::string) {
    co_return;
}

boost::asio::awaitable<bool> MacVMManager::remove(std::string) {
    co_return false;
}

boost::asio::awaitable<void> MacVMManager::holdForBackgroundWait(SessionID) {
    co_return;
}

boost::asio::awaitable<void> MacVMManager::releaseBackgroundWait(SessionID) {
    co_return;
}

namespace {

// A stream that gives one empty registry and ends.
class EmptyRegistryStream final : public EventStream<std::vector<MacVMEntry>> {
public:
    boost::asio::awaitable<std::optional<std::vector<MacVMEntry>>> next() override {
        // An engaged optional holding an empty vector is a real update, while nullopt marks the
        // end. The first call therefore delivers "no guests", and the second and later calls
        // report the end.
        if (given_) co_return std::nullopt;
        given_ = true;
        co_return std::vector<MacVMEntry>{};
    }

private:
    bool given_ = false;
};

} // namespace

// The stream remembers whether it has delivered its item, so each subscriber needs a new object; a
// shared one would leave the second subscriber with an immediate end.
std::unique_ptr<EventStream<std::vector<MacVMEntry>>> MacVMManager::emptyRegistryStream() {
    return std::make_unique<EmptyRegistryStream>();
}

boost::asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> MacVMManager::vmChanges() {
    co_return emptyRegistryStream();
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
MacVMManager::captureScreenData(std::string) {
    co_return std::nullopt;
}

boost::asio::awaitable<bool> MacVMManager::isWaiting(std::string) {
    co_return false;
}

boost::asio::awaitable<bool> MacVMManager::isWorkingInBackground(std::string) {
    co_return false;
}

boost::asio::awaitable<std::vector<MacVMLogLine>> MacVMManager::backgroundLog(std::string) {
    co_return std::vector<MacVMLogLine>{};
}

boost::asio::awaitable<void> MacVMManager::setSurfaceHost(std::shared_ptr<MacVMSurfaceHost>) {
    co_return;
}

boost::asio::awaitable<void> MacVMManager::presentOperatorAssist(std::string, bool) {
    co_return;
}

boost::asio::awaitable<std::optional<MacVMBaseProgress>> MacVMManager::baseProgress() {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<GuestOS>> MacVMManager::baseBuildGuest() {
    co_return std::nullopt;
}

boost::asio::awaitable<void> MacVMManager::setBaseObserverRequested(bool) {
    co_return;
}

boost::asio::awaitable<MacVMBaseStatus> MacVMManager::currentBaseStatus() {
    co_return MacVMBaseStatus{};
}

boost::asio::awaitable<MacVMBaseStatus> MacVMManager::currentLinuxBaseStatus() {
    // Starts from the default status and changes only the system, so the answer is marked as Linux
    // while the remaining fields match those of currentBaseStatus.
    MacVMBaseStatus status;
    status.os = GuestOS::linux;
    co_return status;
}

boost::asio::awaitable<void> MacVMManager::buildBaseImage(std::optional<std::string>) {
    raiseNoBaseBuilder();
    co_return;
}

boost::asio::awaitable<void> MacVMManager::buildLinuxBaseImage() {
    raiseNoBaseBuilder();
    co_return;
}

boost::asio::awaitable<void> MacVMManager::deleteBaseImage(bool, bool) {
    raiseNoBaseBuilder();
    co_return;
}

boost::asio::awaitable<void> MacVMManager::deleteLinuxBaseImage(bool) {
    raiseNoBaseBuilder();
    co_return;
}

// Throws like the build and delete calls even though it returns no value, so a caller that runs it
// routinely must be ready for the unavailable error.
boost::asio::awaitable<void> MacVMManager::revalidateBaseMDMPolicy() {
    raiseNoBaseBuilder();
    co_return;
}

// Returns a sentence instead of throwing, so a cancel request completes normally even though
// starting a build would fail.
boost::asio::awaitable<std::string> MacVMManager::forceCancelBaseWork() {
    co_return "No base image work is running.";
}

boost::asio::awaitable<std::vector<std::string>> MacVMManager::installAppsIntoBase(std::vector<std::string>) {
    raiseNoBaseBuilder();
    co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::vector<std::string>>
MacVMManager::installPackagesIntoBase(std::vector<std::string>) {
    raiseNoBaseBuilder();
    co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::vector<std::string>> MacVMManager::installApps(std::string name,
                                                                           std::vector<std::string>) {
    // The local shared pointer keeps the engine alive across the suspension in isLive. The name is
    // taken by value for the same reason, as it must outlast the caller's argument.
    const std::shared_ptr<MacVMEngine> runtime = engine();
    // A missing engine short-circuits the test, so isLive is never called through null. Without an
    // engine or a live guest the error is notRunning and carries the name; with a live guest,
    // control goes on to the unavailable error below.
    if (!runtime || !co_await runtime->isLive(name)) throw MacVMError(MacVMError::Kind::notRunning, name);
    raiseNoBaseBuilder();
    co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::vector<std::string>> MacVMManager::installPackages(std::string name,
                                                                               std::vector<std::string>) {
    const std::shared_ptr<MacVMEngine> runtime = engine();
    // Keeps the same order as installApps, so a guest that is not live is reported before the lack
    // of a builder.
    if (!runtime || !co_await runtime->isLive(name)) throw MacVMError(MacVMError::Kind::notRunning, name);
    raiseNoBaseBuilder();
    co_return std::vector<std::string>{};
}

std::string MacVMManager::vmName(const SessionID& session) {
    return guestName("mac-", session);
}

// Differs from vmName only in the kind, so one session can have a guest of each sort without their
// names colliding.
std::string MacVMManager::linuxVMName(const SessionID& session) {
    return guestName("lin-", session);
}

} // namespace morvane
