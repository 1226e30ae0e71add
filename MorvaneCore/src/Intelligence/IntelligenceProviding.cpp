/*
 * Answers the questions put to an intelligence provider without asking a model. Methods with a
 * heuristic hand their arguments to it and return its value; the others return an empty optional
 * or a result that says nothing was checked. The optional session argument is left unnamed because
 * no body here reads it. These bodies keep no state of their own between calls.
 */
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"

#include <utility>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {

namespace asio = boost::asio;

// Strings and vectors come in by value: an awaitable does not start until it is awaited, and by
// then a caller's temporary behind a reference could be gone.
asio::awaitable<std::vector<std::string>>
IntelligenceProviding::sessionKeywords(std::string title, std::string digest,
                                       std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::keywords(title, digest, 12);
}

// An empty optional means there is no name to offer, which a caller can tell apart from an empty
// name.
asio::awaitable<std::optional<std::string>>
IntelligenceProviding::sessionName(std::string, std::string, std::optional<AFMSessionRef>) const {
    co_return std::nullopt;
}

asio::awaitable<std::string> IntelligenceProviding::summarizeTodos(std::vector<std::string> todos,
                                                                   std::string,
                                                                   std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::todoGist(todos);
}

asio::awaitable<std::string> IntelligenceProviding::summarizeTodo(std::string todo,
                                                                  std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::todoLine(todo);
}

asio::awaitable<std::vector<TriageItem>>
IntelligenceProviding::triageTodos(std::vector<TriageInput> todos, std::string,
                                   std::optional<AFMSessionRef>) const {
    co_return HeuristicTriage::triage(todos);
}

asio::awaitable<TurnDisposition> IntelligenceProviding::classifyTurn(std::string lastReply,
                                                                     std::optional<AFMSessionRef>) const {
    co_return HeuristicTurnClassifier::classify(lastReply);
}

asio::awaitable<std::string> IntelligenceProviding::summarizeBashCommand(std::string command,
                                                                         std::optional<AFMSessionRef>) const {
    // The gist is drawn as inline markdown: the command shows as a code span, exactly.
    co_return HeuristicSummary::codeSpan(command);
}

asio::awaitable<std::string> IntelligenceProviding::mergeBashSummaries(std::vector<std::string> summaries,
                                                                       std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::joinBashSummaries(summaries);
}

// Gives one line per family, in the order families() returns them, so no families means an empty
// vector. worktreeRoot is used again on each turn and must not be moved into the call.
asio::awaitable<std::vector<std::string>>
IntelligenceProviding::summarizeToolFamily(std::vector<ToolCall> calls,
                                           std::optional<std::string> worktreeRoot,
                                           std::optional<AFMSessionRef>) const {
    std::vector<std::string> lines;
    for (const HeuristicSummary::ToolFamily& family : HeuristicSummary::families(calls))
        lines.push_back(HeuristicSummary::line(family, worktreeRoot));
    co_return lines;
}

asio::awaitable<std::string> IntelligenceProviding::updateTrunkSummary(std::string previous,
                                                                       std::string digest,
                                                                       std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::foldTrunkSummary(previous, digest);
}

// Neither string is read: the answer is that no check took place, not that the reason passed.
asio::awaitable<HostExecReasonAudit>
IntelligenceProviding::auditHostExecReason(std::string, std::string, std::optional<AFMSessionRef>) const {
    co_return HostExecReasonAudit::notChecked();
}

asio::awaitable<std::string> HeuristicIntelligence::summarize(Session session, std::vector<AgentEvent> events,
                                                              std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::text(session, events);
}

// Takes one string where the IntelligenceProviding version takes two; both leave the session
// unnamed.
asio::awaitable<std::optional<std::string>>
HeuristicIntelligence::sessionName(std::string, std::optional<AFMSessionRef>) const {
    co_return std::nullopt;
}

// A provider that keeps this version makes the delegate executor answer a peer's job with "no
// local model available".
asio::awaitable<std::optional<std::string>>
IntelligenceProviding::generateText(std::string, std::string, AFMRequestQueue::Priority,
                                    std::optional<AFMSessionRef>) const {
    co_return std::nullopt;
}

} // namespace morvane
