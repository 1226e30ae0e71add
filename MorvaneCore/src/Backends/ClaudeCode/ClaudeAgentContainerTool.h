#pragma once

// The agent container tool as the run's tool registration installs it. Internal to the backend.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"

namespace morvane {

struct ClaudeAgentContainerTool {
    // What every agent container is given, whatever the agent asks.
    static constexpr double idleTimeoutSeconds = 900;
    static constexpr int cpus = 4;
    static constexpr int memoryGiB = 4;
    // What one exec keeps of each output stream, as for host commands.
    static constexpr std::size_t outputCapBytes = 65'536;
    static constexpr std::string_view truncatedNote = "\n…(output truncated)";
    // How long an exec's streams are read once its command has exited (something it left in the
    // background may hold them open), before they are closed.
    static constexpr std::uint64_t drainAfterExitNanos = 2'000'000'000ULL;
    static constexpr std::uint64_t terminateGraceNanos = 3'000'000'000ULL;

    // "<base>-<label>-canary" for a label with a letter or digit in it, where <base> is
    // "morvane-scr-" and the short session in lower case; the label lower-cased, every other
    // character a "-", its first 24 characters kept and its end dashes trimmed. Nothing when
    // the label leaves nothing.
    static std::optional<std::string> labelledName(std::string_view base, std::string_view label);
    static std::string baseName(const SessionID& session);

    // Installs `linux_container` under the token when the run allows agent containers, the
    // backend has a container manager and a handler: the default image is the run's own
    // container's, else the system's agent image. Once the backend is gone the tool answers
    // denied "Session terminated".
    static boost::asio::awaitable<void> registerTool(MCPApprovalServer& server, const std::string& token,
                                                     const ClaudeToolRun& run, const ClaudeToolHost& host);
};

} // namespace morvane
