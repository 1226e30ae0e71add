#pragma once

// An agent command-line tool that speaks the Agent Client Protocol over its standard input and
// output: how it is launched, under which backend and model it is offered, where it keeps its
// configuration and sign-in, and whether a sandboxed chat may run it inside its container. Five
// known tools are built in; a sixth, generic entry is the user's own tool, whose command line
// comes from a setting or the environment. Pure data: nothing here reads a file or holds state,
// except the generic entry's reading of its two settings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/BackendID.h"

namespace morvane {

class SettingsStore;

struct ACPAgent {
    BackendID backend = BackendID::acp;
    std::string displayName;
    std::string executable;
    // Follow the executable; they put the tool into ACP-over-stdio mode.
    std::vector<std::string> launchArgs;
    // The model identifier under which the tool is offered.
    std::string sku;
    // Relative to the user's home; seeded into a sandboxed chat's agent home.
    std::vector<std::string> containerHomeDirs;
    // Any of these set to a non-blank value counts as signed in.
    std::vector<std::string> authEnvVars;
    // Relative to the user's home; its existence counts as signed in.
    std::optional<std::string> credentialFile;
    bool authenticationIsManagedByAgent = false;
    bool supportsContainerizedRuns = false;

    friend bool operator==(const ACPAgent&, const ACPAgent&) = default;

    static constexpr std::string_view genericExecutableDefaultsKey = "agents.acp.executable";
    static constexpr std::string_view genericArgumentsDefaultsKey = "agents.acp.arguments";
    static constexpr std::string_view genericExecutableEnvironmentKey = "MORVANE_ACP_EXECUTABLE";
    static constexpr std::string_view genericArgumentsEnvironmentKey = "MORVANE_ACP_ARGUMENTS";
    // The generic entry's command when nothing names one.
    static constexpr std::string_view genericDefaultExecutable = "acp-agent";

    using Environment = std::map<std::string, std::string, std::less<>>;

    static const ACPAgent& grok();
    static const ACPAgent& opencode();
    static const ACPAgent& hermes();
    static const ACPAgent& cursorAgent();
    static const ACPAgent& openclaw();
    // The five built-in entries: grok, opencode, openclaw, hermes, cursorAgent.
    static const std::vector<ACPAgent>& all();

    // The user's own tool. The environment wins over the settings for the executable and for
    // the arguments separately; a variable that is present wins even when it is empty.
    static ACPAgent generic(const SettingsStore& defaults, const Environment& environment);
    // `all` and then the generic entry of the application's settings file and environment.
    static std::vector<ACPAgent> configured();
    // The entry of `backend`: for `acp` the generic entry built now from the application's
    // settings file and environment (so a changed setting counts at the next call), for the
    // others the built-in entry; nothing for the backends that are no such tool.
    static std::optional<ACPAgent> forBackend(BackendID backend);
    // As above, with the settings and environment given.
    static std::optional<ACPAgent> forBackend(BackendID backend, const SettingsStore& defaults,
                                              const Environment& environment);

    // Splits a command line the way the generic entry's arguments are written: blanks separate,
    // single and double quotes group, and a backslash takes the next character literally, inside
    // single quotes as well. A pair of quotes with nothing between them is one empty argument.
    static std::vector<std::string> splitArguments(std::string_view text);

    // The application's environment, as `generic` reads it.
    static Environment processEnvironment();
};

} // namespace morvane
