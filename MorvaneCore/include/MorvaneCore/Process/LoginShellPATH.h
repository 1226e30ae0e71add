#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Process/LoginShellRun.h"

// PATH as the user's login shell sets it, merged into every child's environment. The login
// shell runs at most once per engine process for it; the answer (or its absence) is kept.
namespace morvane::LoginShellPATH {

// The environment with PATH rebuilt: the login shell's PATH, then the map's own PATH, then the
// well-known tool directories, each directory once.
Environment augment(Environment env);

// The rebuilt PATH: pieces of `loginPATH`, then of `currentPATH` (empty pieces dropped), then
// `wellKnownDirs(home)`, each exact string once, joined with ":".
std::string merged(const std::optional<std::string>& loginPATH, const std::optional<std::string>& currentPATH,
                   std::string_view home);

std::vector<std::string> wellKnownDirs(std::string_view home);

// The text between the PATH markers in a shell's output; nothing without both markers or when
// it is empty.
std::optional<std::string> extractPATH(std::string_view output);

// The login shell's PATH: `shell` (when present and not empty, else "/bin/zsh") run with "-ilc"
// and the marker command; nothing on any failure.
std::optional<std::string> resolve(const std::optional<std::string>& shell, const LoginShellRunner& runner);
// The same with SHELL of the engine's environment and the real shell.
std::optional<std::string> resolve();

// The command line given to the shell.
std::string command();

// `resolve()` once per process; later callers reuse the answer (racing first callers wait).
const std::optional<std::string>& cached();

} // namespace morvane::LoginShellPATH
