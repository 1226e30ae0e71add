#pragma once

// The host's drain of a guest's agent-shell spool: what the guest's agent shell recorded of the
// commands it ran, fetched over the guest agent's request connection and deleted in the guest
// once delivered.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

class MacVMAgentClient;

struct MacVMShellDrainResult {
    // The spool's values in spool order; empty after any failure.
    std::vector<JSONValue> batches;
    // The request failed on the connection itself (not by the agent's own error reply): the
    // caller's cached client should be dropped so that the next request connects afresh.
    bool discardClient = false;
};

// One "shell-events" request with "truncate" 1 and a 5-second limit. Never throws.
boost::asio::awaitable<MacVMShellDrainResult> drainMacVMShellEvents(std::shared_ptr<MacVMAgentClient> client);

} // namespace morvane
