// The MDM policy pass and the consent pass from boot to shutdown, against a simulated macOS base:
// a local process that speaks the guest agent's protocol, answers the guest commands as macOS
// would and enrolls through the real MDM server over HTTPS with the identity from the staged
// profile (mdm_guest_sim.py). The approval runs once against the fake settings window under Xvfb
// with real recognition; elsewhere the simulated guest approves the profile as soon as it opens.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "MDMEnrollmentTestSupport.h"
#include "MDMEnrollmentXPeers.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/GuestBases/MacVMConsentPass.h"
#include "MorvaneCore/GuestBases/MacVMMDMPolicyPass.h"
#include "MorvaneCore/GuestBases/MacVMMachineCommands.h"
#include "MorvaneCore/GuestBases/MacVMScreenReading.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/MDM/MDMServerController.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/MDMEnrollment/MDMPolicyProfiles.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The address the simulated guest reports as its gateway, as QEMU's user network gives it. It is
// put on the loopback interface of the tests' own network namespace so the server can bind it.
constexpr const char* policyPassGateway = "10.0.2.2";
constexpr const char* policyPassPassword = "Gu3stPassWord9";

bool policyPassAddGatewayAddress() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo:mdm", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, policyPassGateway, &address->sin_addr);
    bool ok = ::ioctl(fd, SIOCSIFADDR, &request) == 0 || errno == EEXIST;
    ::close(fd);
    // Whether the address can be bound now, which is all the server needs.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bindTo{};
    bindTo.sin_family = AF_INET;
    ::inet_pton(AF_INET, policyPassGateway, &bindTo.sin_addr);
    ok = ::bind(probe, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) == 0;
    ::close(probe);
    return ok;
}

// The first python3 on the search path, as a shell would find it.
std::string policyPassPython() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / "python3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return "/usr/bin/python3";
}

class PolicyPassNoKeychain : public Keychain {
public:
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery&) override { return std::nullopt; }
    KeychainStatus set(const KeychainQuery&, const std::string&) override { return {}; }
    KeychainStatus remove(const KeychainQuery&) override { return {}; }
};

// The engine's side of base work, with machines that are the simulated guest.
class PolicyPassContext : public MacVMBaseWorkContext {
public:
    PolicyPassContext(boost::asio::any_io_executor executor, fs::path root)
        : executor_(std::move(executor)), root_(std::move(root)) {
        storage_ = root_ / "storage";
        fs::create_directories(storage_);
    }

    boost::asio::any_io_executor executor() const override { return executor_; }
    const fs::path& storageRoot() const override { return storage_; }
    SettingsStore& settings() const override { return settings_; }
    Keychain& keychain() const override { return keychain_; }
    fs::path resourcesRoot() const override { return root_ / "resources"; }

