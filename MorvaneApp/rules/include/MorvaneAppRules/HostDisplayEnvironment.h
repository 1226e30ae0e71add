#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Commands/HostCommandSummary.h"

namespace morvane::HostCommandSummary {

// The only variables a host command shown on screen has expanded: they say where and as whom the
// command runs, and none of them holds a secret. Everything else the application's environment
// holds (API keys, tokens) stays written as a reference, so no card or audit ever shows it.
inline constexpr std::string_view displayVariableNames[] = {"HOME",  "USER",   "LOGNAME",
                                                            "SHELL", "TMPDIR", "PWD"};

// Whether a variable's name says it may hold a secret: it holds KEY, TOKEN, SECRET, PASSWORD,
// AUTH or CREDENTIAL in any letter case.
bool namesSecret(std::string_view name);

// The environment to expand a host command with before showing it: the display variables of
// `processEnvironment`, with PWD set to `workingDirectory` when that is given and not empty.
Environment hostDisplayEnvironment(const std::optional<std::string>& workingDirectory,
                                   const Environment& processEnvironment);

// The same over this process's own environment.
Environment hostDisplayEnvironment(const std::optional<std::string>& workingDirectory);

// This process's environment as a map (the first of duplicate names wins).
Environment processEnvironment();

} // namespace morvane::HostCommandSummary
