#include "MorvaneCore/GuestBases/MacVMConsentPass.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/MDMEnrollment/MDMGuestChecks.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void consentMaintenance(MacVMBaseWorkContext& context, const char* activity, bool booting) {
    context.setBaseMaintenance(
        MacVMMaintenanceInfo{std::string(baseConsentSurfaceName), GuestOS::macOS, activity, booting});
}

struct ConsentMaintenanceGuard {
    MacVMBaseWorkContext& context;
    ~ConsentMaintenanceGuard() { context.setBaseMaintenance(std::nullopt); }
};

struct ConsentProbeFolder {
    fs::path path;
    ~ConsentProbeFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void consentWriteProbe(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fs::filesystem_error("cannot write the consent probe", file,
                                   std::error_code(errno, std::generic_category()));
    const std::string_view bytes = consentProbeContents;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int savedErrno = errno;
    ::close(fd);
    if (!whole)
        throw fs::filesystem_error("cannot write the consent probe", file,
                                   std::error_code(savedErrno ? savedErrno : EIO, std::generic_category()));
}

std::string consentDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

MacVMSpec::Mount consentProbeMount(const std::string& hostDirectory, const std::string& guestUser) {
    return MacVMSpec::Mount{hostDirectory, "morvane-consent", false, false,
                            "/Users/" + guestUser + "/morvane-readiness-probe"};
}

std::string shareTouchScript(const std::string& prologue, const std::string& guestPath) {
    return prologue + "\n/bin/ls " + mdmShellQuoted(guestPath) + " >/dev/null 2>&1 && echo GRANTED";
}

asio::awaitable<bool> shareTouchGranted(const MacVMMachine& machine, std::string hostPath,
                                        std::string guestUser, const MacVMConsentPassOptions& options,
                                        asio::any_io_executor executor) {
    const MacVMSpec::Mount mount = consentProbeMount(hostPath, guestUser);
    std::string prologue;
    if (options.hostPathRecreationScript) prologue = options.hostPathRecreationScript({mount}).value_or("");
    const std::string script = shareTouchScript(prologue, mount.guestPath.value_or(mount.host));
    auto opening =
        MacVMExecChannel::open(machine.channel, std::string(baseConsentSurfaceName), script, executor);
    const std::shared_ptr<MacVMExecChannel> channel = co_await std::move(opening);
    auto out = drainLines(channel->stdoutLines(), baseGuestOutputCapBytes);
    auto err = drainLines(channel->stderrLines(), baseGuestOutputCapBytes);
    // A listing blocked on the consent prompt hangs: it is killed at the limit.
    auto exit =
        channel->waitOrKill(static_cast<std::uint64_t>(std::max(options.shareTouchSeconds, 0.0) * 1e9));
    auto all = std::move(exit) && std::move(out) && std::move(err);
    auto [code, stdoutText, stderrText] = co_await std::move(all);
    co_return code.has_value() && *code == 0 && stdoutText.find("GRANTED") != std::string::npos;
}

asio::awaitable<void> networkVolumesConsentPass(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                MacVMConsentPassOptions options) {
    const std::shared_ptr<MacVMSurfaceHost> surface = context.surfaceHost();
    if (!surface)
        throw MacVMError(MacVMError::Kind::provisionFailed,
                         "the network-volumes consent pass needs the app's display surface (not available in "
                         "this headless context)");
    const std::string name(baseConsentSurfaceName);
    consentMaintenance(context, "Verifying VM file access\xE2\x80\xA6", true);
    ConsentMaintenanceGuard maintenance{context};

    const fs::path folder = (options.temporaryRoot ? *options.temporaryRoot : fs::temp_directory_path()) /
                            ("morvane-consent-" + makeUUIDString());
    fs::create_directories(folder);
    ConsentProbeFolder probe{folder};
    consentWriteProbe(folder / consentProbeFileName);

    SettingsStore& settings = context.settings();
    const std::string guestUser = MacVMSettings::sshUser(settings);
    MacVMMachineRequest request;
    request.name = name;
    request.os = GuestOS::macOS;
    request.cpus = static_cast<int>(MacVMSettings::vmCPUs(settings));
    request.memoryGiB = static_cast<int>(MacVMSettings::vmMemoryGiB(settings));
    request.mounts = {consentProbeMount(folder.string(), guestUser)};
    request.bundle = bundle;
    request.macAddress = randomLocalMACAddress();
    const MacVMMachine machine = context.makeMachine(request);

    std::exception_ptr failure;
    try {
        auto starting = machine.instance->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw MacVMError(MacVMError::Kind::provisionFailed,
                         "could not boot the base for its permission pass: " + consentDescription(failure));
    auto attaching = surface->attach(name, machine.surfaceObject);
    co_await std::move(attaching);

    MacVMConsentReadiness readiness;
    try {
        MacVMAgentHandshakeLimits limits;
        limits.readySeconds = options.agentReadySeconds;
        auto waiting = MacVMAgentClient::awaitReady(machine.channel, name, limits);
        const auto ready = co_await std::move(waiting);
        auto closing = ready->close();
        co_await std::move(closing);
        consentMaintenance(context, "Verifying VM file access\xE2\x80\xA6", false);
        auto touching = shareTouchGranted(machine, folder.string(), guestUser, options, context.executor());
        if (!co_await std::move(touching)) {
            logError(LogCategory::platform,
                     "network-volumes access NOT ready: production-shaped share touch still blocked");
            throw MacVMError(
                MacVMError::Kind::provisionFailed,
                "the MDM Network Volumes policy did not authorize the production-shaped mount; no "
                "interactive fallback exists");
        }
        logError(LogCategory::platform, "network-volumes access verified against a production-shaped mount");
        consentMaintenance(context, "Verifying the base\xE2\x80\xA6", false);
        if (!options.verifyBaseReadiness)
            throw MacVMError(MacVMError::Kind::unavailable, "the base readiness check is not available");
        auto checking = options.verifyBaseReadiness(machine, folder.string());
        readiness = co_await std::move(checking);
        if (!readiness.failures.empty()) {
            std::string joined;
            for (const auto& item : readiness.failures)
                joined += (joined.empty() ? "" : "; ") + item;
            logError(LogCategory::platform, "base readiness FAILED: " + joined);
            throw MacVMError(MacVMError::Kind::provisionFailed,
                             "the base failed its readiness check, so it was not marked usable: " + joined +
                                 ". Clones of it would break the same way; fix the cause and rebuild.");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto detaching = surface->detach(name);
        co_await std::move(detaching);
        auto stopping = machine.instance->stop();
        co_await std::move(stopping);
        std::rethrow_exception(failure);
    }
    logError(LogCategory::platform, "base readiness PASSED (" + readiness.summary + ")");
    auto detaching = surface->detach(name);
    co_await std::move(detaching);
    auto stopping = options.shutdownBaseGuest ? options.shutdownBaseGuest(machine) : machine.instance->stop();
    co_await std::move(stopping);
}

} // namespace morvane