    MacVMMachine makeMachine(const MacVMMachineRequest& request) override {
        requests.push_back(request);
        const fs::path run = root_ / ("run-" + std::to_string(requests.size()));
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        MacVMLocalProcessConfig config;
        config.runtimeDirectory = run;
        config.stopGrace = std::chrono::seconds(5);
        config.argv = {policyPassPython(),
                       (testing::sourceTree() / "MorvaneCore/tests/MDMEnrollment/mdm_guest_sim.py").string(),
                       "--socket",
                       (run / "2035.sock").string(),
                       "--share",
                       request.mounts.at(0).host,
                       "--state",
                       (root_ / "guest" / "state.json").string(),
                       "--log",
                       (root_ / "guest" / "guest.log").string(),
                       "--mdm-client-dir",
                       (testing::sourceTree() / "MorvaneCore/tests/MDM").string(),
                       "--gateway",
                       policyPassGateway,
                       "--mode",
                       guestMode,
                       "--consent",
                       consent};
        if (approvalState) config.argv.insert(config.argv.end(), {"--approval", approvalState->string()});
        MacVMMachine machine;
        auto instance =
            std::make_shared<MacVMLocalProcessInstance>(executor_, std::move(config), request.name);
        instances.push_back(instance);
        machine.instance = instance;
        machine.channel = std::make_shared<MacVMUnixSocketChannel>(run);
        return machine;
    }
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override { return surface; }
    bool baseObserverRequested() const override { return false; }
    void setBaseProgress(std::optional<MacVMBaseProgress>) override {}
    std::optional<MacVMBaseProgress> baseProgress() const override { return std::nullopt; }
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) override {
        std::lock_guard guard(lock_);
        maintenances.push_back(std::move(maintenance));
    }
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance> instance) override {
        held.push_back(instance);
    }
    bool baseWorkCancelled() const override { return cancelled; }

    std::optional<MacVMMaintenanceInfo> lastMaintenance() {
        std::lock_guard guard(lock_);
        return maintenances.empty() ? std::nullopt : maintenances.back();
    }

    std::string guestMode = "ack";
    std::string consent = "granted";
    std::optional<fs::path> approvalState;
    std::shared_ptr<MacVMSurfaceHost> surface;
    bool cancelled = false;
    std::vector<MacVMMachineRequest> requests;
    std::vector<std::shared_ptr<MacVMInstance>> instances;
    std::vector<std::shared_ptr<MacVMInstance>> held;
    std::vector<std::optional<MacVMMaintenanceInfo>> maintenances;

private:
    boost::asio::any_io_executor executor_;
    fs::path root_;
    fs::path storage_;
    mutable InMemorySettingsStore settings_;
    mutable PolicyPassNoKeychain keychain_;
    std::mutex lock_;
};

class MDMPolicyPass : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(policyPassAddGatewayAddress()) << "the tests' network namespace takes no second address";
        fs::create_directories(folder_.path / "guest");
        fs::create_directories(folder_.path / "tmp");
        fs::create_directories(folder_.path / "resources" / "macvm" / "MorvaneVMAgent.app");
        for (const auto name : mdmPolicyProfileFileNamesForTests())
            fs::copy_file(testing::sourceTree() / "guest" / "macvm" / name,
                          folder_.path / "resources" / "macvm" / name);
        fs::create_directories(base().root);
        for (const auto name : MacVMBundle::requiredFiles(GuestOS::macOS))
            std::ofstream(base().root / std::string(name)) << "x";
        MacVMBaseStatus status;
        status.installed = status.accountProvisioned = status.provisioned = status.agentInstalled = true;
        status.write(base().root);
        context_.surface = scripted_;
        scripted_->screen = "blank";
        // Most cases look at the stopped guest; the hold has its own.
        context_.settings().set(MacVMSettings::holdBaseOnMDMFailureKey, false);
        // What the Mac that signed the agent prints for it; nothing here can read a signature.
        context_.settings().set(std::string(mdmAgentCodeRequirementKey),
                                "identifier \"" + std::string(mdmVMAgentIdentifier) + "\"");
    }

    void TearDown() override {
        for (const auto& instance : context_.instances)
            loop_.run(instance->stop());
    }

    static std::vector<std::string> mdmPolicyProfileFileNamesForTests() {
        return {"morvane-vmagent-fda.mobileconfig", "morvane-suppress-notifications.mobileconfig"};
    }

    MacVMBundle base() const { return MacVMBundle{context_.storageRoot() / "base"}; }

    MacVMMDMPolicyPassOptions options() {
        MacVMMDMPolicyPassOptions options;
        options.resolveAgentPassword = [] { return std::string(policyPassPassword); };
        options.makeRecognizer = [] { return std::make_unique<testing::MDMScriptedRecognizer>(); };
        options.temporaryRoot = folder_.path / "tmp";
        options.agentReadySeconds = 60;
        options.approvalTimeoutSeconds = 120;
        options.pushTimeoutSeconds = 120;
        return options;
    }

    std::vector<std::string> stateProfileIdentifiers() {
        return MDMServerController::loadPersistedState(mdmStateFile(base()),
                                                       std::make_shared<MDMCommandQueue>())
            .profileIdentifiers;
    }

    std::string latestTranscript(const std::string& label) {
        const fs::path runs = context_.storageRoot() / "Diagnostics" / "base" / "MDM";
        std::optional<fs::path> newest;
        for (const auto& entry : fs::directory_iterator(runs))
            if (entry.path().filename().string().starts_with("run-" + label + "-") &&
                (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)))
                newest = entry.path();
        return newest ? testing::mdmFileText(*newest / "transcript.log") : "";
    }

    bool tmpIsEmpty() { return fs::is_empty(folder_.path / "tmp"); }
    std::string guestLog() { return testing::mdmFileText(folder_.path / "guest" / "guest.log"); }

    testing::TempDir folder_{"mdm-policy-pass"};
    testing::ThreadLoop loop_{std::chrono::seconds(600)};
    std::shared_ptr<testing::MDMScriptedSurface> scripted_ = std::make_shared<testing::MDMScriptedSurface>();
    PolicyPassContext context_{loop_.executor(), folder_.path};
    const std::vector<std::string> identifiers_{"xyz.ferrowind.morvane.vmagent.pppc",
                                                "xyz.ferrowind.morvane.notifications"};
};

