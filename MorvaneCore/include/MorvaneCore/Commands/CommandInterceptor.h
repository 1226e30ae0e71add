#pragma once

// What the reporters inside sandboxes (the git and gh interceptors, the agent shell and the bash
// command tracer) are told, and how the tracer is installed: the hook environment that points
// them at the sandbox's approval server, the tracer and its batch poster, and the argument
// vectors that run a command through the agent shell.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Platform/Log.h"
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

    // The "commands" category of the diagnostic log, which the store's command observers write
    // to. An argument vector reaches it only through the redaction, so a token passed as an
    // argument never does.
    struct CommandLog {
        static constexpr LogCategory category = LogCategory::commands;

        void write(LogLevel level, std::string_view message) const;
        // "<what>: <the command line, redacted>".
        void command(LogLevel level, std::string_view what, const std::vector<std::string>& argv) const;
        // The argument vector as one redacted command line, for a message of this log.
        static std::string redacted(const std::vector<std::string>& argv);
    };
    static constexpr CommandLog commandLog{};

    // Where the application's own programs lie.
    struct Bundle {
        std::filesystem::path executableDirectory; // the folder of the running program
        std::filesystem::path prefix;              // the install prefix; programs in libexec/morvane
        // Development builds only: the folder of this file's sources on the build machine, where
        // an agent shell built in the source tree is looked for.
        std::optional<std::filesystem::path> sourceDirectory;

        // This process: the folder of /proc/self/exe, the prefix the build was configured with,
        // and in a build other than a release the sources' folder.
        static Bundle main();
    };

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
    // The shipped agent shell when it is chosen and found, else the user's zsh as a login shell.
    static std::vector<std::string> hostShellArgv(std::string_view commandLine, bool forceZsh,
                                                  const SettingsStore& settings);
    static std::vector<std::string> hostShellArgv(std::string_view commandLine, bool forceZsh,
                                                  const SettingsStore& settings, const Bundle& bundle);
    // The first executable file among: "tolm" beside the program, "libexec/morvane/tolm" under
    // the prefix, and, with a sources' folder, "shell/dist/linux/tolm" of the nearest of that
    // folder and its five nearest ancestors that holds "scripts/build-tolm-linux.sh".
    static std::optional<std::string> bundledTolmPath();
    static std::optional<std::string> bundledTolmPath(const Bundle& bundle);
    static bool isTavixRelease(std::string_view osRelease);
    static bool hostIsTavix();
};

} // namespace morvane
