#include "MorvaneCore/GuestBases/MacVMMDMPolicyPass.h"

#include <exception>

#include "MorvaneCore/GuestBases/MacVMMachineCommands.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/MDMEnrollment/MDMPolicyProfiles.h"
#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string policyPassDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void policyPassMaintenance(MacVMBaseWorkContext& context, const char* activity, bool booting) {
    context.setBaseMaintenance(
        MacVMMaintenanceInfo{std::string(baseMDMPolicySurfaceName), GuestOS::macOS, activity, booting});
}

// The maintenance entry is cleared on every exit once it was set.
struct PolicyPassMaintenanceGuard {
    MacVMBaseWorkContext& context;
    ~PolicyPassMaintenanceGuard() { context.setBaseMaintenance(std::nullopt); }
};

// The staging share is removed on every exit, unless a held guest keeps it for inspection.
struct PolicyPassStagingGuard {
    fs::path path;
    bool keep = false;
    ~PolicyPassStagingGuard() {
        std::error_code ignored;
        if (!keep) fs::remove_all(path, ignored);
    }
};

fs::path policyPassMakeStaging(const std::optional<fs::path>& root) {
    const fs::path folder =
        (root ? *root : fs::temp_directory_path()) / ("morvane-mdm-policy-" + makeUUIDString());
    fs::create_directories(folder);
    // The share receives the device identity's container; only this user may read it.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

// After the agent answered: the host address, then enrollment or push.
asio::awaitable<MDMOutcome> policyPassDecide(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                             const MacVMMachine& machine, MacVMSurfaceHost& surface,
                                             const fs::path& staging,
                                             std::vector<std::vector<std::uint8_t>> profiles,
                                             const MacVMMDMPolicyPassOptions& options) {
    MacVMAgentHandshakeLimits limits;
    limits.readySeconds = options.agentReadySeconds;
    auto waiting =
        MacVMAgentClient::awaitReady(machine.channel, std::string(baseMDMPolicySurfaceName), limits);
    const auto ready = co_await std::move(waiting);
    auto closing = ready->close();
    co_await std::move(closing);
    policyPassMaintenance(context, "Enrolling and verifying MDM policies\xE2\x80\xA6", false);

    MacVMMachineCommandEngine engine(machine.channel, std::string(baseMDMPolicySurfaceName),
                                     context.executor());
    const MDMGuestTarget target{std::string(baseMDMPolicySurfaceName)};
    auto discovering = discoverMDMHostBindAddress(engine, target);
    const std::string host = co_await std::move(discovering);

    const fs::path stateFile = mdmStateFile(bundle);
    std::error_code error;
    const bool stateExists = fs::exists(stateFile, error);
    auto verifying = verifyEnrolled(engine, target);
    const bool enrolled = co_await std::move(verifying);
    if (enrolled && stateExists) {
        MDMServerController controller = loadOrCreateMDMController(bundle, options.freshServerPort);
        auto pushing = pushProfiles(engine, target, std::move(profiles), std::move(controller), host,
                                    options.pushTimeoutSeconds, bundle);
        co_return co_await std::move(pushing);
    }
    if (enrolled)
        throw MDMOrchestrationError(
            MDMOrchestrationError::Kind::orphanedEnrollment,
            "the guest reports User Approved, but " + stateFile.string() +
                " is absent; refusing to replace its CA or attempt a second enrollment");

    MDMServerController controller = loadOrCreateMDMController(bundle, options.freshServerPort);
    const std::unique_ptr<MDMTextRecognizer> recognizer =
        options.makeRecognizer ? options.makeRecognizer() : makeTesseractTextRecognizer();
    std::function<std::string()> password = options.resolveAgentPassword;
    if (!password)
        password = []() -> std::string {
            throw MacVMError(MacVMError::Kind::provisionFailed,
                             "the guest account's password is not available");
        };
    MDMEnrollmentEnvironment environment{engine, target, surface, *recognizer, std::move(password)};
    environment.nudgeIntervalSeconds = options.nudgeIntervalSeconds;
    auto enrolling = enrollBaseInMDM(environment, bundle, staging, host, std::move(profiles),
                                     std::move(controller), options.approvalTimeoutSeconds);
    co_return co_await std::move(enrolling);
}

} // namespace

bool mdmOutcomeComplete(const MDMOutcome& outcome) {
    return outcome.enrolled && outcome.profilesInstalled == builtInMDMPolicyProfileCount;
}

