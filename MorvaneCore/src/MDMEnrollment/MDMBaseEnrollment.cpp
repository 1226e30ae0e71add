#include "MorvaneCore/MDMEnrollment/MDMBaseEnrollment.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "MorvaneCore/MDM/MDMServer.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/MDMEnrollment/MDMPolicyProfiles.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using EnrollmentClock = std::chrono::steady_clock;

namespace {

std::string enrollmentTrimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string enrollmentLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first `limit` characters, not cutting a UTF-8 sequence.
std::string enrollmentHead(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (count == limit) break;
            ++count;
        }
        ++end;
    }
    return text.substr(0, end);
}

std::string enrollmentTail(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t start = text.size();
    while (start > 0 && count < limit) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(start);
}

std::string enrollmentDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

EnrollmentClock::duration enrollmentSeconds(double seconds) {
    return std::chrono::duration_cast<EnrollmentClock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// The progress lines of one run: the outcome's log and the diagnostics transcript together.
struct EnrollmentLog {
    std::shared_ptr<MDMDiagnosticsRecorder> recorder;
    std::vector<std::string> lines;

    void outcome(std::string line) {
        step(line);
        lines.push_back(std::move(line));
    }
    void step(const std::string& line) const {
        if (recorder) recorder->step(line);
    }
};

// The server of one run: listening from `start` until the run's frame goes, whatever the exit.
struct EnrollmentServer {
    std::unique_ptr<MorvaneMDMServer> server;

    ~EnrollmentServer() {
        if (server) server->stop();
    }
};

std::unique_ptr<MorvaneMDMServer>
enrollmentStartServer(const MDMServerController& controller,
                      const std::shared_ptr<MDMDiagnosticsRecorder>& recorder, const std::string& host) {
    auto server = controller.makeServer(true, recorder ? recorder->serverDebugLog() : nullptr,
                                        recorder ? MorvaneMDMServer::LogSink(recorder->protocolLogSink())
                                                 : MorvaneMDMServer::LogSink(mdmUnifiedLogSink));
    // The root's name constraints permit the server's DNS name and no IP address, so a leaf that
    // also named the gateway would be refused by the guest: the leaf carries the name alone.
    server->start(host, {});
    return server;
}

asio::awaitable<void> enrollmentSleep(const MDMApprovalClock& clock, EnrollmentClock::duration pause) {
    auto sleeping = clock.sleep(pause);
    co_await std::move(sleeping);
}

} // namespace

fs::path mdmStateFile(const MacVMBundle& bundle) {
    return bundle.root / MDMServerController::stateFileName;
}

MDMServerController loadOrCreateMDMController(const MacVMBundle& bundle, std::int64_t port) {
    const fs::path file = mdmStateFile(bundle);
    std::error_code error;
    if (fs::exists(file, error))
        return MDMServerController::loadPersistedState(file, std::make_shared<MDMCommandQueue>());
    const auto config =
        MDMConfiguration::generate(std::string(mdmServerDNSName), port, std::string(mdmOrganization),
                                   std::string(mdmDeviceName), enrollmentLower(makeUUIDString()));
    auto controller = MDMServerController::makeFresh(config, Date::now());
    controller.writePersistedState(file);
    return controller;
}

