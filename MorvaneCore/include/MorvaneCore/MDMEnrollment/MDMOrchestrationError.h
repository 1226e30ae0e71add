#pragma once

// The error of the guest MDM enrollment. It reaches the user only through `what()`, so every
// case carries a whole sentence behind its fixed prefix.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane {

class MDMOrchestrationError : public std::runtime_error {
public:
    enum class Kind {
        guestCommandFailed,     // "MDM guest step failed: " + text
        enrollmentNotApproved,  // "MDM enrollment not approved: " + text
        missingPolicyAssets,    // "required MDM policy assets are missing: " + names joined by ", "
        invalidPolicyProfile,   // "invalid MDM policy profile: " + text
        orphanedEnrollment,     // "the guest MDM enrollment has no matching host identity: " + text
        policyCommandsFailed,   // "MDM policy commands did not all acknowledge: " + "uuid=status, …"
        profilesMissing,        // "MDM reported success but required profiles are missing: " + names
        drainTimedOut,          // "MDM command drain timed out with N still queued"
        preflightFailed,        // "MDM pre-flight failed — … : " + text
        profileInstallRejected, // "macOS rejected the enrollment profile at install time. …"
    };

    // The cases with a text payload.
    MDMOrchestrationError(Kind kind, std::string text);
    // `missingPolicyAssets`, `profilesMissing`.
    MDMOrchestrationError(Kind kind, std::vector<std::string> names);
    static MDMOrchestrationError policyCommandsFailed(std::map<std::string, std::string> statuses);
    static MDMOrchestrationError drainTimedOut(std::int64_t pending);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::vector<std::string>& names() const { return names_; }
    const std::map<std::string, std::string>& statuses() const { return statuses_; }
    std::int64_t pending() const { return pending_; }

private:
    MDMOrchestrationError(Kind kind, std::string text, std::vector<std::string> names,
                          std::map<std::string, std::string> statuses, std::int64_t pending);

    Kind kind_;
    std::string text_;
    std::vector<std::string> names_;
    std::map<std::string, std::string> statuses_;
    std::int64_t pending_ = 0;
};

} // namespace morvane
