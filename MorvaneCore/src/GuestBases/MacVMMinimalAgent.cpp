#include "MorvaneCore/GuestBases/MacVMMinimalAgent.h"

#include <utility>

#include "MacVMProvisionShare.h"
#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapLaunch.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"
#include "MorvaneCore/GuestBases/MacVMGuestArtifacts.h"
#include "MorvaneCore/GuestBases/MacVMMacConfiguration.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/MDMEnrollment/MDMBaseEnrollment.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneProtocol/Date.h"

namespace morvane::MacVMMinimalAgent {

namespace fs = std::filesystem;
namespace scripts = MacVMBootstrapScripts;

namespace {

constexpr std::string_view activity = "Installing minimal exec agent…";
constexpr fs::perms ownerReadWrite = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms script = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms readable = ownerReadWrite | fs::perms::group_read | fs::perms::others_read;

[[noreturn]] void fail(std::string text) {
    throw MacVMError(MacVMError::Kind::provisionFailed, std::move(text));
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

std::string_view minimalAgentCACertName() {
    return MDMServerController::Artifact::caCert;
}

std::string builtInLaunchAgentPlist() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>xyz.ferrowind.morvane.vmagent</string>
    <key>ProgramArguments</key>
    <array>
        <string>/Applications/MorvaneVMAgent.app/Contents/MacOS/MorvaneVMAgent</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>LimitLoadToSessionType</key>
    <string>Aqua</string>
    <key>AssociatedBundleIdentifiers</key>
    <string>xyz.ferrowind.morvane.vmagent</string>
    <key>StandardOutPath</key>
    <string>/tmp/morvane-vmagent.log</string>
    <key>StandardErrorPath</key>
    <string>/tmp/morvane-vmagent.log</string>
</dict>
</plist>
)";
}

boost::asio::awaitable<ProvisionResult> installMinimalAgent(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                            bool declarativeFirstBoot,
                                                            MacVMProvisionOptions options) {
    const std::shared_ptr<MacVMSurfaceHost> surface = context.surfaceHost();
    if (!surface) fail("minimal agent installation needs the app's display surface");
    const auto agentApp = MacVMGuestArtifacts::resolveVMAgentApp(context, options.searchDevelopmentTree);
    if (!agentApp) fail("the signed MorvaneVMAgent.app could not be located");
    const auto agentShell = MacVMGuestArtifacts::resolveTolmBinary(context, options.searchDevelopmentTree);
    if (!agentShell) fail("no darwin tolm binary is available for the minimal exec-agent pass");
    const std::string user = MacVMSettings::sshUser(context.settings());
    const std::string password = MacVMAgentAccount::resolveAgentPassword(context);

    const fs::path share = MacVMProvisionShare::make("morvane-minimal-agent-", options.temporaryRoot);
    MacVMProvisionShare::Cleanup cleanup(context, share, true);

    MacVMProvisionShare::writeAtomically(share / scripts::passwordFileName, password, ownerReadWrite);
    MacVMProvisionShare::copyInto(*agentApp, share / scripts::agentAppName);
    MacVMProvisionShare::copyInto(*agentShell, share / scripts::agentShellName);
    if (const auto plist = MacVMGuestArtifacts::resolveVMAgentPlist(*agentApp))
        MacVMProvisionShare::copyInto(*plist, share / scripts::launchAgentPlistName);
    else
        MacVMProvisionShare::writeAtomically(share / scripts::launchAgentPlistName, builtInLaunchAgentPlist(),
                                             readable);
    MacVMProvisionShare::writeAtomically(share / scripts::bootstrapScriptName,
                                         scripts::minimalAgentBootstrapScript(user), script);

    const MDMServerController controller = loadOrCreateMDMController(bundle);
    MacVMProvisionShare::writeAtomically(share / std::string(minimalAgentCACertName()),
                                         bytesText(controller.caCertificateDER()), readable);
    MacVMProvisionShare::writeAtomically(share / scripts::trustSettingsFileName,
                                         bytesText(controller.adminTrustSettingsPlist(Date::now())),
                                         readable);

    MacVMSpec::Mount mount{share.string(), std::string(scripts::shareName), false, false, std::nullopt};
    const MacVMMachine machine = context.makeMachine(makeMacMachineRequest(
        std::string(baseMinimalAgentSurfaceName), bundle,
        static_cast<int>(MacVMSettings::vmCPUs(context.settings())),
        static_cast<int>(MacVMSettings::vmMemoryGiB(context.settings())), randomLocalMACAddress(), {mount}));
    context.setBaseMaintenance(MacVMMaintenanceInfo{std::string(baseMinimalAgentSurfaceName), GuestOS::macOS,
                                                    std::string(activity), true});

    // A declarative first boot creates the account through the platform's guest provisioning
    // options ("Morvane Agent", `user`, `password`, automatic login on, remote login off), which
    // only the macOS virtualisation framework offers; guests here start plainly and the
    // account must exist in the image already.
    auto starting = machine.instance->start();
    co_await std::move(starting);

    MacVMBootstrapLaunch::MacVMBootstrapWait wait;
    wait.surfaceName = std::string(baseMinimalAgentSurfaceName);
    wait.virtualMachine = machine.surfaceObject;
    wait.shareDirectory = share;
    wait.deadline = options.minimalPassDeadline;
    wait.firstTypingAfter =
        declarativeFirstBoot ? options.firstTypingAfterDeclarativeBoot : options.firstTypingAfter;
    wait.retypingEvery = options.retypingEvery;
    wait.pollInterval = options.pollInterval;
    wait.typingPauseScale = options.typingPauseScale;
    wait.phase = declarativeFirstBoot ? MacVMBaseProgress::Phase::firstBootSetup
                                      : MacVMBaseProgress::Phase::installingAgent;
    wait.activity = std::string(activity);
    auto waiting = MacVMBootstrapLaunch::awaitBootstrapStatus(context, std::move(wait));
    const std::optional<ProvisionStatusFlags> status = co_await std::move(waiting);

    const fs::path statusFile = share / scripts::statusFileName;
    const fs::path logFile = share / scripts::logFileName;
    if (!status) {
        const auto kept =
            MacVMAgentAccount::preserveProvisioningDiagnostics(bundle, "minimal-agent", statusFile, logFile);
        // A guest that never ran the script will not power itself off.
        auto stopping = machine.instance->stop();
        co_await std::move(stopping);
        throw MacVMError(MacVMError::Kind::agentUnavailable,
                         "the minimal agent bootstrap never wrote its STATUS readback" +
                             MacVMProvisionShare::diagnosticsSuffix(kept));
    }
    auto poweringOff =
        MacVMAgentAccount::awaitStopped(machine.instance, options.powerOffWait, options.powerOffPoll);
    co_await std::move(poweringOff);

    const auto kept =
        MacVMAgentAccount::preserveProvisioningDiagnostics(bundle, "minimal-agent", statusFile, logFile);
    if (status->code != 0 || !status->app || !status->launchAgent)
        fail(MacVMProvisionShare::failureText("minimal exec-agent bootstrap failed", *status,
                                              MacVMProvisionStatus::provisionLogTail(logFile, 20, 4000),
                                              kept));
    if (!status->ca)
        logInfo(LogCategory::platform,
                "minimal-agent boot: the CA is not in the guest's system trust store "
                "(expected on macOS 27) — enrollment relies on the profile's certificate "
                "pinning instead");
    ProvisionResult result;
    result.provisioned = true;
    result.agentInstalled = true;
    result.sipDisabled = status->sip;
    co_return result;
}

} // namespace morvane::MacVMMinimalAgent
