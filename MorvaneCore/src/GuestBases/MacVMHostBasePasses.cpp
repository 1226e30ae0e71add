#include "MorvaneCore/GuestBases/MacVMHostBasePasses.h"

#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"
#include "MorvaneCore/GuestBases/MacVMAppInstall.h"
#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/GuestBases/MacVMBaseInstallRuns.h"
#include "MorvaneCore/GuestBases/MacVMBaseProvisioning.h"
#include "MorvaneCore/GuestBases/MacVMBaseReadiness.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMConsentPass.h"
#include "MorvaneCore/GuestBases/MacVMHostPaths.h"
#include "MorvaneCore/GuestBases/MacVMMDMPolicyPass.h"
#include "MorvaneCore/GuestBases/MacVMPackageInstall.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// How a base guest is powered off: through its agent, with the account's password on the
// command's standard input.
MacVMBaseGuestShutdown hostPassShutdown(MacVMBaseWorkContext& context) {
    MacVMBaseGuestShutdown how;
    how.resolveAgentPassword = [&context] { return MacVMAgentAccount::resolveAgentPassword(context); };
    return how;
}

std::function<asio::awaitable<void>(const MacVMMachine&)> hostPassShutdownOf(MacVMBaseWorkContext& context) {
    return [&context](const MacVMMachine& machine) {
        return shutdownBaseGuest(machine, GuestOS::macOS, hostPassShutdown(context));
    };
}

MacVMMDMPolicyPassOptions hostPassMDMOptions(MacVMBaseWorkContext& context,
                                             const MacVMHostBasePassOptions& options) {
    MacVMMDMPolicyPassOptions mdm;
    mdm.resolveAgentPassword = [&context] { return MacVMAgentAccount::resolveAgentPassword(context); };
    mdm.shutdownBaseGuest = hostPassShutdownOf(context);
    mdm.devRepoRoot = options.devRepoRoot;
    return mdm;
}

asio::awaitable<MacVMConsentReadiness> hostPassReadiness(MacVMBaseWorkContext* context, MacVMMachine machine,
                                                         std::string hostPath) {
    const MacVMSpec::Mount probe =
        baseReadinessProbeMount(std::move(hostPath), MacVMSettings::sshUser(context->settings()));
    asio::awaitable<BaseReadinessReport> checking = verifyBaseReadiness(machine.channel, probe);
    const BaseReadinessReport report = co_await std::move(checking);
    co_return MacVMConsentReadiness{report.failures, report.summary()};
}

MacVMConsentPassOptions hostPassConsentOptions(MacVMBaseWorkContext& context) {
    MacVMConsentPassOptions consent;
    consent.verifyBaseReadiness = [&context](const MacVMMachine& machine, std::string hostPath) {
        return hostPassReadiness(&context, machine, std::move(hostPath));
    };
    consent.hostPathRecreationScript = [](const std::vector<MacVMSpec::Mount>& mounts) {
        return hostPathRecreationScript(GuestOS::macOS, mounts);
    };
    consent.shutdownBaseGuest = hostPassShutdownOf(context);
    return consent;
}

asio::awaitable<MDMOutcome> hostPassMDM(MacVMBaseWorkContext* context, MacVMHostBasePassOptions options,
                                        MacVMBundle bundle) {
    asio::awaitable<MDMOutcome> pass =
        mdmPolicyPass(*context, std::move(bundle), hostPassMDMOptions(*context, options));
    co_return co_await std::move(pass);
}

asio::awaitable<void> hostPassConsent(MacVMBaseWorkContext* context, MacVMBundle bundle) {
    asio::awaitable<void> pass =
        networkVolumesConsentPass(*context, std::move(bundle), hostPassConsentOptions(*context));
    co_await std::move(pass);
}

asio::awaitable<void> hostPassFinalize(MacVMHostBasePassOptions options, MacVMBaseWorkContext& context,
                                       MacVMBundle bundle, MacVMBaseStatus base, bool declarativeFirstBoot,
                                       std::vector<std::string> carryApps,
                                       std::vector<std::string> carryPackages) {
    MacVMBaseProvisioning::MacVMProvisionPasses passes;
    MacVMBaseWorkContext* raw = &context;
    passes.mdmPolicyPass = [raw, options](MacVMBundle target) {
        return hostPassMDM(raw, options, std::move(target));
    };
    passes.networkVolumesConsentPass = [raw](MacVMBundle target) {
        return hostPassConsent(raw, std::move(target));
    };
    asio::awaitable<void> finalizing = MacVMBaseProvisioning::provisionAndFinalize(
        context, std::move(bundle), std::move(base), declarativeFirstBoot, std::move(carryApps),
        std::move(carryPackages), std::move(passes));
    co_await std::move(finalizing);
}

