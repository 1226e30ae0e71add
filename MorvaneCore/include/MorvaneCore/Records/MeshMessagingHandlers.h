#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Records/MeshSendRequest.h"

namespace morvane {

// Each returns the text the agent reads as the tool's result.
using MeshSendHandler = std::function<boost::asio::awaitable<std::string>(MeshSendRequest)>;
// Takes the topic.
using MeshSubscribeHandler = std::function<boost::asio::awaitable<std::string>(std::string)>;
// Takes the topic to wait on (any when absent) and a time-out in seconds.
using MeshWaitForMessageHandler = std::function<boost::asio::awaitable<std::string>(
    std::optional<std::string> topic, std::optional<std::int64_t> timeoutSeconds)>;

// The send, subscribe and wait operations for messages between agents across the user's
// devices, handed to a session's agent and registered on its approval server. Once the store is
// gone they answer "Morvane is no longer available." (the wait as a JSON object with that text
// under "error"), so the agent is told rather than left waiting.
struct MeshMessagingHandlers {
    MeshSendHandler send;
    MeshSubscribeHandler subscribe;
    MeshWaitForMessageHandler waitForMessage;
};

} // namespace morvane