asio::awaitable<MDMOutcome> mdmPolicyPass(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                          MacVMMDMPolicyPassOptions options) {
    const std::shared_ptr<MacVMSurfaceHost> surface = context.surfaceHost();
    if (!surface)
        throw MacVMError(
            MacVMError::Kind::provisionFailed,
            "the MDM validation pass needs the app's display surface for User-Approved enrollment");
    const std::string name(baseMDMPolicySurfaceName);
    policyPassMaintenance(context, "Starting MDM policy validation\xE2\x80\xA6", true);
    PolicyPassMaintenanceGuard maintenance{context};
    PolicyPassStagingGuard staging{policyPassMakeStaging(options.temporaryRoot)};

    const fs::path agentApp =
        options.agentApp.value_or(context.resourcesRoot() / "macvm" / "MorvaneVMAgent.app");
    SettingsStore& settings = context.settings();
    std::vector<std::vector<std::uint8_t>> profiles =
        resolveBuiltInMDMPolicyProfiles(context.resourcesRoot(), options.devRepoRoot, agentApp, settings);

    MacVMMachineRequest request;
    request.name = name;
    request.os = GuestOS::macOS;
    request.cpus = static_cast<int>(MacVMSettings::vmCPUs(settings));
    request.memoryGiB = static_cast<int>(MacVMSettings::vmMemoryGiB(settings));
    request.mounts = {MacVMSpec::Mount{staging.path.string(), std::string(mdmProvisionShareName), false,
                                       false, std::nullopt}};
    request.bundle = bundle;
    // A fresh address for every pass: the bundle's own belongs to the base's clones.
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
                         "could not boot the base for MDM policy validation: " +
                             policyPassDescription(failure));

    auto attaching = surface->attach(name, machine.surfaceObject);
    co_await std::move(attaching);
    if (context.baseObserverRequested()) {
        auto showing = surface->setObserverVisible(name, true);
        co_await std::move(showing);
    }

    MDMOutcome outcome;
    try {
        auto deciding =
            policyPassDecide(context, bundle, machine, *surface, staging.path, std::move(profiles), options);
        outcome = co_await std::move(deciding);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        auto detaching = surface->detach(name);
        co_await std::move(detaching);
        auto stopping =
            options.shutdownBaseGuest ? options.shutdownBaseGuest(machine) : machine.instance->stop();
        co_await std::move(stopping);
        co_return outcome;
    }

    if (MacVMSettings::holdBaseOnMDMFailure(settings)) {
        staging.keep = true;
        context.holdDiagnosticInstance(machine.instance);
        auto showing = surface->setObserverVisible(name, true);
        co_await std::move(showing);
        logError(
            LogCategory::platform,
            "MDM policy pass failed and is being HELD for inspection (morvane.macvm.holdBaseOnMDMFailure): "
            "the guest is still running with its monitor visible and its staged share at " +
                staging.path.string() +
                ". The base is pinned busy until the app quits. Failure: " + policyPassDescription(failure));
    } else {
        auto detaching = surface->detach(name);
        co_await std::move(detaching);
        auto stopping = machine.instance->stop();
        co_await std::move(stopping);
    }
    std::rethrow_exception(failure);
}

asio::awaitable<MDMOutcome> revalidateBaseMDMPolicy(MacVMBaseWorkContext& context,
                                                    MacVMMDMPolicyPassOptions options) {
    const MacVMBundle base{context.storageRoot() / "base"};
    if (!base.isComplete(GuestOS::macOS))
        throw MacVMError(MacVMError::Kind::baseImageMissing,
                         "no engine-built macOS base is present at " + base.root.string());
    MacVMBaseStatus status = MacVMBaseStatus::read(base.root);
    if (!status.accountProvisioned || !status.agentInstalled)
        throw MacVMError(
            MacVMError::Kind::provisionFailed,
            "this base has no account/in-guest agent yet, so there is nothing for the MDM pass to "
            "drive. Build the base image first.");
    auto passing = mdmPolicyPass(context, base, std::move(options));
    MDMOutcome outcome = co_await std::move(passing);
    if (mdmOutcomeComplete(outcome)) {
        status.mdmEnrolled = true;
        status.profilesInstalled = true;
        context.writeStatus(base, status);
    }
    co_return outcome;
}

} // namespace morvane
