/*
 * Turns a model's verdict on a host command's stated reason into a Trust value, with a fixed
 * result for when no model was available.
 */
#include "MorvaneCore/Intelligence/HostExecReasonAudit.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

HostExecReasonAudit HostExecReasonAudit::notChecked() {
    return {Trust::notChecked, "No on-device model was available to verify this reason."};
}

// Trimming and upper-casing let " partial " count as partial; unmatched text, even
// "CONSISTENT|why", becomes unclear.
HostExecReasonAudit::Trust HostExecReasonAudit::trustFromModelToken(std::string_view modelToken) {
    const std::string token = text::uppercased(text::trimmed(modelToken));
    if (token == "CONSISTENT") return Trust::consistent;
    if (token == "PARTIAL") return Trust::partial;
    if (token == "CONTRADICTORY") return Trust::contradictory;
    return Trust::unclear;
}

} // namespace morvane
