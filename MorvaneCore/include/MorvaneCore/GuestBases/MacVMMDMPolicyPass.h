#pragma once

// The MDM policy pass of a macOS base: boot the base with a fresh staging share, show its display
// on the application's surface, wait for its agent, find the host address the guest reaches,
// then enroll it in the embedded MDM server or, when it is enrolled already under this bundle's
// MDM state, only push the policy profiles; shut it down. On failure the guest is held running
// for inspection when the settings ask (the default), else stopped. The revalidation reruns the
// pass on the existing base and records a complete outcome in its status.
//
// Runs on the base work's executor, one base work at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/MDMEnrollment/MDMBaseEnrollment.h"

namespace morvane {

class MDMTextRecognizer;

// The instance label, surface name, maintenance name and guest target of the pass.
inline constexpr std::string_view baseMDMPolicySurfaceName = "base-mdm-policy";
inline constexpr std::string_view mdmProvisionShareName = "morvane-provision";
inline constexpr std::int64_t builtInMDMPolicyProfileCount = 2;

// What the pass takes from its neighbours, and its time limits.
struct MacVMMDMPolicyPassOptions {
    // The guest account's password, typed into the approval's password sheets only.
    std::function<std::string()> resolveAgentPassword;
    // The orderly shutdown inside the guest; none: the machine is stopped.
    std::function<boost::asio::awaitable<void>(const MacVMMachine&)> shutdownBaseGuest;
    // None: Tesseract's.
    std::function<std::unique_ptr<MDMTextRecognizer>()> makeRecognizer;
    // The staged guest agent bundle whose code requirement the profiles carry; none:
    // "macvm/MorvaneVMAgent.app" under the resources root.
    std::optional<std::filesystem::path> agentApp;
    // The source checkout the application runs from, when it does: its "guest/macvm" holds the
    // profiles too.
    std::optional<std::filesystem::path> devRepoRoot;
    // Where the staging share is made; none: the system's temporary folder.
    std::optional<std::filesystem::path> temporaryRoot;
    double agentReadySeconds = 300;
    double approvalTimeoutSeconds = 300;
    double pushTimeoutSeconds = 300;
    double nudgeIntervalSeconds = 25;
    // The port a fresh MDM state serves on.
    std::int64_t freshServerPort = mdmServerPort;
};

// Boots `bundle` for the pass and returns the enrollment's or the push's outcome. Throws
// MacVMError provisionFailed (no surface; the base did not boot), the agent wait's error,
// `MDMOrchestrationError` orphanedEnrollment, and the errors of the policy profiles, the
// controller, the enrollment and the push.
boost::asio::awaitable<MDMOutcome> mdmPolicyPass(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                 MacVMMDMPolicyPassOptions options);

// Reruns the pass on "base" under the storage root and, when the outcome is complete, sets
// `mdmEnrolled` and `profilesInstalled` in its status (not written once the work was cancelled).
// The caller refuses first while other base work runs or a guest is held (baseBusy) and marks
// the base as building for the duration. Throws MacVMError baseImageMissing,
// provisionFailed (no account or agent yet), and what the pass throws.
boost::asio::awaitable<MDMOutcome> revalidateBaseMDMPolicy(MacVMBaseWorkContext& context,
                                                           MacVMMDMPolicyPassOptions options);

// Enrolled, with both policy profiles.
bool mdmOutcomeComplete(const MDMOutcome& outcome);

} // namespace morvane