// The first pass of a base, approved in the fake settings window through real captures,
// recognition and XTest input; the revalidation records it in the base status.
TEST_F(MDMPolicyPass, EnrollsAFreshBaseThroughTheSettingsWindow) {
    testing::MDMXvfb xvfb(1280, 800, folder_.path / "xvfb.log");
    ASSERT_TRUE(xvfb.ok());
    testing::MDMFakeSettingsWindow window(xvfb.display(), folder_.path, policyPassPassword);
    ASSERT_TRUE(window.waitForScreen("list"));
    context_.surface = std::make_shared<testing::MDMXSurface>(xvfb.display());
    // The surface lets go of the display before the X server goes.
    struct PolicyPassSurfaceReset {
        PolicyPassContext& context;
        std::shared_ptr<MacVMSurfaceHost> scripted;
        ~PolicyPassSurfaceReset() { context.surface = scripted; }
    } surfaceReset{context_, scripted_};
    context_.approvalState = folder_.path / "fake-settings-state";
    auto passOptions = options();
    passOptions.makeRecognizer = {};
    passOptions.approvalTimeoutSeconds = 300;

    const MDMOutcome outcome = loop_.run(revalidateBaseMDMPolicy(context_, passOptions));

    EXPECT_TRUE(outcome.enrolled);
    EXPECT_EQ(outcome.profilesInstalled, 2);
    ASSERT_EQ(outcome.log.size(), 9u) << ::testing::PrintToString(outcome.log);
    EXPECT_TRUE(outcome.log[0].starts_with("staged MDM artifacts into morvane-mdm-policy-"))
        << outcome.log[0];
    EXPECT_TRUE(outcome.log[0].ends_with("; queued 2 profile(s)")) << outcome.log[0];
    EXPECT_EQ(outcome.log[1], "MDM server listening on 10.0.2.2:8443");
    EXPECT_EQ(outcome.log[6], "acknowledged 2 InstallProfile command(s)");
    EXPECT_EQ(outcome.log[7], "profiles status: User Approved");
    EXPECT_EQ(outcome.log[8], "verified installed profiles: xyz.ferrowind.morvane.vmagent.pppc, "
                              "xyz.ferrowind.morvane.notifications");
    EXPECT_EQ(window.screen(), "installed");

    EXPECT_EQ(stateProfileIdentifiers(), identifiers_) << "the identifiers in the order of the profiles";
    const MacVMBaseStatus status = MacVMBaseStatus::read(base().root);
    EXPECT_TRUE(status.mdmEnrolled);
    EXPECT_TRUE(status.profilesInstalled);
    ASSERT_EQ(context_.requests.size(), 1u);
    const MacVMMachineRequest& request = context_.requests[0];
    EXPECT_EQ(request.name, "base-mdm-policy");
    EXPECT_EQ(request.os, GuestOS::macOS);
    ASSERT_EQ(request.mounts.size(), 1u);
    EXPECT_EQ(request.mounts[0].name, "morvane-provision");
    EXPECT_FALSE(request.mounts[0].readOnly);
    EXPECT_TRUE(tmpIsEmpty()) << "the staging share is removed after a pass";
    EXPECT_FALSE(context_.lastMaintenance()) << "the maintenance entry is cleared";
    EXPECT_TRUE(context_.held.empty());

    const std::string transcript = latestTranscript("enroll");
    for (const char* line :
         {"step mdm-enroll.sh exit 0", "step pre-flight passed", "step double-click enrollment row",
          "step [after-enrollment-profile] guest CA trust: ", "mdm  "})
        EXPECT_NE(transcript.find(line), std::string::npos) << line << "\n" << transcript;
    EXPECT_EQ(transcript.find(policyPassPassword), std::string::npos) << "the password is never written";
    EXPECT_NE(guestLog().find("checkin Authenticate -> 200"), std::string::npos) << guestLog();
}

