#pragma once

// Whether a chat's effort asks for an orchestration, the effort its agent then gets, and the
// texts that tell a supervisor and a worker what their roles are.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::OrchestrationMode {

enum class Role { supervisor, worker };

// The effort that starts a chat as an orchestration, and its older name, still accepted.
inline constexpr std::string_view effortSentinel = "orchestra";
inline constexpr std::string_view legacyEffortSentinel = "ultracode";

// The effort trimmed of white space and line breaks and lower-cased is "orchestra" or
// "ultracode"; an absent effort is none.
bool isOrchestra(const std::optional<std::string>& effort);
// "xhigh" for an orchestration effort, the effort unchanged otherwise.
std::optional<std::string> resolvedEffort(const std::optional<std::string>& effort);

// The supervisor's standing instructions and the worker's briefing, each appended to the agent's
// own system prompt; no line break at the end of either.
extern const std::string_view consentPrompt;
extern const std::string_view workerBriefing;

// The environment instructions and then the role's prompt, each kept only when present and more
// than white space and line breaks (a kept one is used as it is), with one empty line between
// them; none when neither is kept.
std::optional<std::string> combinedSystemPrompt(const std::optional<std::string>& environment,
                                                std::optional<Role> role);

} // namespace morvane::OrchestrationMode
