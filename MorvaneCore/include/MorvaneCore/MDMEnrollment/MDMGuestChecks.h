#pragma once

// The commands the MDM enrollment runs in a macOS guest and how it judges their answers: the
// runner every enrollment command goes through (60 s, about 64 KiB per stream), the CA-trust and
// reachability probes, the pre-flight, the state capture for diagnostics, the check-in nudge,
// the acknowledgement and installed-profile checks, and two formatters of command output.
//
// The script texts are built by the `mdm…Script` functions; every value put into them is
// shell-quoted. Commands beginning with sudo rely on the password-less sudo of the guest agent
// account. Probes and the state capture never throw; they answer with verdict texts or step
// lines. All operations run on the caller's executor and suspend on the guest command.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

class MDMCommandQueue;
struct MDMConfiguration;
class MDMDiagnosticsRecorder;

// A guest the engine knows by name.
struct MDMGuestTarget {
    std::string name;
};

// Exit code (−1 after the time-out), standard output, standard error.
using MDMGuestCommandResult = MacVMRunResult;

inline constexpr std::string_view mdmGuestSharePath = "/Volumes/My Shared Files/morvane-provision";
inline constexpr std::uint64_t mdmGuestCommandTimeoutNanos = 60'000'000'000;
inline constexpr std::string_view mdmRootCACommonName = "Morvane MDM Root CA";
inline constexpr const char* mdmCheckInTriggers[] = {
    "sudo profiles renew -type enrollment",
    "sudo launchctl kickstart -k system/com.apple.mdmclient.daemon",
};
// Passed to `log show --predicate` as one quoted argument.
inline constexpr std::string_view mdmGuestLogPredicate =
    "subsystem == \"com.apple.ManagedClient\" OR process == \"mdmclient\" OR process == \"profiles\" OR "
    "process == \"ManagedClient\" OR process == \"System Settings\" OR process == \"ProfileHelper\" OR "
    "process == \"ProfilesSettingsExt\" OR process == \"securityd\" OR process == \"trustd\" OR process == "
    "\"apsd\"";

// The value in single quotes, each single quote inside written as '\''.
std::string mdmShellQuoted(std::string_view value);

// The scripts, as the guest shell runs them.
std::string mdmCATrustProbeScript();
std::string mdmReachabilityProbeScript(const MDMConfiguration& config);
// `keychainPassword` locks the pre-flight's throwaway keychain; a fresh random one per run.
std::string mdmPreflightScript(const MDMConfiguration& config, std::string_view keychainPassword);
std::string mdmGuestStateScript();
inline constexpr std::string_view mdmInstalledProfilesCommand =
    "sudo profiles show -type configuration -output stdout-xml";

// Raises what the engine raises when no exec channel can be opened.
boost::asio::awaitable<MDMGuestCommandResult> runMDMGuest(MacVMEngine& engine, MDMGuestTarget target,
                                                          std::string command);

boost::asio::awaitable<std::string> probeCATrusted(MacVMEngine& engine, MDMGuestTarget target);
boost::asio::awaitable<std::string> probeMDMReachability(MacVMEngine& engine, MDMGuestTarget target,
                                                         const MDMConfiguration& config);
// Whether a pre-flight's output lets the enrollment go on.
bool mdmPreflightPassed(std::string_view output);
// Raises runner errors, and `MDMOrchestrationError` `preflightFailed` with at most 600 characters
// of each stream.
boost::asio::awaitable<void> preflightEnrollment(MacVMEngine& engine, MDMGuestTarget target,
                                                 const MDMConfiguration& config,
                                                 MDMDiagnosticsRecorder* recorder);
boost::asio::awaitable<void> captureGuestMDMState(MacVMEngine& engine, MDMGuestTarget target,
                                                  MDMDiagnosticsRecorder* recorder, std::string label);
// "ok via `<trigger>`", or why none worked.
boost::asio::awaitable<std::string> nudgeMDMCheckIn(MacVMEngine& engine, MDMGuestTarget target);
// The number of UUIDs, all acknowledged; else raises `policyCommandsFailed` with every UUID's
// status ("Missing" for those the queue has not completed).
// `queue` is the controller's command queue.
std::int64_t acknowledgedProfileCount(const std::vector<std::string>& commandUUIDs,
                                      const MDMCommandQueue& queue);
// The required identifiers the guest's configuration profiles do not name, in the given order.
// Raises runner errors, and `guestCommandFailed` when the inventory command fails.
boost::asio::awaitable<std::vector<std::string>>
missingInstalledProfileIdentifiers(MacVMEngine& engine, MDMGuestTarget target,
                                   std::vector<std::string> requiredIdentifiers);

std::string indentedGuestOutput(std::string_view stdoutText, std::string_view stderrText);
std::string boundedGuestOutput(std::string_view stdoutText, std::string_view stderrText, std::size_t limit);

// Copies the share's host side into the run's staged/ folder; step lines tell how it went.
void preserveStagedArtifacts(const std::filesystem::path& from, MDMDiagnosticsRecorder* recorder);

} // namespace morvane