// A base enrolled before (state file and enrolled guest): the pass only pushes the profiles.
TEST_F(MDMPolicyPass, RevalidationOfAnEnrolledBasePushesTheProfiles) {
    const MDMOutcome first = loop_.run(mdmPolicyPass(context_, base(), options()));
    ASSERT_TRUE(mdmOutcomeComplete(first));
    const auto rootCertificate = [&] {
        return MDMServerController::loadPersistedState(mdmStateFile(base()),
                                                       std::make_shared<MDMCommandQueue>())
            .persisted()
            .ca.rootCertPEM;
    };
    const std::string rootBefore = rootCertificate();

    const MDMOutcome second = loop_.run(revalidateBaseMDMPolicy(context_, options()));

    EXPECT_TRUE(mdmOutcomeComplete(second));
    EXPECT_EQ(second.log, (std::vector<std::string>{
                              "re-pinned mdm.morvane.internal to the guest gateway",
                              "mdmclient nudge: ok via `sudo profiles renew -type enrollment`",
                              "acknowledged 2 InstallProfile command(s)",
                              "verified installed profiles: xyz.ferrowind.morvane.vmagent.pppc, "
                              "xyz.ferrowind.morvane.notifications",
                          }));
    EXPECT_EQ(stateProfileIdentifiers(), identifiers_);
    EXPECT_EQ(rootCertificate(), rootBefore) << "the push keeps the CA";
    EXPECT_TRUE(MacVMBaseStatus::read(base().root).mdmEnrolled);
    ASSERT_EQ(context_.requests.size(), 2u);
    EXPECT_NE(context_.requests[0].macAddress, context_.requests[1].macAddress)
        << "a new MAC address per pass";
    EXPECT_NE(latestTranscript("push").find("step re-pinned mdm.morvane.internal"), std::string::npos);
}

// A guest that lost its enrollment while the bundle kept its MDM state is enrolled again with
// the same CA and device identity; a revalidation cancelled meanwhile records nothing.
TEST_F(MDMPolicyPass, ReenrollsAWipedGuestWithTheSameIdentity) {
    const MDMServerController made = loadOrCreateMDMController(base());
    context_.cancelled = true;

    const MDMOutcome outcome = loop_.run(revalidateBaseMDMPolicy(context_, options()));

    EXPECT_TRUE(mdmOutcomeComplete(outcome));
    EXPECT_TRUE(outcome.log.at(0).starts_with("staged MDM artifacts into ")) << "an enrollment, not a push";
    const MDMServerController after =
        MDMServerController::loadPersistedState(mdmStateFile(base()), std::make_shared<MDMCommandQueue>());
    EXPECT_EQ(after.persisted().ca.rootCertPEM, made.persisted().ca.rootCertPEM);
    EXPECT_EQ(after.persisted().deviceIdentity.certificatePEM,
              made.persisted().deviceIdentity.certificatePEM);
    EXPECT_EQ(after.profileIdentifiers, identifiers_);
    EXPECT_FALSE(MacVMBaseStatus::read(base().root).mdmEnrolled) << "cancelled work writes no status";
}

