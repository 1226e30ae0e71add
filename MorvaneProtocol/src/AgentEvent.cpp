/*
 * Defines the out-of-line union and equality members of the agent event types, and converts an
 * event to and from one JSON line, passing the same options type both ways.
 */
#include "MorvaneProtocol/AgentEvent.h"

#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(AgentEventKind);
MORVANE_DEFINE_VALUE_EQUALITY(AgentEventKind);
MORVANE_DEFINE_VALUE_EQUALITY(AgentEvent);

std::string AgentEvent::jsonLine(CodingOptions options) const {
    return toJSONLine(*this, options);
}

AgentEvent AgentEvent::fromJSONLine(std::string_view line, CodingOptions options) {
    return fromJSONText<AgentEvent>(line, options);
}

} // namespace morvane
