#pragma once

#include <optional>
#include <string>

namespace morvane {

// One message between agents across the user's devices that an agent asks to send: either to a
// host (and optionally one session on it) or to a broadcast topic.
struct MeshSendRequest {
    std::optional<std::string> to;        // destination host name or identifier
    std::optional<std::string> sessionID; // target session on that host
    std::optional<std::string> topic;     // a broadcast topic instead of a host and session
    std::string body;
    friend bool operator==(const MeshSendRequest&, const MeshSendRequest&) = default;
};

} // namespace morvane