TEST_F(MDMPolicyPass, AGuestThatNeverAcknowledgesTimesOutTheDrain) {
    context_.guestMode = "never-ack";
    auto passOptions = options();
    passOptions.approvalTimeoutSeconds = 20;
    passOptions.nudgeIntervalSeconds = 6;
    try {
        loop_.run(mdmPolicyPass(context_, base(), passOptions));
        FAIL() << "an unacknowledged queue was accepted";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::drainTimedOut);
        EXPECT_STREQ(error.what(), "MDM command drain timed out with 1 still queued")
            << "one command in flight, one still queued";
    }
    const std::string transcript = latestTranscript("enroll");
    EXPECT_NE(transcript.find("step drain nudge 1 ("), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(" queued): ok via `sudo profiles renew -type enrollment`"), std::string::npos);
    EXPECT_NE(transcript.find("step drain nudge 2 "), std::string::npos) << "a nudge per interval";
    EXPECT_NE(transcript.find("step drain timed out with 1 command(s) still queued"), std::string::npos);
    EXPECT_NE(transcript.find("step FAILED at queue-drain: MDM command drain timed out with 1 still queued"),
              std::string::npos);
    EXPECT_TRUE(stateProfileIdentifiers().empty()) << "a failed enrollment records no profiles";
    EXPECT_FALSE(MacVMBaseStatus::read(base().root).mdmEnrolled);
    EXPECT_TRUE(context_.held.empty());
    EXPECT_TRUE(tmpIsEmpty()) << "without the hold the staging share goes";
    EXPECT_FALSE(context_.lastMaintenance());
}

// The guest refuses the second profile; with the hold setting unset (on) the guest stays up.
TEST_F(MDMPolicyPass, ARefusedProfileFailsTheAcknowledgementAndHoldsTheGuest) {
    context_.guestMode = "refuse-second";
    context_.settings().remove(MacVMSettings::holdBaseOnMDMFailureKey);
    std::string message;
    try {
        loop_.run(mdmPolicyPass(context_, base(), options()));
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::policyCommandsFailed);
        message = error.what();
    }
    EXPECT_TRUE(message.starts_with("MDM policy commands did not all acknowledge: ")) << message;
    EXPECT_NE(message.find("=Acknowledged"), std::string::npos) << message;
    EXPECT_NE(message.find("=Error"), std::string::npos) << message;
    EXPECT_NE(latestTranscript("enroll").find("step FAILED at command-acknowledgement: "), std::string::npos);

    ASSERT_EQ(context_.held.size(), 1u) << "the failed guest is held for inspection";
    EXPECT_FALSE(tmpIsEmpty()) << "the held guest keeps its staging share";
    for (const auto& share : fs::directory_iterator(folder_.path / "tmp")) {
        EXPECT_TRUE(fs::exists(share.path() / "mdm-enroll.sh"));
        EXPECT_FALSE(fs::exists(share.path() / "morvane-mdm-enroll.mobileconfig"))
            << "the installed profile, with the device identity, left the share";
    }
    EXPECT_FALSE(context_.lastMaintenance());
    // Still running: its agent answers.
    MacVMMachineCommandEngine engine(std::make_shared<MacVMUnixSocketChannel>(folder_.path / "run-1"), "held",
                                     loop_.executor());
    EXPECT_TRUE(loop_.run(verifyEnrolled(engine, MDMGuestTarget{"held"})));
}