std::optional<std::string> validatedMDMGateway(std::string_view text) {
    const std::string trimmed = enrollmentTrimmed(text);
    if (trimmed.empty()) return std::nullopt;
    if (std::any_of(trimmed.begin(), trimmed.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
        return std::nullopt;
    std::vector<std::string> pieces{""};
    for (const char c : trimmed) {
        if (c == '.')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    if (pieces.size() != 4) return std::nullopt;
    std::vector<int> octets;
    for (const auto& piece : pieces) {
        if (piece.empty() || piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return std::nullopt;
        const int value = std::stoi(piece);
        if (value > 255) return std::nullopt;
        octets.push_back(value);
    }
    if (octets[0] == 0 || octets[0] == 127 || octets[0] > 223) return std::nullopt;
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) +
           "." + std::to_string(octets[3]);
}

asio::awaitable<std::string> discoverMDMHostBindAddress(MacVMEngine& engine, MDMGuestTarget target) {
    auto running = runMDMGuest(engine, std::move(target), std::string(mdmGatewayCommand));
    const MDMGuestCommandResult result = co_await std::move(running);
    if (result.exitCode == 0) {
        if (auto address = validatedMDMGateway(result.stdout)) co_return *address;
    }
    const std::string output = enrollmentTrimmed(result.stdout + result.stderr);
    std::string text = "could not discover a usable IPv4 NAT gateway";
    if (!output.empty()) text += ": " + enrollmentHead(output, 400);
    throw MDMOrchestrationError(MDMOrchestrationError::Kind::guestCommandFailed, text);
}

bool mdmEnrollmentStatusApproved(std::string_view output) {
    const std::string lower = enrollmentLower(std::string(output));
    return lower.find("user approved") != std::string::npos ||
           lower.find("mdm enrollment: yes") != std::string::npos;
}

asio::awaitable<bool> verifyEnrolled(MacVMEngine& engine, MDMGuestTarget target) {
    std::optional<MDMGuestCommandResult> result;
    try {
        auto running = runMDMGuest(engine, std::move(target), std::string(mdmEnrollmentStatusCommand));
        result = co_await std::move(running);
    } catch (const std::exception&) {
        co_return false;
    }
    co_return mdmEnrollmentStatusApproved(result->stdout + result->stderr);
}

void mdmUnifiedLogSink(const std::string& line) {
    logNotice(LogCategory::platform, "[mdm] " + line);
}

asio::awaitable<MDMOutcome> enrollBaseInMDM(MDMEnrollmentEnvironment env, MacVMBundle bundle,
                                            fs::path shareDir, std::string hostBindAddress,
                                            std::vector<std::vector<std::uint8_t>> profiles,
                                            std::optional<MDMServerController> given,
                                            double approvalTimeoutSeconds) {
    MacVMEngine& engine = env.engine;
    const MDMGuestTarget target = env.target;
    MDMServerController controller = given ? std::move(*given) : loadOrCreateMDMController(bundle);
    EnrollmentLog log{MDMDiagnosticsRecorder::start(bundle, "enroll"), {}};
    MDMDiagnosticsRecorder* recorder = log.recorder.get();

    controller.stageArtifacts(shareDir,
                              {makeUUIDString(), makeUUIDString(), makeUUIDString(), makeUUIDString()});
    const std::vector<std::string> commandUUIDs = controller.queueInstallProfiles(profiles);
    log.outcome("staged MDM artifacts into " + shareDir.filename().string() + "; queued " +
                std::to_string(profiles.size()) + " profile(s)");

    EnrollmentServer running{enrollmentStartServer(controller, log.recorder, hostBindAddress)};
    log.outcome("MDM server listening on " + hostBindAddress + ":" + std::to_string(controller.config.port));

    // Each failure after this point leaves what the guest showed and what was staged in the
    // run's diagnostics before the error goes on.
    auto failAfterCapture = [&](std::string label, std::exception_ptr error,
                                bool failedLine) -> asio::awaitable<void> {
        auto capturing = captureGuestMDMState(engine, target, recorder, label);
        co_await std::move(capturing);
        preserveStagedArtifacts(shareDir, recorder);
        if (failedLine) log.step("FAILED at " + label + ": " + enrollmentDescription(error));
        std::rethrow_exception(error);
    };

    const std::string scriptPath =
        std::string(mdmGuestSharePath) + "/" + MDMServerController::Artifact::enrollScript;
    auto scripting = runMDMGuest(engine, target, "/bin/bash " + mdmShellQuoted(scriptPath));
    const MDMGuestCommandResult script = co_await std::move(scripting);
    log.step("mdm-enroll.sh exit " + std::to_string(script.exitCode) + "\n" +
             indentedGuestOutput(script.stdout, script.stderr));
    const bool marked = script.stdout.find(mdmEnrollScriptMarker) != std::string::npos;
    if (script.exitCode != 0 || !marked)
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::guestCommandFailed,
                                    "mdm-enroll.sh exit " + std::to_string(script.exitCode) + " (marker " +
                                        (marked ? "present" : "absent") +
                                        "): " + boundedGuestOutput(script.stdout, script.stderr, 600));
    log.outcome("guest enroll staged (/etc/hosts pinned, CA root profile queued)");

    std::exception_ptr failure;
    try {
        auto checking = preflightEnrollment(engine, target, controller.config, recorder);
        co_await std::move(checking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto failing = failAfterCapture("pre-flight", failure, false);
        co_await std::move(failing);
    }
    log.outcome("pre-flight passed: server reachable and the staged profile parses");

    auto opening = runMDMGuest(
        engine, target, MDMServerController::openEnrollmentProfileCommand(std::string(mdmGuestSharePath)));
    const MDMGuestCommandResult opened = co_await std::move(opening);
    if (opened.stdout.find(mdmProfileOpenedMarker) == std::string::npos) {
        const auto error = std::make_exception_ptr(
            MDMOrchestrationError(MDMOrchestrationError::Kind::guestCommandFailed,
                                  "could not open the enrollment profile: " +
                                      boundedGuestOutput(opened.stdout, opened.stderr, 600)));
        auto failing = failAfterCapture("open-profile", error, false);
        co_await std::move(failing);
    }
    log.outcome("queued the enrollment profile");
    auto capturingBefore = captureGuestMDMState(engine, target, recorder, "before-install");
    co_await std::move(capturingBefore);

    MDMProfileApprovalContext approval{
        engine, target, bundle, env.surface, env.recognizer, recorder, env.resolveAgentPassword, env.clock};
    ProfileTarget profileTarget{"Morvane MDM Enrollment", "Enrollment"};
    std::function<asio::awaitable<bool>()> isComplete = [&engine, target]() -> asio::awaitable<bool> {
        auto verifying = verifyEnrolled(engine, target);
        co_return co_await std::move(verifying);
    };
    try {
        auto approving = installProfileViaComputerUse(approval, std::move(profileTarget),
                                                      approvalTimeoutSeconds, std::move(isComplete));
        co_await std::move(approving);
    } catch (...) {
        failure = std::current_exception();
    }
    auto probingTrust = probeCATrusted(engine, target);
    const std::string trust = co_await std::move(probingTrust);
    log.step("[after-enrollment-profile] guest CA trust: " + trust);
    auto probingReach = probeMDMReachability(engine, target, controller.config);
    const std::string reach = co_await std::move(probingReach);
    log.step("[after-enrollment-profile] guest \xE2\x86\x92 MDM server reachability: " + reach);
    if (failure) {
        auto failing = failAfterCapture("enrollment-approval", failure, true);
        co_await std::move(failing);
    }
    auto capturingInstalled = captureGuestMDMState(engine, target, recorder, "profile-installed");
    co_await std::move(capturingInstalled);
    log.outcome("drove System Settings enrollment approval");
    // The guest has installed the profile: the device identity and its password that it carries
    // do not stay in a share that a held guest keeps.
    std::error_code removeError;
    fs::remove(shareDir / MDMServerController::Artifact::profile, removeError);
    if (removeError) log.step("could not remove the staged enrollment profile: " + removeError.message());

    // The guest's MDM client collects the queued profiles at the check-ins after its enrollment;
    // a nudge now and then makes it check in sooner.
    const auto deadline = env.clock.now() + enrollmentSeconds(approvalTimeoutSeconds);
    auto nextNudge = env.clock.now();
    int attempt = 0;
    while (!controller.queue->isDrained()) {
        if (env.clock.now() >= deadline) {
            const std::int64_t pending = controller.queue->pendingCount();
            log.step("drain timed out with " + std::to_string(pending) + " command(s) still queued");
            auto failing = failAfterCapture(
                "queue-drain", std::make_exception_ptr(MDMOrchestrationError::drainTimedOut(pending)), true);
            co_await std::move(failing);
        }
        if (env.clock.now() >= nextNudge) {
            nextNudge = env.clock.now() + enrollmentSeconds(env.nudgeIntervalSeconds);
            ++attempt;
            const std::int64_t pending = controller.queue->pendingCount();
            auto nudging = nudgeMDMCheckIn(engine, target);
            const std::string nudged = co_await std::move(nudging);
            log.step("drain nudge " + std::to_string(attempt) + " (" + std::to_string(pending) +
                     " queued): " + nudged);
        }
        auto sleeping = enrollmentSleep(env.clock, std::chrono::milliseconds(500));
        co_await std::move(sleeping);
    }

    std::int64_t acknowledged = 0;
    try {
        acknowledged = acknowledgedProfileCount(commandUUIDs, *controller.queue);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto failing = failAfterCapture("command-acknowledgement", failure, true);
        co_await std::move(failing);
    }
    log.outcome("acknowledged " + std::to_string(acknowledged) + " InstallProfile command(s)");

    auto verifying = verifyEnrolled(engine, target);
    if (!co_await std::move(verifying)) {
        const auto error = std::make_exception_ptr(
            MDMOrchestrationError(MDMOrchestrationError::Kind::enrollmentNotApproved,
                                  "`profiles status -type enrollment` did not report User Approved"));
        auto failing = failAfterCapture("enrollment-verification", error, true);
        co_await std::move(failing);
    }
    log.outcome("profiles status: User Approved");

    const std::vector<std::string> identifiers = configurationProfileIdentifiers(profiles);
    auto listing = missingInstalledProfileIdentifiers(engine, target, identifiers);
    const std::vector<std::string> missing = co_await std::move(listing);
    if (!missing.empty()) {
        auto failing = failAfterCapture("profile-inventory",
                                        std::make_exception_ptr(MDMOrchestrationError(
                                            MDMOrchestrationError::Kind::profilesMissing, missing)),
                                        true);
        co_await std::move(failing);
    }
    std::string joined;
    for (const auto& identifier : identifiers)
        joined += (joined.empty() ? "" : ", ") + identifier;
    log.outcome("verified installed profiles: " + joined);

    controller.withProfileIdentifiers(identifiers).writePersistedState(mdmStateFile(bundle));
    co_return MDMOutcome{true, acknowledged, std::move(log.lines)};
}

std::string mdmHostsRepinCommand(const std::string& serverDNSName) {
    // The name goes into a root command: only a host name is accepted, and its dots are escaped
    // so that the pattern removes the lines of this name alone.
    const bool hostName = !serverDNSName.empty() &&
                          std::all_of(serverDNSName.begin(), serverDNSName.end(), [](unsigned char c) {
                              return std::isalnum(c) != 0 || c == '-' || c == '.';
                          });
    if (!hostName)
        throw std::invalid_argument("the MDM server DNS name is not a host name: \"" + serverDNSName + "\"");
    std::string pattern;
    for (const char c : serverDNSName)
        pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    return "GW=$(route -n get default 2>/dev/null | awk '/gateway:/{print $2}'); sudo sed -i '' " +
           mdmShellQuoted("/[[:space:]]" + pattern + "$/d") +
           " /etc/hosts 2>/dev/null; printf '%s %s\\n' \"$GW\" " + mdmShellQuoted(serverDNSName) +
           " | sudo tee -a /etc/hosts >/dev/null";
}

asio::awaitable<MDMOutcome> pushProfiles(MacVMEngine& engine, MDMGuestTarget target,
                                         std::vector<std::vector<std::uint8_t>> profiles,
                                         MDMServerController controller, std::string hostBindAddress,
                                         double timeoutSeconds, std::optional<MacVMBundle> baseBundle) {
    EnrollmentLog log{baseBundle ? MDMDiagnosticsRecorder::start(*baseBundle, "push") : nullptr, {}};
    const std::vector<std::string> commandUUIDs = controller.queueInstallProfiles(profiles);
    EnrollmentServer running{enrollmentStartServer(controller, log.recorder, hostBindAddress)};

    auto repinning = runMDMGuest(engine, target, mdmHostsRepinCommand(controller.config.serverDNSName));
    const MDMGuestCommandResult repin = co_await std::move(repinning);
    if (repin.exitCode != 0)
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::guestCommandFailed,
                                    "could not re-pin the MDM server: " + enrollmentTail(repin.stderr, 400));
    log.outcome("re-pinned " + controller.config.serverDNSName + " to the guest gateway");

    auto nudging = nudgeMDMCheckIn(engine, target);
    const std::string nudged = co_await std::move(nudging);
    if (!nudged.starts_with("ok via"))
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::guestCommandFailed, nudged);
    log.outcome("mdmclient nudge: " + nudged);

    const MDMApprovalClock clock = MDMApprovalClock::monotonic();
    const auto deadline = clock.now() + enrollmentSeconds(timeoutSeconds);
    while (!controller.queue->isDrained()) {
        if (clock.now() >= deadline)
            throw MDMOrchestrationError::drainTimedOut(controller.queue->pendingCount());
        auto sleeping = enrollmentSleep(clock, std::chrono::milliseconds(500));
        co_await std::move(sleeping);
    }

    const std::int64_t acknowledged = acknowledgedProfileCount(commandUUIDs, *controller.queue);
    log.outcome("acknowledged " + std::to_string(acknowledged) + " InstallProfile command(s)");
    const std::vector<std::string> identifiers = configurationProfileIdentifiers(profiles);
    auto listing = missingInstalledProfileIdentifiers(engine, target, identifiers);
    const std::vector<std::string> missing = co_await std::move(listing);
    if (!missing.empty()) throw MDMOrchestrationError(MDMOrchestrationError::Kind::profilesMissing, missing);
    std::string joined;
    for (const auto& identifier : identifiers)
        joined += (joined.empty() ? "" : ", ") + identifier;
    log.outcome("verified installed profiles: " + joined);
    if (baseBundle)
        controller.withProfileIdentifiers(identifiers).writePersistedState(mdmStateFile(*baseBundle));
    co_return MDMOutcome{true, acknowledged, std::move(log.lines)};
}

} // namespace morvane
