#pragma once

// The last boot of a macOS base build: the base is booted with a shared folder shaped like the
// ones its clones get, and must read it without the guest's network-volume consent prompt,
// which the MDM policy profile pre-authorises; then the base readiness check runs on the same
// boot and the base is shut down. There is no interactive fallback: a blocked share refuses the
// base.
//
// Runs on the base work's executor, one base work at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"

namespace morvane {

// The instance label, surface name, maintenance name and exec-channel label of the pass.
inline constexpr std::string_view baseConsentSurfaceName = "base-consent";
inline constexpr std::string_view consentProbeFileName = "probe";
inline constexpr std::string_view consentProbeContents = "morvane network-volumes consent probe\n";

// What the readiness check reports; the base is usable when `failures` is empty.
struct MacVMConsentReadiness {
    std::vector<std::string> failures;
    std::string summary;
};

struct MacVMConsentPassOptions {
    // The base readiness check on the booted machine, given the probe folder's host path.
    std::function<boost::asio::awaitable<MacVMConsentReadiness>(const MacVMMachine&, std::string hostPath)>
        verifyBaseReadiness;
    // The script that mounts the shares at their guest paths; none or an empty answer: nothing.
    std::function<std::optional<std::string>(const std::vector<MacVMSpec::Mount>&)> hostPathRecreationScript;
    // The orderly shutdown inside the guest; none: the machine is stopped.
    std::function<boost::asio::awaitable<void>(const MacVMMachine&)> shutdownBaseGuest;
    // Where the probe folder is made; none: the system's temporary folder.
    std::optional<std::filesystem::path> temporaryRoot;
    double agentReadySeconds = 300;
    // A listing blocked on the consent prompt hangs: this long decides a negative answer.
    double shareTouchSeconds = 10;
};

// The share of the probe folder, mounted at "/Users/<guestUser>/morvane-readiness-probe".
MacVMSpec::Mount consentProbeMount(const std::string& hostDirectory, const std::string& guestUser);

// The script the guest runs: the prologue, then a listing of `guestPath` that prints GRANTED.
std::string shareTouchScript(const std::string& prologue, const std::string& guestPath);

// Whether the guest listed the mounted probe folder within the time limit. Throws
// MacVMError::agentUnavailable when no exec channel opens.
boost::asio::awaitable<bool> shareTouchGranted(const MacVMMachine& machine, std::string hostPath,
                                               std::string guestUser, const MacVMConsentPassOptions& options,
                                               boost::asio::any_io_executor executor);

// Returns when the base passed. Throws MacVMError provisionFailed (no surface, no boot, a blocked
// share, readiness failures), the probe folder's error, the agent wait's and the check's.
boost::asio::awaitable<void> networkVolumesConsentPass(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                       MacVMConsentPassOptions options);

} // namespace morvane
