/*
 * Boots the provisioned base image, runs one install step in it and shuts it down again, with the
 * wording for apps or packages taken from a variant. The refusals (busy, not provisioned, too many
 * guests) come before the claim, so they leave nothing to undo. After the claim a guard object
 * clears the shown maintenance and releases the claim on each exit. The installed items are
 * recorded only after the guest has been shut down.
 */
#include "MorvaneCore/GuestBases/MacVMBaseInstallRuns.h"

#include <optional>

#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentTimeout.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Clears the claim and the maintenance shown on every way out of the run once claimed.
class BaseInstallClaim {
public:
    BaseInstallClaim(MacVMBaseWorkContext& context, std::function<void()> release)
        : context_(context), release_(std::move(release)) {}
    // The maintenance entry is cleared before the release, so a run that claims right afterwards
    // does not get its own entry wiped.
    ~BaseInstallClaim() {
        context_.setBaseMaintenance(std::nullopt);
        if (release_) release_();
    }
    // Not copyable, since a second copy would release the claim twice.
    BaseInstallClaim(const BaseInstallClaim&) = delete;
    BaseInstallClaim& operator=(const BaseInstallClaim&) = delete;

private:
    // Held by reference, so the context has to outlive the whole coroutine that owns the guard.
    MacVMBaseWorkContext& context_;
    std::function<void()> release_;
};

MacVMMaintenanceInfo baseInstallMaintenance(const MacVMBaseInstallVariant& variant, std::string_view activity,
                                            bool booting) {
    return {std::string(variant.maintenanceName), GuestOS::macOS, std::string(activity), booting};
}

// Stops the machine directly instead of asking the guest, for the failure paths where the agent
// may not answer.
asio::awaitable<void> baseInstallStop(const MacVMMachine& machine) {
    auto stopping = machine.instance->stop();
    co_await std::move(stopping);
}

} // namespace

const MacVMBaseInstallVariant& MacVMBaseInstallVariant::apps() {
    // A function-local static, so references and pointers to the variant stay valid for later
    // runs. The initialiser is positional: its strings must keep the order of the struct's fields.
    static const MacVMBaseInstallVariant variant{
        "base-app-install",
        "base-app-install",
        "Installing apps…",
        "the base image isn't provisioned yet (it has no in-guest agent to reach). Build the base image "
        "first, "
        "then add apps to it.",
        "limits concurrent guests). Stop one, or add the apps to the running VMs instead.",
        "the base image stopped responding while copying apps (timed out). It has been powered off — try "
        "again.",
    };
    return variant;
}

const MacVMBaseInstallVariant& MacVMBaseInstallVariant::packages() {
    static const MacVMBaseInstallVariant variant{
        "base-pkg-install",
        "base-package-install",
        "Installing packages…",
        "the base image isn't provisioned yet (it has no in-guest agent to reach). Build the base image "
        "first, "
        "then add packages to it.",
        "limits concurrent guests). Stop one, or add the packages to the running VMs instead.",
        "the base image stopped responding while installing packages (timed out). It has been powered off — "
        "try "
        "again.",
    };
    return variant;
}

// A build is reported ahead of an install when both hold. A single held diagnostic instance is
// enough to count as busy.
void checkBaseInstallIdle(bool baseBuilding, bool baseAppInstalling, std::size_t heldDiagnosticInstances) {
    if (baseBuilding) throw MacVMError(MacVMError::Kind::baseBusy, "a base image build is in progress");
    if (baseAppInstalling || heldDiagnosticInstances > 0)
        throw MacVMError(MacVMError::Kind::baseBusy, "the base is already installing apps");
}

// The variant's text closes the parenthesis opened here, so the two must be edited together. For 2
// it begins "2 macOS VMs are already running (the OS limits concurrent guests)"; for 1, "1 macOS
// VM is".
std::string baseInstallConcurrencySentence(std::size_t running, const MacVMBaseInstallVariant& variant) {
    return std::to_string(running) + " macOS VM" + (running == 1 ? " is" : "s are") +
           " already running (the OS " + std::string(variant.concurrencyEnd);
}

