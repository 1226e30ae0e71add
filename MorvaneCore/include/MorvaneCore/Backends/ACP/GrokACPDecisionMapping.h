#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// A decision of the system's in the vocabulary an ACP agent offered for one permission request:
// one of its options, by kind, or "cancelled" when it offered none that fits. The user's reason
// and edited input never reach the agent.
namespace GrokACPDecisionMapping {

// {"outcome": "selected", "optionId": ...} or {"outcome": "cancelled"}. An allow (always or
// once) prefers "allow_once", then "allow_always", then the first option of the "allow" family;
// a deny likewise with "reject"; a cancel of the run is always "cancelled".
JSONValue permissionOutcome(const Decision& decision, const std::vector<JSONValue>& options);

} // namespace GrokACPDecisionMapping

} // namespace morvane
