#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Process/ProcessStallConfig.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

// How a Claude Code backend launches and drives the CLI. A value fixed at construction; the
// backend aliases it as `ClaudeCodeBackend::Configuration`. Only `now`, `tokenProxyUpstream` and the
// host-command stall watch and credentials have defaults: whoever builds a backend names every other value,
// so no behaviour is picked up by omission.
struct ClaudeCodeConfiguration {
    // Looked up like any command name (on the prepared PATH) unless it contains a "/".
    std::string executable;
    // Ask the CLI for its partial-message stream events.
    bool includePartialMessages;
    // The first entries of the CLI's allow list; each run appends the system's tools it offers.
    std::vector<std::string> allowedTools;
    // One prompt line per process: a follow-up turn resumes in a new process instead.
    bool closeStdinAfterPrompt;
    // Keep the CLI to the system's tool server unless the user allowed outside MCP servers for
    // the run's model.
    bool strictMCPConfig;
    // Handed to the CLI's settings flag as given.
    std::optional<std::string> settings;
    // Where raw copies of the CLI's output go; none captures nothing.
    std::optional<std::filesystem::path> captureDirectory;
    // Time limit of one host command run for the agent.
    std::uint64_t hostCommandTimeoutNanos;
    // Where the chat's token proxy sends the CLI's requests: the vendor's API (or its override
    // from the environment); tests point it at a loopback stand-in.
    std::string tokenProxyUpstream = defaultTokenProxyUpstream();
    // The clock that stamps events; replaced in tests.
    std::function<Date()> now = [] { return Date::now(); };
    // What watches each host command for hangs; tests shorten it.
    ProcessStallConfig hostCommandStallConfig = ProcessStallConfig::defaults();

    // The vendor's API origin, or the override the environment names (read once per process).
    static std::string defaultTokenProxyUpstream();

    // The values the application's backend factory uses.
    static ClaudeCodeConfiguration application() {
        return {.executable = "claude",
                .includePartialMessages = false,
                .allowedTools = {"Read", "Glob", "Grep"},
                .closeStdinAfterPrompt = true,
                .strictMCPConfig = true,
                .settings = std::nullopt,
                .captureDirectory = std::nullopt,
                .hostCommandTimeoutNanos = 1'800'000'000'000ULL};
    }
};

} // namespace morvane
