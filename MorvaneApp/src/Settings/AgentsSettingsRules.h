#pragma once

// What the Agents pane shows and stores, decided without a display: the labels of its pickers,
// the integration menus' selections and the agent tools' rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Credentials/ProviderAvailability.h"

namespace morvane::AgentsSettingsRules {

inline constexpr std::string_view statusVisibilityDefault = "everywhere";

// "Default reasoning" for the agents whose effort is a reasoning depth (Codex and the agents
// that choose their own), "Default effort" for Claude Code and a model no backend runs.
std::string effortPickerLabel(std::string_view model);
// "Auto" for "auto", the identifier itself otherwise.
std::string effortRowLabel(std::string_view effort);
// "Unlimited" for 0, the number otherwise.
std::string maxWorkersLabel(std::int64_t workers);

// "All models", one model's display name, "No models" or "<n> models".
std::string scopeLabel(std::string_view selection);
// Whether a model's menu item carries the check mark.
bool selectionIncludes(std::string_view selection, std::string_view model);
// The selection after the user picked `model` in the menu: the wildcard opens up into every
// catalog model first, and a set that comes back to every catalog model is the wildcard again.
std::string toggledSelection(std::string_view selection, std::string_view model);

enum class ToolState { notInstalled, unauthenticated, connected };
ToolState toolState(const ProviderStatus& status);
// "Not Connected", "Unauthenticated", "Connected".
std::string_view toolStateWord(ToolState state);
// The row's help text: "Not installed", "Installed, but not signed in", "Installed and
// authenticated".
std::string_view toolStateHelp(ToolState state);
// Only Claude Code and Codex have a sign-in of ours, and only a tool that is there and signed
// out needs one, or Claude Code signed in by the CLI's own login alone, which no sandbox gets.
bool offersLogIn(const ProviderStatus& status);
// The line under the row of Claude Code signed in by the CLI's own login alone: which chats that
// login serves. None for any other row.
std::optional<std::string_view> toolLoginNote(const ProviderStatus& status);
inline constexpr std::string_view cliLoginNote =
    "Signed in by the Claude Code CLI's own login, which serves chats on this computer, not sandboxed "
    "ones: Log in for those.";

} // namespace morvane::AgentsSettingsRules
