#pragma once

// Putting a macOS base under the embedded MDM server: the per-bundle controller state, the host
// address the guest reaches the server on, the User Approved check, the enrollment proper
// (stage, queue, serve, enroll script, pre-flight, open the profile, approve it on screen, wait
// for the guest to collect the queued profiles, verify, record) and the push of profiles to a
// guest that is already enrolled.
//
// Every guest command goes through `runMDMGuest` on the engine given; the enrollment and the
// push run on the caller's executor and suspend on guest commands, the approval and the drain
// waits. One MDM server per run, stopped on every exit after it started.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/MDM/MDMServerController.h"
#include "MorvaneCore/MDMEnrollment/MDMGuestChecks.h"
#include "MorvaneCore/MDMEnrollment/MDMProfileApproval.h"

namespace morvane {

class MacVMSurfaceHost;
class MDMTextRecognizer;

// What an enrollment or a push came to; `log` holds the progress lines in order.
struct MDMOutcome {
    bool enrolled = false;
    std::int64_t profilesInstalled = 0;
    std::vector<std::string> log;
};

// The name the enroll script pins to the guest's gateway in its hosts file.
inline constexpr std::string_view mdmServerDNSName = "mdm.morvane.internal";
inline constexpr std::int64_t mdmServerPort = 8443;
inline constexpr std::string_view mdmOrganization = "Morvane";
inline constexpr std::string_view mdmDeviceName = "Morvane macOS Guest";
inline constexpr std::string_view mdmEnrollScriptMarker = "MDM_ENROLL_STAGED";
inline constexpr std::string_view mdmProfileOpenedMarker = "MDM_ENROLL_PROFILE_OPENED";
inline constexpr std::string_view mdmGatewayCommand =
    "/sbin/route -n get default 2>/dev/null | /usr/bin/awk '/gateway:/{print $2; exit}'";
inline constexpr std::string_view mdmEnrollmentStatusCommand = "profiles status -type enrollment";

// The bundle's "mdm-state.json" with an empty queue, or a fresh controller (port `port`, a new
// push topic) written there first. Throws the load's, the creation's or the write's error.
MDMServerController loadOrCreateMDMController(const MacVMBundle& bundle, std::int64_t port = mdmServerPort);
std::filesystem::path mdmStateFile(const MacVMBundle& bundle);

// The dotted IPv4 address in `text` (blanks around it allowed, leading zeros dropped), or none
// for anything else, and for 0.x, 127.x, multicast and above, and the broadcast address.
std::optional<std::string> validatedMDMGateway(std::string_view text);
// The guest's default gateway, the host's address on its NAT network. Throws what the guest
// command throws, and `guestCommandFailed` when no usable address came back.
boost::asio::awaitable<std::string> discoverMDMHostBindAddress(MacVMEngine& engine, MDMGuestTarget target);
// Whether the guest reports a User Approved enrollment; false when the command cannot run.
boost::asio::awaitable<bool> verifyEnrolled(MacVMEngine& engine, MDMGuestTarget target);
// Whether `profiles status` output tells of a User Approved enrollment.
bool mdmEnrollmentStatusApproved(std::string_view output);

// The server's progress when no diagnostics run exists: the system log, "[mdm] " + line.
void mdmUnifiedLogSink(const std::string& line);

// What the enrollment needs beyond the guest's commands: the display it approves the profile
// on and the guest account's password for the password sheets (never logged).
struct MDMEnrollmentEnvironment {
    MacVMEngine& engine;
    MDMGuestTarget target;
    MacVMSurfaceHost& surface;
    MDMTextRecognizer& recognizer;
    std::function<std::string()> resolveAgentPassword;
    MDMApprovalClock clock = MDMApprovalClock::monotonic();
    // Between check-in nudges while the queue drains.
    double nudgeIntervalSeconds = 25;
};

// Returns an outcome with `enrolled` true and the acknowledged count, or throws: the errors of
// the steps (`MDMOrchestrationError` cases, the guest's, the server's, the state file's).
// `approvalTimeoutSeconds` bounds the approval and, once more, the drain wait. `controller`
// none: `loadOrCreateMDMController(bundle)`.
boost::asio::awaitable<MDMOutcome>
enrollBaseInMDM(MDMEnrollmentEnvironment environment, MacVMBundle bundle, std::filesystem::path shareDir,
                std::string hostBindAddress, std::vector<std::vector<std::uint8_t>> profiles,
                std::optional<MDMServerController> controller, double approvalTimeoutSeconds);

// The hosts re-pin command of a push; the name is shell-quoted and escaped for the pattern.
std::string mdmHostsRepinCommand(const std::string& serverDNSName);

// Installs `profiles` on an enrolled guest: queue, serve, re-pin the server's name, nudge the
// check-in, wait up to `timeoutSeconds` for the queue to drain, verify, and record in
// `baseBundle`'s state when one is given.
boost::asio::awaitable<MDMOutcome> pushProfiles(MacVMEngine& engine, MDMGuestTarget target,
                                                std::vector<std::vector<std::uint8_t>> profiles,
                                                MDMServerController controller, std::string hostBindAddress,
                                                double timeoutSeconds, std::optional<MacVMBundle> baseBundle);

} // namespace morvane
