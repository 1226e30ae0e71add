/*
 * Describes the ACP agents that can be launched: five fixed entries plus a custom one whose
 * command line comes from the environment or the settings. The fixed entries are built on first
 * use and then shared by reference. The custom entry is built anew on each request, so a changed
 * setting shows at the next lookup. Lookups go by backend id, and only the custom backend consults
 * the process environment.
 */
#include "MorvaneCore/Backends/ACPAgent.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"

extern char** environ;

namespace morvane {

namespace {

// Arguments are matched by position, and several neighbours are plain strings, so a swapped pair
// would still compile. Entries made here name their own login variables and credential file, hence
// authenticationIsManagedByAgent is false.
ACPAgent builtIn(BackendID backend, std::string displayName, std::string executable,
                 std::vector<std::string> launchArgs, std::string sku, std::vector<std::string> homeDirs,
                 std::vector<std::string> authEnvVars, std::string credentialFile, bool containerized) {
    return ACPAgent{.backend = backend,
                    .displayName = std::move(displayName),
                    .executable = std::move(executable),
                    .launchArgs = std::move(launchArgs),
                    .sku = std::move(sku),
                    .containerHomeDirs = std::move(homeDirs),
                    .authEnvVars = std::move(authEnvVars),
                    .credentialFile = std::move(credentialFile),
                    .authenticationIsManagedByAgent = false,
                    .supportsContainerizedRuns = containerized};
}

// ASCII blanks only, whereas splitArguments goes by Unicode's white space property.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// For text that is all blanks `from` reaches `to`, the second loop does not run and the result is
// empty.
std::string trimmed(std::string_view text) {
    std::size_t from = 0;
    std::size_t to = text.size();
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    return std::string(text.substr(from, to - from));
}

// The environment's value when the variable is present at all, else the setting's.
std::optional<std::string> configuredText(const SettingsStore& defaults,
                                          const ACPAgent::Environment& environment, std::string_view variable,
                                          std::string_view key) {
    // A variable that is set but empty still hides the setting; in generic() an empty executable
    // then becomes the built-in default, not the setting's value.
    if (auto found = environment.find(variable); found != environment.end()) return found->second;
    return defaults.stringValue(key);
}

} // namespace

// The function-local static is initialized once, even with concurrent first callers, and the
// reference stays valid until the program exits. The other built-in agents work the same way.
const ACPAgent& ACPAgent::grok() {
    static const ACPAgent entry =
        builtIn(BackendID::grok, "Grok Build", "grok", {"agent", "stdio"}, "grok-build", {".grok"},
                {"XAI_API_KEY", "GROK_CODE_XAI_API_KEY"}, ".grok/config.toml", true);
    return entry;
}

const ACPAgent& ACPAgent::opencode() {
    static const ACPAgent entry = builtIn(BackendID::opencode, "OpenCode", "opencode", {"acp"}, "opencode",
                                          {".config/opencode", ".local/share/opencode"}, {"OPENCODE_API_KEY"},
                                          ".local/share/opencode/auth.json", false);
    return entry;
}

const ACPAgent& ACPAgent::hermes() {
    static const ACPAgent entry =
        builtIn(BackendID::hermes, "Hermes", "hermes", {"acp"}, "hermes", {".config/hermes", ".hermes"},
                {"HERMES_API_KEY", "NOUS_API_KEY"}, ".config/hermes/auth.json", false);
    return entry;
}

const ACPAgent& ACPAgent::cursorAgent() {
    static const ACPAgent entry =
        builtIn(BackendID::cursorAgent, "Cursor Agent", "cursor-agent", {"acp"}, "cursor-agent",
                {".cursor", ".config/cursor"}, {"CURSOR_API_KEY"}, ".cursor/cli-config.json", false);
    return entry;
}

const ACPAgent& ACPAgent::openclaw() {
    static const ACPAgent entry = builtIn(
        BackendID::openclaw, "OpenClaw", "openclaw", {"acp"}, "openclaw", {".openclaw", ".config/openclaw"},
        {"OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD"}, ".openclaw/gateway.token", false);
    return entry;
}

// Holds copies of the entries, so compare agents by their backend and not by address. The order
// here is also the order configured() returns.
const std::vector<ACPAgent>& ACPAgent::all() {
    static const std::vector<ACPAgent> entries{grok(), opencode(), openclaw(), hermes(), cursorAgent()};
    return entries;
}

// Only the executable is trimmed, and a blank one becomes the default. The arguments need no
// trimming, because splitArguments drops white space outside quotes.
ACPAgent ACPAgent::generic(const SettingsStore& defaults, const Environment& environment) {
    std::string executable = trimmed(
        configuredText(defaults, environment, genericExecutableEnvironmentKey, genericExecutableDefaultsKey)
            .value_or(std::string()));
    if (executable.empty()) executable = std::string(genericDefaultExecutable);
    const std::string arguments =
        configuredText(defaults, environment, genericArgumentsEnvironmentKey, genericArgumentsDefaultsKey)
            .value_or(std::string());
    // No login variables or credential file are known for a custom command, so authentication is
    // left to the agent.
    return ACPAgent{.backend = BackendID::acp,
                    .displayName = "Custom ACP",
                    .executable = std::move(executable),
                    .launchArgs = splitArguments(arguments),
                    .sku = "acp-agent",
                    .containerHomeDirs = {},
                    .authEnvVars = {},
                    .credentialFile = std::nullopt,
                    .authenticationIsManagedByAgent = true,
                    .supportsContainerizedRuns = false};
}

// Works on a copy, since all() hands out a shared list; the custom entry comes last.
std::vector<ACPAgent> ACPAgent::configured() {
    std::vector<ACPAgent> entries = all();
    entries.push_back(generic(JSONFileSettingsStore(), processEnvironment()));
    return entries;
}

// The environment is gathered only for the custom backend. The lookup of a fixed entry ignores it,
// so an empty one will do there.
std::optional<ACPAgent> ACPAgent::forBackend(BackendID backend) {
    if (backend != BackendID::acp) return forBackend(backend, JSONFileSettingsStore(), {});
    return forBackend(backend, JSONFileSettingsStore(), processEnvironment());
}

// A backend that is neither the custom one nor in the table gives nullopt.
std::optional<ACPAgent> ACPAgent::forBackend(BackendID backend, const SettingsStore& defaults,
                                             const Environment& environment) {
    if (backend == BackendID::acp) return generic(defaults, environment);
    for (const ACPAgent& entry : all())
        if (entry.backend == backend) return entry;
    return std::nullopt;
}

std::vector<std::string> ACPAgent::splitArguments(std::string_view text) {
    std::vector<std::string> result;
    std::string current;
    // Says that an argument has begun even if it has no characters yet, which is how "" yields an
    // empty argument while plain white space yields none.
    bool open = false;
    bool escaping = false;
    char quote = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = std::int32_t(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // Moves `at` past one character and sets `c` negative for ill-formed bytes. The bytes are
        // copied from the text itself, so even those reach the argument unchanged.
        U8_NEXT(bytes, at, length, c);
        const std::string_view character = text.substr(std::size_t(start), std::size_t(at - start));
        // Checked before quotes, so a backslash takes the next character literally in single
        // quotes too, unlike in a POSIX shell.
        if (escaping) {
            current += character;
            open = true;
            escaping = false;
        } else if (c == '\\') {
            escaping = true;
            open = true;
        } else if (quote != 0) {
            // Only the same kind of quote closes, so "it's" keeps its apostrophe. Closing does not
            // end the argument: a"b c"d is the single argument ab cd.
            if (c == quote)
                quote = 0;
            else
                current += character;
        } else if (c == '"' || c == '\'') {
            quote = char(c);
            open = true;
        } else if (c >= 0 && u_isUWhiteSpace(c)) {
            if (open) result.push_back(std::exchange(current, std::string()));
            open = false;
        } else {
            current += character;
            open = true;
        }
    }
    // A backslash at the very end has nothing to escape and is kept. A quote left open simply runs
    // to the end of the text.
    if (escaping) current += '\\';
    if (open) result.push_back(std::move(current));
    return result;
}

ACPAgent::Environment ACPAgent::processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view pair(*entry);
        // Splits at the first equals sign, so A=b=c gives the value b=c.
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    return environment;
}

} // namespace morvane
