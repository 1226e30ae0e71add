/*
 * Yields a plan only for the one matching tool name; any other call gives nullopt.
 */
#include "MorvaneAppRules/PlanCardContent.h"

namespace morvane::PlanCard {

std::optional<ExitPlanMode::Plan> forToolCall(std::string_view toolName, const JSONValue& input) {
    if (toolName != ExitPlanMode::toolName) return std::nullopt;
    return ExitPlanMode::plan(input);
}

} // namespace morvane::PlanCard
