/*
 * Condenses the subagent entries of a transcript into counts and one overall state, and words
 * those counts and the label of a single agent.
 */
#include "MorvaneAppRules/OrchestrationRules.h"

namespace morvane::Orchestration {

Summary summary(std::span<const TranscriptToolEntry> entries) {
    Summary result;
    result.count = entries.size();
    bool anyFailed = false;
    bool anyRunning = false;
    for (const TranscriptToolEntry& entry : entries) {
        // Having a result is what counts as done here, whichever state runState reads from it.
        if (entry.result) ++result.doneCount;
        switch (Subagent::runState(entry.result.get())) {
        case SubagentRunState::failed:
            anyFailed = true;
            break;
        case SubagentRunState::running:
            anyRunning = true;
            break;
        case SubagentRunState::done:
            break;
        }
    }
    // A failure outranks entries still running, and running outranks done. With no entries the
    // state is done and the count 0.
    result.overall = anyFailed    ? SubagentRunState::failed
                     : anyRunning ? SubagentRunState::running
                                  : SubagentRunState::done;
    return result;
}

std::string countText(const Summary& summary) {
    return std::to_string(summary.count) + " subagents · " + std::to_string(summary.doneCount) + " done";
}

std::string agentLabel(const ToolCall& call) {
    std::string label = Subagent::taskLabel(call);
    if (std::optional<std::string> kind = Subagent::type(call)) return *kind + " — " + label;
    return label;
}

} // namespace morvane::Orchestration
