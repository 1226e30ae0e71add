#pragma once

// Whether a chat's effort asks for an orchestration, and the effort its agent then gets.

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

} // namespace morvane::OrchestrationMode
