#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"

// Text about a chat's events, made without a model. Pure functions over values, callable from
// any thread.
namespace morvane::HeuristicSummary {

// What the latest turn consisted of.
struct Turn {
    std::optional<std::string> request; // the text of the last user message
    std::vector<std::string> actions;   // distinct actions since then, in order of first occurrence
    std::optional<std::string> reply;   // the agent's last complete reply
};
BOOST_DESCRIBE_STRUCT(Turn, (), (request, actions, reply))

// The generic record equality lives in namespace morvane, which argument-dependent lookup does
// not search for types of this namespace.
inline bool operator==(const Turn& a, const Turn& b) {
    return valueEquals(a, b);
}

// The turn that starts at the last user message (or at the first event when there is none)
// and runs to the end of the list. A streamed, partial assistant text never becomes the
// reply; an empty list gives an empty turn.
Turn lastTurn(const std::vector<AgentEvent>& events);

} // namespace morvane::HeuristicSummary
