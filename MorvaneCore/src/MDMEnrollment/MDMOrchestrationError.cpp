#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"

#include <utility>

namespace morvane {

namespace {

std::string mdmOrchestrationJoined(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

std::string mdmOrchestrationSentence(MDMOrchestrationError::Kind kind, const std::string& text,
                                     const std::vector<std::string>& names,
                                     const std::map<std::string, std::string>& statuses,
                                     std::int64_t pending) {
    using Kind = MDMOrchestrationError::Kind;
    switch (kind) {
    case Kind::guestCommandFailed:
        return "MDM guest step failed: " + text;
    case Kind::enrollmentNotApproved:
        return "MDM enrollment not approved: " + text;
    case Kind::missingPolicyAssets:
        return "required MDM policy assets are missing: " + mdmOrchestrationJoined(names);
    case Kind::invalidPolicyProfile:
        return "invalid MDM policy profile: " + text;
    case Kind::orphanedEnrollment:
        return "the guest MDM enrollment has no matching host identity: " + text;
    case Kind::policyCommandsFailed: {
        std::vector<std::string> items;
        for (const auto& [uuid, status] : statuses)
            items.push_back(uuid + "=" + status);
        return "MDM policy commands did not all acknowledge: " + mdmOrchestrationJoined(items);
    }
    case Kind::profilesMissing:
        return "MDM reported success but required profiles are missing: " + mdmOrchestrationJoined(names);
    case Kind::drainTimedOut:
        return "MDM command drain timed out with " + std::to_string(pending) + " still queued";
    case Kind::preflightFailed:
        return "MDM pre-flight failed — the guest cannot complete this enrollment (reach=server reachable at "
               "all "
               "[required], profile=staged profile parses as plist or cms [required], ssl=CA in the system "
               "trust "
               "store [advisory — the profile pins its own CA instead], tls=curl/LibreSSL handshake "
               "[advisory]): " +
               text;
    case Kind::profileInstallRejected:
        return "macOS rejected the enrollment profile at install time. On-screen: " + text + ". " +
               "The ManagedClient log in this attempt's diagnostics names the failing " + "validation step.";
    }
    return text;
}

} // namespace

MDMOrchestrationError::MDMOrchestrationError(Kind kind, std::string text, std::vector<std::string> names,
                                             std::map<std::string, std::string> statuses,
                                             std::int64_t pending)
    : std::runtime_error(mdmOrchestrationSentence(kind, text, names, statuses, pending)), kind_(kind),
      text_(std::move(text)), names_(std::move(names)), statuses_(std::move(statuses)), pending_(pending) {}

MDMOrchestrationError::MDMOrchestrationError(Kind kind, std::string text)
    : MDMOrchestrationError(kind, std::move(text), {}, {}, 0) {}

MDMOrchestrationError::MDMOrchestrationError(Kind kind, std::vector<std::string> names)
    : MDMOrchestrationError(kind, {}, std::move(names), {}, 0) {}

MDMOrchestrationError
MDMOrchestrationError::policyCommandsFailed(std::map<std::string, std::string> statuses) {
    return MDMOrchestrationError(Kind::policyCommandsFailed, {}, {}, std::move(statuses), 0);
}

MDMOrchestrationError MDMOrchestrationError::drainTimedOut(std::int64_t pending) {
    return MDMOrchestrationError(Kind::drainTimedOut, {}, {}, {}, pending);
}

} // namespace morvane
