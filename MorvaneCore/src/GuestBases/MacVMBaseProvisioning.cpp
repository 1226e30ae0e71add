/*
 * Turns an installed macOS base into a finished one and stamps it with the provisioning recipe.
 * provisionAndFinalize runs four passes in order: minimal agent, MDM policy, full provisioning and
 * network-volume probe. It writes the status to the bundle as it goes and adds the stamp last.
 * provisionBase is the default full pass: it fills a shared folder with scripts, agent, shell,
 * apps and packages, boots the guest on it and judges the status the guest leaves there. A failure
 * in one pass skips the rest and ends in a single throw.
 */
#include "MorvaneCore/GuestBases/MacVMBaseProvisioning.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "MacVMProvisionShare.h"
#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/GuestBases/MacVMBaseLists.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapLaunch.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"
#include "MorvaneCore/GuestBases/MacVMGuestArtifacts.h"
#include "MorvaneCore/GuestBases/MacVMMacConfiguration.h"
#include "MorvaneCore/GuestBases/MacVMMinimalAgent.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MacVMBaseProvisioning {

namespace fs = std::filesystem;
namespace scripts = MacVMBootstrapScripts;
using Phase = MacVMBaseProgress::Phase;

namespace {

// Used for the password file, which no other account on the host should be able to read.
constexpr fs::perms ownerReadWrite = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms readable = ownerReadWrite | fs::perms::group_read | fs::perms::others_read;

// Being noreturn, it lets the code after a failed check use the optional or pointer it has just
// tested.
[[noreturn]] void fail(std::string text) {
    throw MacVMError(MacVMError::Kind::provisionFailed, std::move(text));
}

MacVMBaseProgress phaseOnly(Phase phase) {
    return MacVMBaseProgress{phase, std::nullopt, std::nullopt};
}

// The installable catalogue ids among the user's selection and the carried ones, in that order.
std::vector<std::string> stagedPackageIDs(const SettingsStore& settings,
                                          const std::vector<std::string>& carried) {
    std::vector<std::string> out;
    for (const std::string& id : orderedUnion(MacVMSettings::selectedPackageIDs(settings), carried)) {
        // Ids that the catalogue does not know, or that cannot be installed, are left out
        // silently.
        const auto package = MacVMPackage::named(id);
        if (package && package->isInstallable()) out.push_back(id);
    }
    return out;
}

// What is ignored when an application cannot be staged: the guest provisions without it, and
// the base still lists it so that the next base carries it again.
void stageApplications(const fs::path& share, const std::vector<std::string>& apps) {
    if (apps.empty()) return;
    const fs::path folder = share / scripts::userAppsDirectoryName;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        logError(LogCategory::platform,
                 "Could not make the folder of the applications to provision: " + error.message());
        return;
    }
    for (const std::string& app : apps) {
        try {
            // Each copy lands under its leaf name, so the list must hold no two equal leaves; the
            // caller removes them with dedupedByLeaf. The handler sits inside the loop so that one
            // failed copy does not keep the others out.
            MacVMProvisionShare::copyInto(app, folder / fs::path(app).filename());
        } catch (...) {
            logDroppedError(LogCategory::platform, "staging an application for the base");
        }
    }
}

} // namespace