TEST_F(MDMPolicyPass, RefusesToEnrollAGuestEnrolledUnderAnotherIdentity) {
    std::ofstream(folder_.path / "guest" / "state.json") << R"({"enrolled": true, "installed": []})";
    try {
        loop_.run(mdmPolicyPass(context_, base(), options()));
        FAIL() << "an orphaned enrollment was enrolled again";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::orphanedEnrollment);
        EXPECT_EQ(
            std::string(error.what()),
            "the guest MDM enrollment has no matching host identity: the guest reports User Approved, but " +
                mdmStateFile(base()).string() +
                " is absent; refusing to replace its CA or attempt a second enrollment");
    }
    EXPECT_FALSE(fs::exists(mdmStateFile(base()))) << "no CA was made for it";
}

TEST_F(MDMPolicyPass, RefusesWithoutADisplaySurfaceOrAProvisionedBase) {
    context_.surface = nullptr;
    try {
        loop_.run(mdmPolicyPass(context_, base(), options()));
        FAIL();
    } catch (const MacVMError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to provision the base VM: the MDM validation pass needs the app's display "
                     "surface for User-Approved enrollment");
    }
    EXPECT_TRUE(context_.maintenances.empty());
    EXPECT_TRUE(tmpIsEmpty());

    context_.surface = scripted_;
    MacVMBaseStatus status = MacVMBaseStatus::read(base().root);
    status.agentInstalled = false;
    status.write(base().root);
    try {
        loop_.run(revalidateBaseMDMPolicy(context_, options()));
        FAIL();
    } catch (const MacVMError& error) {
        EXPECT_NE(std::string(error.what()).find("this base has no account/in-guest agent yet"),
                  std::string::npos);
    }
    fs::remove(base().root / "Disk.img");
    try {
        loop_.run(revalidateBaseMDMPolicy(context_, options()));
        FAIL();
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::baseImageMissing);
    }
    EXPECT_TRUE(context_.requests.empty()) << "nothing was booted";
}