asio::awaitable<std::vector<std::string>>
runBaseInstall(MacVMBaseWorkContext& context, MacVMBaseInstallHooks hooks, MacVMBaseInstallRun run) {
    // The variant pointer must be set, and so must ensureBaseBundle and step, which are called
    // untested. The hooks checkIdle, liveCount, claim, release and record may be empty.
    const MacVMBaseInstallVariant& variant = *run.variant;
    if (hooks.checkIdle) hooks.checkIdle();
    auto gating = hooks.ensureBaseBundle();
    const MacVMBundle bundle = co_await std::move(gating);
    if (!MacVMBaseStatus::read(bundle.root).accountProvisioned)
        throw MacVMError(MacVMError::Kind::appInstallFailed, std::string(variant.noAccountSentence));
    // Comes after the account check, so an unprovisioned base is reported even when there is
    // nothing to install. No claim is made and nothing boots.
    if (run.nothingToInstall) co_return std::vector<std::string>{};
    const std::size_t running = hooks.liveCount ? hooks.liveCount() : 0;
    // The base itself needs a slot, so reaching the limit already refuses: with a limit of 2 and 2
    // running, this throws.
    if (static_cast<std::int64_t>(running) >= MacVMSettings::maxConcurrentVMs(context.settings()))
        throw MacVMError(MacVMError::Kind::appInstallFailed,
                         baseInstallConcurrencySentence(running, variant));

    if (hooks.claim) hooks.claim();
    // Built right after the claim and before the maintenance is shown, so a throw from here on
    // undoes both.
    BaseInstallClaim claim(context, hooks.release);
    context.setBaseMaintenance(baseInstallMaintenance(variant, "Starting…", true));

    MacVMMachineRequest request;
    request.name = std::string(variant.maintenanceName);
    request.os = GuestOS::macOS;
    request.cpus = static_cast<int>(MacVMSettings::vmCPUs(context.settings()));
    request.memoryGiB = static_cast<int>(MacVMSettings::vmMemoryGiB(context.settings()));
    request.bundle = bundle;
    request.macAddress = randomLocalMACAddress();
    const MacVMMachine machine = context.makeMachine(request);

    try {
        auto starting = machine.instance->start();
        co_await std::move(starting);
    } catch (const std::exception&) {
        throw MacVMError(MacVMError::Kind::appInstallFailed,
                         "could not boot the base image: " + describe(std::current_exception()));
    }

    // C++ does not allow co_await inside a catch handler. The exception is therefore stored, the
    // machine is stopped after the handler, and only then is the error raised again.
    std::exception_ptr failure;
    try {
        auto waiting = awaitAgentReady(machine.channel, std::string(variant.agentWaitLabel),
                                       hooks.agentWaitSeconds, hooks.agentLimits);
        co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await baseInstallStop(machine);
        std::rethrow_exception(failure);
    }

    context.setBaseMaintenance(baseInstallMaintenance(variant, variant.installingActivity, false));
    std::vector<std::string> installed;
    try {
        // A MacVMAgentError leaving this await is replaced by the variant's timeout sentence;
        // other errors keep their own text. The narrower handler must stay first, or the general
        // one would take both.
        auto stepping = withAgentTimeout(hooks.stepSeconds, run.step(machine));
        installed = co_await std::move(stepping);
    } catch (const MacVMAgentError&) {
        failure = std::make_exception_ptr(
            MacVMError(MacVMError::Kind::appInstallFailed, std::string(variant.timeoutSentence)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await baseInstallStop(machine);
        std::rethrow_exception(failure);
    }

    auto stopping = shutdownBaseGuest(machine, GuestOS::macOS, hooks.shutdown);
    co_await std::move(stopping);
    // Reached only when the step and the shutdown both returned, so an install that failed is not
    // recorded against the bundle.
    if (run.record) run.record(bundle, installed);
    co_return installed;
}

} // namespace morvane
