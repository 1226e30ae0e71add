#pragma once

// A device asking a host to follow one chat, and how much of the chat's event stream the host
// then forwards to it.

#include <cstdint>
#include <optional>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// statusOnly: only run-finished events; coalesced: all but partial assistant and thinking text
// and tool-input deltas; full: every event.
MORVANE_ENUM(Verbosity, statusOnly, coalesced, full)

struct Subscribe {
    SessionID sessionID;
    // The last event the device already holds; absent: it holds none and takes the most recent
    // events. 0 is a position, distinct from absent.
    std::optional<std::uint64_t> sinceSeq;
    Verbosity verbosity = Verbosity::full;
};
BOOST_DESCRIBE_STRUCT(Subscribe, (), (sessionID, sinceSeq, verbosity))

// Whether a subscriber at `verbosity` is sent this event.
bool forwards(Verbosity verbosity, const AgentEvent& event);

// The part of a batch a subscriber at `verbosity` is sent, in the batch's order; empty means
// nothing is sent.
std::vector<AgentEvent> forwardedEvents(Verbosity verbosity, const std::vector<AgentEvent>& events);

} // namespace morvane