asio::awaitable<MacVMBundle> hostPassTheBase(MacVMBundle bundle) {
    co_return bundle;
}

// The builder has refused already when other base work runs and claims the installing flag
// itself, so the run's own guards stand aside; the run still bounds itself by the guests the
// engine runs now.
asio::awaitable<MacVMBaseInstallHooks>
hostPassInstallHooks(MacVMHostBasePassOptions options, MacVMBaseWorkContext& context, MacVMBundle bundle) {
    std::size_t live = 0;
    if (std::shared_ptr<MacVMHostEngine> engine = options.engine ? options.engine() : nullptr) {
        asio::awaitable<std::vector<MacVMEntry>> listing = engine->runningVMs();
        live = (co_await std::move(listing)).size();
    }
    MacVMBaseInstallHooks hooks;
    hooks.checkIdle = [] {};
    hooks.claim = [] {};
    hooks.release = [] {};
    hooks.liveCount = [live] { return live; };
    hooks.ensureBaseBundle = [bundle] { return hostPassTheBase(bundle); };
    hooks.shutdown = hostPassShutdown(context);
    co_return hooks;
}

asio::awaitable<std::vector<std::string>> hostPassInstallApps(MacVMHostBasePassOptions options,
                                                              MacVMBaseWorkContext& context,
                                                              MacVMBundle bundle,
                                                              std::vector<std::string> appPaths) {
    asio::awaitable<MacVMBaseInstallHooks> hooking =
        hostPassInstallHooks(options, context, std::move(bundle));
    MacVMBaseInstallHooks hooks = co_await std::move(hooking);
    asio::awaitable<std::vector<std::string>> installing =
        installAppsIntoBase(context, std::move(hooks), std::move(appPaths));
    co_return co_await std::move(installing);
}

asio::awaitable<std::vector<std::string>> hostPassInstallPackages(MacVMHostBasePassOptions options,
                                                                  MacVMBaseWorkContext& context,
                                                                  MacVMBundle bundle,
                                                                  std::vector<std::string> packageIDs) {
    asio::awaitable<MacVMBaseInstallHooks> hooking =
        hostPassInstallHooks(options, context, std::move(bundle));
    MacVMBaseInstallHooks hooks = co_await std::move(hooking);
    asio::awaitable<std::vector<std::string>> installing =
        installPackagesIntoBase(context, std::move(hooks), std::move(packageIDs));
    co_return co_await std::move(installing);
}

asio::awaitable<void> hostPassRevalidate(MacVMHostBasePassOptions options, MacVMBaseWorkContext& context) {
    asio::awaitable<MDMOutcome> pass = revalidateBaseMDMPolicy(context, hostPassMDMOptions(context, options));
    const MDMOutcome outcome = co_await std::move(pass);
    if (!mdmOutcomeComplete(outcome))
        throw MacVMError(
            MacVMError::Kind::provisionFailed,
            "MDM returned incomplete state (enrolled=" + std::string(outcome.enrolled ? "true" : "false") +
                ", profiles=" + std::to_string(outcome.profilesInstalled) + "/" +
                std::to_string(builtInMDMPolicyProfileCount) + ")");
}

asio::awaitable<void> hostPassBuildLinux(MacVMHostBasePassOptions options, MacVMBaseWorkContext& context) {
    asio::awaitable<void> building = buildLinuxBaseImage(context, options.linuxBuild);
    co_await std::move(building);
}

} // namespace

MacVMBasePasses makeHostBasePasses(MacVMHostBasePassOptions options) {
    MacVMBasePasses passes;
    passes.provisionAndFinalize = [options](MacVMBaseWorkContext& context, MacVMBundle bundle,
                                            MacVMBaseStatus base, bool declarativeFirstBoot,
                                            std::vector<std::string> carryApps,
                                            std::vector<std::string> carryPackages) {
        return hostPassFinalize(options, context, std::move(bundle), std::move(base), declarativeFirstBoot,
                                std::move(carryApps), std::move(carryPackages));
    };
    passes.buildLinuxBase = [options](MacVMBaseWorkContext& context) {
        return hostPassBuildLinux(options, context);
    };
    passes.installAppsIntoBase = [options](MacVMBaseWorkContext& context, MacVMBundle bundle,
                                           std::vector<std::string> appPaths) {
        return hostPassInstallApps(options, context, std::move(bundle), std::move(appPaths));
    };
    passes.installPackagesIntoBase = [options](MacVMBaseWorkContext& context, MacVMBundle bundle,
                                               std::vector<std::string> packageIDs) {
        return hostPassInstallPackages(options, context, std::move(bundle), std::move(packageIDs));
    };
    passes.revalidateBaseMDMPolicy = [options](MacVMBaseWorkContext& context) {
        return hostPassRevalidate(options, context);
    };
    return passes;
}

} // namespace morvane
