#pragma once

// The Linux guest's accessibility agent is this same program: beside its request port it listens
// on the accessibility port (2036, or a Unix socket of its own for a local-process guest) with
// the same line protocol, and connections there answer only "ping" and the accessibility
// operations, never commands.

#include <cstdint>
#include <string>
#include <vector>

#include "AgentListener.h"

namespace morvane::vmagent {

inline constexpr std::uint32_t accessibilityPort = 2036;

// Starts serving the accessibility port on a thread of its own, the same way as the request
// port (`transport`): on `unixPath` for a Unix socket (nothing when it is empty), on TCP
// `tcpAddress` for `tcpPeers`, or on the virtual socket, with the request port's `keyFile`. A port
// that cannot be opened is logged and left out; the request port serves on.
void startAccessibilityListener(AgentListener::Transport transport, const std::string& unixPath,
                                const std::string& tcpAddress, const std::vector<std::uint32_t>& tcpPeers,
                                const std::string& keyFile);

} // namespace morvane::vmagent
