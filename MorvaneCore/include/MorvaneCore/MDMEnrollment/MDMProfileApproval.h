#pragma once

// Approving the enrollment profile in the guest's settings as a person would: capture the
// screen, read it, click the profile's row, press Enroll or Install, type the guest account's
// password into each password sheet, until the guest itself reports a User Approved enrollment,
// the screen shows an install failure, or the time runs out. Every frame and step goes to the
// attempt's diagnostics.
//
// The password is used for typing into a password field only: no command line, log, step, frame
// or error ever carries it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/MDMEnrollment/MDMGuestChecks.h"
#include "MorvaneCore/MDMEnrollment/MDMScreenClassifier.h"

namespace morvane {

struct MacVMBundle;
class MacVMSurfaceHost;
class MDMDiagnosticsRecorder;
class MDMTextRecognizer;

inline constexpr const char* deviceManagementPaneCandidates[] = {
    "x-apple.systempreferences:com.apple.Profiles-Settings.extension",
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension",
    "x-apple.systempreferences:com.apple.preferences.configurationprofiles",
};

// The run's clock and its pauses; the default is the monotonic clock and real timers. A pause
// never fails.
struct MDMApprovalClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
    static MDMApprovalClock monotonic();
};

struct MDMProfileApprovalContext {
    MacVMEngine& engine;   // guest commands
    MDMGuestTarget target; // also the surface name
    const MacVMBundle& bundle;
    MacVMSurfaceHost& surface;
    MDMTextRecognizer& recognizer;
    MDMDiagnosticsRecorder* recorder = nullptr; // no frames and steps without one
    // The guest account's password; raising ends the run before anything else happens.
    std::function<std::string()> resolveAgentPassword;
    MDMApprovalClock clock = MDMApprovalClock::monotonic();
};

// Returns once `isComplete` answers true. Raises what `resolveAgentPassword` raises,
// `MDMOrchestrationError` `profileInstallRejected` when the screen shows an install failure and
// `enrollmentNotApproved` when `approvalTimeoutSeconds` pass.
boost::asio::awaitable<void>
installProfileViaComputerUse(MDMProfileApprovalContext context, ProfileTarget profile,
                             double approvalTimeoutSeconds,
                             std::function<boost::asio::awaitable<bool>()> isComplete);

} // namespace morvane
