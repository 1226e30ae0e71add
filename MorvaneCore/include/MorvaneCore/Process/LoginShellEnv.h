#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Process/LoginShellRun.h"

namespace morvane {
class SettingsStore;
}

// Variables the user's login shell defines that the engine's environment lacks (or holds with
// another value), added to children's environments while "morvane.host.loginEnvSnapshot" is
// on. The login shell runs at most once per engine process for it, at the first launch made
// while the setting is on.
namespace morvane::LoginShellEnv {

inline constexpr std::string_view snapshotSettingKey = "morvane.host.loginEnvSnapshot";

// The 17 names never taken from the login shell (the shell's own bookkeeping and the terminal's).
const std::set<std::string, std::less<>>& excludedKeys();
// The 8 credentials never taken from the login shell.
const std::set<std::string, std::less<>>& credentialKeys();

// True for `excludedKeys`, `credentialKeys` and names beginning with "ZSH", "__CF", "__ETC" or
// "LC_TERMINAL".
bool isExcluded(std::string_view name);

// Whether the setting is on; an unset key reads as off.
bool isEnabled(const SettingsStore& settings);

// With the setting on, `merged(cached(), into)`; with it off, `into` unchanged and no shell is run.
Environment inject(Environment into, const SettingsStore& settings);
// The same with the snapshot taken from `snapshot` (asked only when the setting is on).
Environment inject(Environment into, const SettingsStore& settings,
                   const std::function<const Environment&()>& snapshot);

// Adds each entry of `delta` whose name `into` lacks; an existing name keeps its value.
Environment merged(const Environment& delta, Environment into);

// The snapshot entries whose name is not excluded and which `appEnvironment` does not hold
// with exactly the same value.
Environment delta(const Environment& snapshot, const Environment& appEnvironment);

// The NUL-separated "NAME=value" entries between the environment markers; nothing without both
// markers or when no entry results. A later entry replaces an earlier one of the same name.
std::optional<Environment> parse(std::string_view output);

// The login shell's environment: `shell` (when present and not empty, else "/bin/zsh") run
// with "-ilc" and the marker command; nothing on any failure.
std::optional<Environment> resolve(const std::optional<std::string>& shell, const LoginShellRunner& runner);
// The same with SHELL of the engine's environment and the real shell.
std::optional<Environment> resolve();

std::string command();

// `delta(resolve() or empty, engineEnvironment())` once per process.
const Environment& cached();

} // namespace morvane::LoginShellEnv
