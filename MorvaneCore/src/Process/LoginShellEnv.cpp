/*
 * Asks the user's login shell for its environment variables and adds the useful ones to an
 * environment the caller is building. resolve() has the shell print them between two markers,
 * parse() cuts them out, and delta() drops excluded names and values the engine already has.
 * cached() keeps the outcome for the life of the process, and inject() merges it in only when the
 * setting is on.
 */
#include "MorvaneCore/Process/LoginShellEnv.h"

#include <variant>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::LoginShellEnv {

namespace {
constexpr std::string_view begin = "___MORVANE_LOGIN_ENV_BEGIN___";
constexpr std::string_view end = "___MORVANE_LOGIN_ENV_END___";
} // namespace

const std::set<std::string, std::less<>>& excludedKeys() {
    static const std::set<std::string, std::less<>> keys = {
        "PATH",
        "SHLVL",
        "PWD",
        "OLDPWD",
        "_",
        "SHELL",
        "HOME",
        "USER",
        "LOGNAME",
        "TMPDIR",
        "TERM",
        "TERM_PROGRAM",
        "TERM_PROGRAM_VERSION",
        "TERM_SESSION_ID",
        "SECURITYSESSIONID",
        "XPC_SERVICE_NAME",
        "XPC_FLAGS",
    };
    return keys;
}

const std::set<std::string, std::less<>>& credentialKeys() {
    static const std::set<std::string, std::less<>> keys = {
        "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "AWS_SECRET_ACCESS_KEY",
        "AWS_SESSION_TOKEN", "GITHUB_TOKEN",   "GH_TOKEN",      "NPM_TOKEN",
    };
    return keys;
}

// Listed names must match whole, the prefixes only at the start: HOME is excluded and HOME_X is
// not, while ZSH_X is excluded through "ZSH".
bool isExcluded(std::string_view name) {
    if (excludedKeys().contains(name) || credentialKeys().contains(name)) return true;
    for (std::string_view prefix : {"ZSH", "__CF", "__ETC", "LC_TERMINAL"})
        if (name.starts_with(prefix)) return true;
    return false;
}

bool isEnabled(const SettingsStore& settings) {
    const auto stored = settings.value(snapshotSettingKey);
    if (!stored) return false;
    if (const bool* b = std::get_if<bool>(&*stored)) return *b;
    // A number written by another tool counts as it does in the user defaults: zero is off.
    if (const std::int64_t* i = std::get_if<std::int64_t>(&*stored)) return *i != 0;
    if (const double* d = std::get_if<double>(&*stored)) return *d != 0;
    return false;
}

Environment inject(Environment into, const SettingsStore& settings,
                   const std::function<const Environment&()>& snapshot) {
    // Checked before snapshot() is called, so with the setting off this call starts no shell.
    if (!isEnabled(settings)) return into;
    return merged(snapshot(), std::move(into));
}

Environment inject(Environment into, const SettingsStore& settings) {
    return inject(std::move(into), settings, cached);
}

// emplace() leaves an existing name alone, so the caller's value wins: X=1 in into and X=2 in
// delta give X=1.
Environment merged(const Environment& delta, Environment into) {
    for (const auto& [name, value] : delta)
        into.emplace(name, value);
    return into;
}

Environment delta(const Environment& snapshot, const Environment& appEnvironment) {
    Environment kept;
    for (const auto& [name, value] : snapshot) {
        if (isExcluded(name)) continue;
        // A variable with the same value on both sides adds nothing; one that differs is kept with
        // the shell's value.
        if (auto it = appEnvironment.find(name); it != appEnvironment.end() && it->second == value) continue;
        kept.emplace(name, value);
    }
    return kept;
}

std::optional<Environment> parse(std::string_view output) {
    // Startup files may print text of their own before the first marker or after the second, and
    // both are ignored. If either marker is missing, the output counts as failed.
    const std::size_t b = output.find(begin);
    if (b == std::string_view::npos) return std::nullopt;
    const std::size_t from = b + begin.size();
    const std::size_t e = output.find(end, from);
    if (e == std::string_view::npos) return std::nullopt;
    const std::string_view body = output.substr(from, e - from);
    Environment env;
    std::size_t start = 0;
    while (start < body.size()) {
        // Entries are split at NUL and not at newlines, so a value may span several lines.
        std::size_t nul = body.find('\0', start);
        if (nul == std::string_view::npos) nul = body.size();
        const std::string_view piece = body.substr(start, nul - start);
        start = nul + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) continue; // no name: not a variable
        env.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (env.empty()) return std::nullopt;
    return env;
}

std::string command() {
    // The full path to env means that a PATH or alias set by the startup files does not change
    // which program runs.
    return "printf '%s' '" + std::string(begin) + "'; /usr/bin/env -0; printf '%s' '" + std::string(end) +
           "'";
}

std::optional<Environment> resolve(const std::optional<std::string>& shell, const LoginShellRunner& runner) {
    // -i and -l make the shell read its interactive and login startup files before it runs the
    // command given with -c.
    const auto run = runner(chosenLoginShell(shell), {"-ilc", command()});
    if (!run || run->status != 0) return std::nullopt;
    return parse(run->output);
}

std::optional<Environment> resolve() {
    return resolve(engineLoginShell(), runLoginShellWithDefaults);
}

const Environment& cached() {
    // Runs once, on the first call; other threads that call meanwhile wait for it. A failed
    // resolve() is kept as an empty environment and not tried again.
    static const Environment snapshot = delta(resolve().value_or(Environment{}), engineEnvironment());
    return snapshot;
}

} // namespace morvane::LoginShellEnv
