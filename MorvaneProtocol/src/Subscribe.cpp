/*
 * Decides which agent events a subscriber receives at its chosen verbosity and filters a list
 * accordingly, keeping the order.
 */
#include "MorvaneProtocol/Subscribe.h"

namespace morvane {

bool forwards(Verbosity verbosity, const AgentEvent& event) {
    switch (verbosity) {
    case Verbosity::statusOnly:
        return event.kind.is<kind::RunFinished>();
    case Verbosity::coalesced:
        if (event.kind.is<kind::ToolCallInputDelta>()) return false;
        // Partial chunks are held back and only a chunk not marked partial passes, for assistant
        // text and thinking alike.
        if (const TextChunk* text = event.kind.payloadIf<kind::AssistantText>()) return !text->isPartial;
        if (const TextChunk* text = event.kind.payloadIf<kind::Thinking>()) return !text->isPartial;
        return true;
    case Verbosity::full:
        return true;
    }
    // Reached only by a value outside the enumerators, which then forwards everything.
    return true;
}

std::vector<AgentEvent> forwardedEvents(Verbosity verbosity, const std::vector<AgentEvent>& events) {
    std::vector<AgentEvent> out;
    for (const AgentEvent& event : events)
        if (forwards(verbosity, event)) out.push_back(event);
    return out;
}

} // namespace morvane
