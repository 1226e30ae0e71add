#pragma once

// The head of a card for several subagents started at once: one overall state, how many have
// reported back, and each subagent's one-line label.

#include <cstddef>
#include <span>
#include <string>

#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane::Orchestration {

inline constexpr std::string_view title = "Multiple Subagents";

struct Summary {
    SubagentRunState overall = SubagentRunState::done;
    std::size_t count = 0;
    std::size_t doneCount = 0; // entries with a result, failed ones included
};

// Failed once any entry failed, else running while any runs, else done (also for no entries).
Summary summary(std::span<const TranscriptToolEntry> entries);

// "3 subagents · 2 done": the word stays plural for any count.
std::string countText(const Summary& summary);

// The task label, behind the subagent's kind and " — " when it has one.
std::string agentLabel(const ToolCall& call);

} // namespace morvane::Orchestration
