#pragma once

// When a submitted plan is shown as its own card instead of the ordinary tool row.

#include <optional>
#include <string_view>

#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane::PlanCard {

inline constexpr std::string_view title = "Plan";

// The plan of a call of the plan tool; nothing for any other tool or an input without a plan.
std::optional<ExitPlanMode::Plan> forToolCall(std::string_view toolName, const JSONValue& input);

} // namespace morvane::PlanCard
