#pragma once

// What the reporters inside sandboxes (the git and gh interceptors, the agent shell and the bash
// command tracer) are told, and how the tracer is installed: the hook environment that points
// them at the sandbox's approval server, the tracer and its batch poster, and the argument
// vectors that run a command through the agent shell.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class SettingsStore;

struct CommandInterceptor {
    static constexpr std::string_view libDir = "/usr/local/lib/morvane";
    static constexpr std::string_view posterPath = "/usr/local/lib/morvane/post-batch.js";
    static constexpr std::string_view traceScriptPath = "/usr/local/lib/morvane/trace.sh";
    static constexpr std::string_view eventPath = "/command-event";
    static constexpr std::string_view tolmPath = "/usr/local/bin/tolm";
    static constexpr std::string_view realBashPath = "/usr/bin/bash.real";
    static constexpr std::string_view legacyShellKey = "morvane.container.legacyShell";

    static const std::string& traceScriptSource();
    static const std::string& batchPosterSource();

    static std::map<std::string, std::string> hookEnv(std::string_view host, std::uint16_t port,
                                                      std::string_view token, const SessionID& sessionID,
                                                      bool commandTracing, std::string_view shellCapture,
                                                      const TolmEnvironment& environment,
                                                      const SettingsStore& settings);
    // One shell command line that installs the poster and the tracer under `libDir`.
    static std::string installScript();
    static std::vector<std::string> agentShellArgv(std::string_view commandLine,
                                                   const SettingsStore& settings);
    static std::vector<std::string> hostShellArgv(std::string_view commandLine, bool forceZsh,
                                                  const SettingsStore& settings);
    static std::optional<std::string> bundledTolmPath();
    static bool isTavixRelease(std::string_view osRelease);
    static bool hostIsTavix();
};

} // namespace morvane