// Returns what the pass achieved and writes no status itself; provisionAndFinalize stores the
// result. The order is to stage the share, boot, wait for the status, wait for power-off, then
// judge.
boost::asio::awaitable<ProvisionResult> provisionBase(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                      std::vector<std::string> carryAppPaths,
                                                      std::vector<std::string> carryPackageIDs,
                                                      MacVMProvisionOptions options) {
    const std::string user = MacVMSettings::sshUser(context.settings());
    const std::string password = MacVMAgentAccount::resolveAgentPassword(context);
    // The script and the display surface are checked before the share is made, so these two
    // refusals leave no folder behind.
    const auto provisioner =
        MacVMGuestArtifacts::resolveProvisionScript(context, options.searchDevelopmentTree);
    if (!provisioner) fail("the bundled provision-macos-guest.sh could not be located");
    const std::shared_ptr<MacVMSurfaceHost> surface = context.surfaceHost();
    if (!surface)
        fail("base provisioning drives the guest through the host-side display surface, which isn't "
             "available in "
             "this context (headless/spike). Build the base from the app.");

    const fs::path share = MacVMProvisionShare::make("morvane-provision-", options.temporaryRoot);
    // Built before the password is written into the share, so that its destructor runs on each
    // later exit, throws included.
    MacVMProvisionShare::Cleanup cleanup(context, share, true);

    MacVMProvisionShare::copyInto(*provisioner, share / scripts::provisionScriptName);
    MacVMProvisionShare::writeAtomically(share / scripts::passwordFileName, password, ownerReadWrite);
    const auto agentApp = MacVMGuestArtifacts::resolveVMAgentApp(context, options.searchDevelopmentTree);
    if (!agentApp) fail("the mandatory MorvaneVMAgent.app could not be located for full provisioning");
    MacVMProvisionShare::copyInto(*agentApp, share / scripts::agentAppName);
    // Unlike the agent app, a missing plist does not fail the pass.
    if (const auto plist = MacVMGuestArtifacts::resolveVMAgentPlist(*agentApp))
        MacVMProvisionShare::copyInto(*plist, share / plist->filename());
    const auto agentShell = MacVMGuestArtifacts::resolveTolmBinary(context, options.searchDevelopmentTree);
    if (!agentShell)
        fail("no darwin tolm binary is available to stage — tolm is the required agent shell in every "
             "virtualized "
             "environment (docs/TOLM.md §7.5). Build it with scripts/build-tolm-macos.sh (staged from "
             "shell/dist/macos/tolm) or use a packaged app that embeds it at Resources/macvm/tolm.");
    MacVMProvisionShare::copyInto(*agentShell, share / scripts::agentShellName);

    ProvisionResult staged;
    // The user's selection goes first and so wins over carried apps. With /a/X.app selected and
    // /b/X.app carried, only /a/X.app stays, as both would take the same name in the share. Paths
    // that no longer exist on the host fall out before that comparison, so a missing selected app
    // does not push out a carried one.
    staged.installedAppPaths = dedupedByLeaf(
        existingAppBundles(orderedUnion(MacVMSettings::bundledAppPaths(context.settings()), carryAppPaths)));
    stageApplications(share, staged.installedAppPaths);
    // These ids go into the result before the installer is written. When that write fails it is
    // only logged, and the base still lists the packages.
    staged.installedPackageIDs = stagedPackageIDs(context.settings(), carryPackageIDs);
    if (const auto installer = MacVMPackage::installShell(staged.installedPackageIDs)) {
        try {
            MacVMProvisionShare::writeAtomically(share / scripts::packageScriptName, *installer, readable);
        } catch (...) {
            logDroppedError(LogCategory::platform, "staging the package installer for the base");
        }
    }

    // The guest must be able to write here: the status and log files read after the boot come back
    // through this share.
    MacVMSpec::Mount mount{share.string(), std::string(scripts::shareName), false, false, std::nullopt};
    const MacVMMachine machine = context.makeMachine(makeMacMachineRequest(
        std::string(baseProvisionSurfaceName), bundle,
        static_cast<int>(MacVMSettings::vmCPUs(context.settings())),
        static_cast<int>(MacVMSettings::vmMemoryGiB(context.settings())), randomLocalMACAddress(), {mount}));
    // Has to be in the share before the machine starts, since the guest runs it from there.
    MacVMProvisionShare::writeAtomically(
        share / scripts::bootstrapScriptName,
        scripts::provisionBootstrapScript(user, std::nullopt, scripts::fullPassMountPoint), executable);
    context.setBaseMaintenance(MacVMMaintenanceInfo{std::string(baseProvisionSurfaceName), GuestOS::macOS,
                                                    std::string(provisionActivity), true});

    // The account exists since the minimal pass, so the base starts plainly.
    std::exception_ptr startError;
    try {
        auto starting = machine.instance->start();
        co_await std::move(starting);
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        // The entry was set just above, and this exit never reaches the wait below, so it is
        // cleared here.
        context.setBaseMaintenance(std::nullopt);
        fail("could not boot the base for full post-MDM provisioning: " + describe(startError));
    }

    MacVMBootstrapLaunch::MacVMBootstrapWait wait;
    wait.surfaceName = std::string(baseProvisionSurfaceName);
    wait.virtualMachine = machine.surfaceObject;
    wait.shareDirectory = share;
    wait.deadline = options.fullPassDeadline;
    wait.firstTypingAfter = options.firstTypingAfter;
    wait.retypingEvery = options.retypingEvery;
    wait.pollInterval = options.pollInterval;
    wait.typingPauseScale = options.typingPauseScale;
    wait.phase = Phase::provisioning;
    wait.activity = std::string(provisionActivity);
    wait.finalizeProgressAtEnd = true;
    auto waiting = MacVMBootstrapLaunch::awaitBootstrapStatus(context, std::move(wait));
    // An empty result means no status was read back, which is reported below as an unreachable
    // agent; a status that tells of a failure is reported as failed provisioning.
    const std::optional<ProvisionStatusFlags> status = co_await std::move(waiting);

    // The script powers the guest off after its readback; one that never ran it is stopped at
    // the end of this wait too.
    auto poweringOff =
        MacVMAgentAccount::awaitStopped(machine.instance, options.powerOffWait, options.powerOffPoll);
    // Awaited before the status is judged, so that the guest is down when its status and log files
    // are copied for diagnosis.
    co_await std::move(poweringOff);

    const fs::path statusFile = share / scripts::statusFileName;
    const fs::path logFile = share / scripts::logFileName;
    if (!status) {
        // Copied into the bundle's diagnostics before the throw, because unwinding runs the
        // share's cleanup.
        const auto kept =
            MacVMAgentAccount::preserveProvisioningDiagnostics(bundle, "full", statusFile, logFile);
        throw MacVMError(MacVMError::Kind::agentUnavailable,
                         "the base never reached a usable desktop during provisioning (no STATUS readback)" +
                             MacVMProvisionShare::diagnosticsSuffix(kept));
    }
    // An exit code of 0 is not enough: with code 0 but no launch agent the pass still fails, since
    // a base without it would give clones that cannot be reached.
    if (status->code != 0 || !status->app || !status->launchAgent) {
        const auto kept =
            MacVMAgentAccount::preserveProvisioningDiagnostics(bundle, "full", statusFile, logFile);
        fail(MacVMProvisionShare::failureText("guest provisioner failed", *status,
                                              MacVMProvisionStatus::provisionLogTail(logFile, 20, 4000),
                                              kept));
    }
    staged.provisioned = true;
    staged.agentInstalled = true;
    staged.sipDisabled = status->sip;
    // The flag named sip means that SIP is disabled, as the line above shows. Both conditions are
    // needed: a tcc of 3 with sip set is ready, while a tcc of 2, or 3 without sip, is not.
    // Neither case fails the pass.
    staged.axAgentReady = status->tcc > 2 && status->sip;
    co_return staged;
}