// Commands in an unregistered base guest keep the engine's bounds: a command past its limit is
// killed and answers -1 with the time-out note.
TEST_F(MDMPolicyPass, MachineCommandsKillACommandPastItsLimit) {
    context_.consent = "blocked";
    MacVMMachineRequest request;
    request.name = "base-mdm-policy";
    request.mounts = {MacVMSpec::Mount{(folder_.path / "tmp").string(), "morvane-provision"}};
    const MacVMMachine machine = context_.makeMachine(request);
    loop_.run(machine.instance->start());
    loop_.run(MacVMAgentClient::awaitReady(machine.channel, "base-mdm-policy"));
    MacVMMachineCommandEngine engine(machine.channel, "base-mdm-policy", loop_.executor());

    const MacVMRunResult gateway = loop_.run(engine.run("base-mdm-policy", std::string(mdmGatewayCommand),
                                                        std::nullopt, {}, false, 30'000'000'000));
    EXPECT_EQ(gateway.exitCode, 0);
    EXPECT_EQ(gateway.stdout, "10.0.2.2");
    const MacVMRunResult hung = loop_.run(
        engine.run("base-mdm-policy", "/bin/ls x && echo GRANTED", std::nullopt, {}, false, 1'000'000'000));
    EXPECT_EQ(hung.exitCode, -1);
    EXPECT_NE(hung.stderr.find("exceeded"), std::string::npos) << hung.stderr;
}

// ---- The network-volumes consent pass -------------------------------------------------------

MacVMConsentPassOptions consentTestOptions(const fs::path& tmp, std::vector<std::string> failures,
                                           double shareTouchSeconds = 30) {
    MacVMConsentPassOptions options;
    options.temporaryRoot = tmp;
    options.agentReadySeconds = 60;
    options.shareTouchSeconds = shareTouchSeconds;
    options.verifyBaseReadiness =
        [failures](const MacVMMachine&,
                   std::string hostPath) -> boost::asio::awaitable<MacVMConsentReadiness> {
        EXPECT_EQ(testing::mdmFileText(fs::path(hostPath) / "probe"),
                  "morvane network-volumes consent probe\n");
        co_return MacVMConsentReadiness{failures, "all good"};
    };
    return options;
}

TEST_F(MDMPolicyPass, ConsentPassProvesTheShareAndTheReadiness) {
    loop_.run(networkVolumesConsentPass(context_, base(), consentTestOptions(folder_.path / "tmp", {})));
    ASSERT_EQ(context_.requests.size(), 1u);
    const auto& mount = context_.requests[0].mounts.at(0);
    EXPECT_EQ(mount.name, "morvane-consent");
    EXPECT_EQ(mount.guestPath,
              "/Users/" + MacVMSettings::sshUser(context_.settings()) + "/morvane-readiness-probe");
    EXPECT_TRUE(tmpIsEmpty());
    EXPECT_FALSE(context_.lastMaintenance());
    EXPECT_NE(guestLog().find("/bin/ls '/Users/"), std::string::npos) << guestLog();

    try {
        loop_.run(networkVolumesConsentPass(
            context_, base(), consentTestOptions(folder_.path / "tmp", {"agent missing", "no shell"})));
        FAIL();
    } catch (const MacVMError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to provision the base VM: the base failed its readiness check, so it was "
                     "not marked usable: agent missing; no shell. Clones of it would break the same "
                     "way; fix the cause and rebuild.");
    }
}

TEST_F(MDMPolicyPass, ConsentPassRefusesABlockedShare) {
    context_.consent = "blocked";
    bool checked = false;
    // The listing hangs on the prompt: the limit, not the exit, decides.
    auto consentOptions = consentTestOptions(folder_.path / "tmp", {}, 3);
    consentOptions.verifyBaseReadiness = [&](const MacVMMachine&,
                                             std::string) -> boost::asio::awaitable<MacVMConsentReadiness> {
        checked = true;
        co_return MacVMConsentReadiness{};
    };
    try {
        loop_.run(networkVolumesConsentPass(context_, base(), consentOptions));
        FAIL() << "a blocked share passed";
    } catch (const MacVMError& error) {
        EXPECT_STREQ(error.what(), "Failed to provision the base VM: the MDM Network Volumes policy did not "
                                   "authorize the production-shaped mount; no interactive fallback exists");
    }
    EXPECT_FALSE(checked);
    EXPECT_TRUE(tmpIsEmpty());
    EXPECT_FALSE(context_.lastMaintenance());
}

TEST(MacVMScreenReading, MeasuresReadsAndPointsIntoScreenshots) {
    EXPECT_EQ(clickPoint(NormalizedBox{0.25, 0.5, 0.5, 0.25}, MacVMImageSize{1920, 1200}), (Point{960, 450}));
    EXPECT_EQ(clickPoint(NormalizedBox{0.25, 0.25, 0.5, 0.5}, MacVMImageSize{2.6, 2.6}), (Point{2, 2}))
        << "the size is rounded first, then a centre on a half pixel rounds away from zero";
    EXPECT_FALSE(
        imageSizeOfJPEG(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'}));
    const auto blank = testing::mdmEncodeJPEG(std::vector<std::uint8_t>(320 * 200 * 3, 0xff), 320, 200);
    ASSERT_TRUE(blank);
    EXPECT_EQ(imageSizeOfJPEG(*blank), (MacVMImageSize{320, 200}));
    testing::ThreadLoop loop(std::chrono::seconds(120));
    EXPECT_TRUE(loop.run(recognizeTextLines(*blank)).empty()) << "a blank screen has no text";
}

TEST(MDMConsentPass, QuotesTheGuestPath) {
    EXPECT_EQ(shareTouchScript("P", "/Users/o'neil/morvane-readiness-probe"),
              "P\n/bin/ls '/Users/o'\\''neil/morvane-readiness-probe' >/dev/null 2>&1 && echo GRANTED");
}

} // namespace
} // namespace morvane
