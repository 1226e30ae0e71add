#include "MorvaneProtocol/AgentEvent.h"

#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

std::string AgentEvent::jsonLine(CodingOptions options) const {
    return toJSONLine(*this, options);
}

AgentEvent AgentEvent::fromJSONLine(std::string_view line, CodingOptions options) {
    return fromJSONText<AgentEvent>(line, options);
}

} // namespace morvane