// Works on its own copy of the status and saves it after the minimal, MDM and full passes, so a
// failed run leaves on disk how far it got. Only the last write carries the recipe set here.
boost::asio::awaitable<void> provisionAndFinalize(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                  MacVMBaseStatus base, bool declarativeFirstBoot,
                                                  std::vector<std::string> carryAppPaths,
                                                  std::vector<std::string> carryPackageIDs,
                                                  MacVMProvisionPasses passes,
                                                  MacVMProvisionOptions options) {
    // The default passes hold the context by reference and the options by copy, so the context
    // must outlive this coroutine. The MDM and network-volume passes have no default; leaving
    // either out makes the run fail.
    if (!passes.minimalPass)
        passes.minimalPass = [&context, options](MacVMBundle target, bool declarative) {
            return MacVMMinimalAgent::installMinimalAgent(context, std::move(target), declarative, options);
        };
    if (!passes.fullPass)
        passes.fullPass = [&context, options](MacVMBundle target, std::vector<std::string> apps,
                                              std::vector<std::string> packages) {
            return provisionBase(context, std::move(target), std::move(apps), std::move(packages), options);
        };

    // Every failure clears the progress before it is raised.
    std::string failure;
    // Only notes the text; each later stage is skipped while it is set, and the throw happens once
    // near the end. An empty text reads as "no failure", so a message must never be empty.
    auto failWith = [&](std::string text) { failure = std::move(text); };
    MacVMBaseStatus status = base;

    context.setBaseProgress(phaseOnly(declarativeFirstBoot ? Phase::firstBootSetup : Phase::installingAgent));
    ProvisionResult minimal;
    try {
        auto running = passes.minimalPass(bundle, declarativeFirstBoot);
        minimal = co_await std::move(running);
    } catch (...) {
        failWith("the minimal exec-agent pass failed before MDM enrollment: " +
                 describe(std::current_exception()));
    }
    if (failure.empty()) {
        // The minimal pass reports its success in provisioned, but here it counts only for the
        // account. The status's own provisioned flag is set from the full pass.
        status.accountProvisioned = minimal.provisioned;
        status.agentInstalled = minimal.agentInstalled;
        status.sipDisabled = minimal.sipDisabled;
        // A value left from an earlier build must not survive; the full pass sets it again from
        // what the guest reports.
        status.axAgentReady = false;
        // Saved before the check that follows, so the bundle shows the real outcome even when the
        // run stops here.
        context.writeStatus(bundle, status);
        if (!status.accountProvisioned || !status.agentInstalled)
            failWith("the minimal pass did not install a reachable in-guest agent; MDM enrollment cannot run "
                     "and the "
                     "base was not published");
    }

    if (failure.empty()) {
        context.setBaseProgress(phaseOnly(Phase::finalizing));
        std::string inner;
        try {
            // Thrown inside the try so that a missing pass gets the same wrapped message as an
            // enrollment that failed.
            if (!passes.mdmPolicyPass) throw MacVMError(MacVMError::Kind::unavailable, "no MDM policy pass");
            auto enrolling = passes.mdmPolicyPass(bundle);
            const MDMOutcome outcome = co_await std::move(enrolling);
            // The count must match exactly, so one profile too many is refused just like one too
            // few.
            if (!outcome.enrolled || outcome.profilesInstalled != requiredPolicyProfiles)
                inner = MacVMError(MacVMError::Kind::provisionFailed,
                                   "MDM returned incomplete state (enrolled=" +
                                       std::string(outcome.enrolled ? "true" : "false") +
                                       ", profiles=" + std::to_string(outcome.profilesInstalled) + "/" +
                                       std::to_string(requiredPolicyProfiles) + ")")
                            .what();
        } catch (...) {
            inner = describe(std::current_exception());
        }
        if (!inner.empty())
            failWith("mandatory MDM enrollment/policy verification failed: " + inner +
                     ". The recipe stamp was withheld; inspect the base's Diagnostics/MDM bundle, if "
                     "present, before "
                     "retrying.");
    }

    if (failure.empty()) {
        // Stored before the full pass starts, so a failure there does not lose the record of a
        // completed enrollment.
        status.mdmEnrolled = true;
        status.profilesInstalled = true;
        context.writeStatus(bundle, status);
        context.setBaseProgress(phaseOnly(Phase::provisioning));
        ProvisionResult full;
        try {
            auto running = passes.fullPass(bundle, carryAppPaths, carryPackageIDs);
            full = co_await std::move(running);
        } catch (...) {
            failWith(describe(std::current_exception()));
        }
        if (failure.empty()) {
            // The full pass's findings replace those of the minimal one. The account flag is left
            // alone, because this pass relies on the account made earlier.
            status.provisioned = full.provisioned;
            status.agentInstalled = full.agentInstalled;
            status.sipDisabled = full.sipDisabled;
            status.axAgentReady = full.axAgentReady;
            status.installedAppPaths = full.installedAppPaths;
            status.installedPackageIDs = full.installedPackageIDs;
            context.writeStatus(bundle, status);
            if (!status.provisioned || !status.agentInstalled)
                failWith("the full pass did not complete with the in-guest agent installed — clones would be "
                         "incomplete or unreachable. Check the build monitor/provision log and rebuild.");
        }
    }

    if (failure.empty()) {
        context.setBaseProgress(phaseOnly(Phase::finalizing));
        try {
            if (!passes.networkVolumesConsentPass)
                throw MacVMError(MacVMError::Kind::unavailable, "no network-volume consent pass");
            // No value is looked at: the probe passes by returning and fails by throwing.
            auto probing = passes.networkVolumesConsentPass(bundle);
            co_await std::move(probing);
        } catch (...) {
            failWith(
                "MDM policy was installed, but the production-shaped network-volume readiness probe failed "
                "without interactive fallback: " +
                describe(std::current_exception()) + " The recipe stamp was withheld.");
        }
    }

    if (failure.empty()) {
        std::error_code ignored;
        // The installed flag is never set here, so it must already be true in the status the
        // caller passed in. The error code overload makes an unreadable MDM state file count as
        // missing, which refuses the stamp instead of throwing.
        if (!status.installed || !status.accountProvisioned || !fs::exists(mdmStateFile(bundle), ignored))
            failWith("the base passed its functional probe but its persisted agent/MDM/toolchain status or "
                     "host MDM "
                     "identity is incomplete; refusing to stamp the recipe");
    }

    if (!failure.empty()) {
        context.setBaseProgress(std::nullopt);
        fail(std::move(failure));
    }
    // The stamp is set only when all passes and the final check have succeeded, and progress shows
    // ready only after it has been written. Moving it earlier would mark a base that failed a
    // later pass as finished.
    status.provisioningRecipe = MacVMBaseBuilder::macOSProvisioningRecipe;
    context.writeStatus(bundle, status);
    context.setBaseProgress(MacVMBaseProgress{Phase::ready, 1.0, std::nullopt});
}

} // namespace morvane::MacVMBaseProvisioning
