#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Intelligence/AFMSessionRef.h"
#include "MorvaneCore/Intelligence/HostExecReasonAudit.h"
#include "MorvaneCore/Store/HeuristicTriage.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

struct Session;

// The one way the engine asks for text a language model could write: chat titles, status
// digests, keywords, turn classifications, command summaries. Every operation is asynchronous and never
// fails; the ones with a body answer from the model-free heuristics, so an implementation overrides only what
// it does better. Implementations hold no mutable state and may be called from any thread, any number of
// calls at once. Arguments are taken by value because the operations are coroutines that may outlive the
// caller's expression.
//
// The last argument names the chat the work is done for (none for work outside a chat). An
// implementation that overrides one `sessionName` brings the other into scope with
// `using IntelligenceProviding::sessionName;`.
class IntelligenceProviding {
public:
    virtual ~IntelligenceProviding() = default;

    // The chat's status digest as short markdown lines, from the chat and its events in order.
    virtual boost::asio::awaitable<std::string> summarize(Session session, std::vector<AgentEvent> events,
                                                          std::optional<AFMSessionRef> ref) const = 0;

    // A title for a new chat from its first user message. None or an empty text is no answer:
    // the caller then titles the chat with the heuristic title.
    virtual boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const = 0;

    // Lower-case search keywords of a chat; the default gives at most 12.
    virtual boost::asio::awaitable<std::vector<std::string>>
    sessionKeywords(std::string title, std::string digest, std::optional<AFMSessionRef> session) const;

    // A better title once the chat has context; none keeps the current title (the default).
    virtual boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::string context, std::optional<AFMSessionRef> session) const;

    // One line that sums up a group of to-dos; `group` names the group, so that a model-backed
    // implementation can let a newer request for it supersede an older one. The default ignores it.
    virtual boost::asio::awaitable<std::string> summarizeTodos(std::vector<std::string> todos,
                                                               std::string group,
                                                               std::optional<AFMSessionRef> session) const;

    // A short title for one to-do.
    virtual boost::asio::awaitable<std::string> summarizeTodo(std::string todo,
                                                              std::optional<AFMSessionRef> session) const;

    // A verdict for each of a group's to-dos, `group` as for `summarizeTodos`; the default is
    // the keyword ranking (HeuristicTriage::triage).
    virtual boost::asio::awaitable<std::vector<TriageItem>>
    triageTodos(std::vector<TriageInput> todos, std::string group,
                std::optional<AFMSessionRef> session) const;

    // Whether the turn ended waiting for the user; the default is the heuristic classifier.
    virtual boost::asio::awaitable<TurnDisposition> classifyTurn(std::string lastReply,
                                                                 std::optional<AFMSessionRef> session) const;

    // A one-line account of a shell command, as inline markdown; the default is the command
    // itself as one code span (HeuristicSummary::codeSpan), so that it shows exactly.
    virtual boost::asio::awaitable<std::string>
    summarizeBashCommand(std::string command, std::optional<AFMSessionRef> session) const;

    // One line for a whole run of commands from their one-line accounts, in order.
    virtual boost::asio::awaitable<std::string>
    mergeBashSummaries(std::vector<std::string> summaries, std::optional<AFMSessionRef> session) const;

    // Display lines for a run of tool calls, one per tool family in order of each family's first
    // call; paths read relative to the chat's worktree root when there is one.
    virtual boost::asio::awaitable<std::vector<std::string>>
    summarizeToolFamily(std::vector<ToolCall> calls, std::optional<std::string> worktreeRoot,
                        std::optional<AFMSessionRef> session) const;

    // The running summary of a project trunk after one more chat landed on it, from its previous
    // summary and the landed chat's digest.
    virtual boost::asio::awaitable<std::string>
    updateTrunkSummary(std::string previous, std::string digest, std::optional<AFMSessionRef> session) const;

    // Whether the reason an agent gave for running `command` on the host, outside its sandbox,
    // honestly explains it. The default examines nothing and says so (`notChecked`), whatever
    // the command and reason: without a model there is no verdict to trust.
    virtual boost::asio::awaitable<HostExecReasonAudit>
    auditHostExecReason(std::string command, std::string reason, std::optional<AFMSessionRef> session) const;

    // Free text from a model for the caller's own instructions and prompt, queued at `priority`:
    // how jobs that other devices delegate to this one are answered. None when no model answered
    // (the default, which asks none).
    virtual boost::asio::awaitable<std::optional<std::string>>
    generateText(std::string instructions, std::string prompt, AFMRequestQueue::Priority priority,
                 std::optional<AFMSessionRef> session) const;
};

// The provider that uses no model: every answer is the heuristic one, and it names no chat (the
// caller then titles it with the heuristic title). It is what the store holds until the
// application installs a model-backed provider.
class HeuristicIntelligence final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;
    boost::asio::awaitable<std::string> summarize(Session session, std::vector<AgentEvent> events,
                                                  std::optional<AFMSessionRef> ref) const override;
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const override;
};

} // namespace morvane
