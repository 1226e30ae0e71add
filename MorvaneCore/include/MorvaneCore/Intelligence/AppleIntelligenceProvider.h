#pragma once

// The intelligence interface on a language model: each of its fourteen operations builds its
// own instructions and prompt, asks the model once over the shared request road, checks and
// cleans the answer, and answers from the heuristics whenever the road yields nothing (the
// choice is off, no model answers, the request was superseded or timed out, or the answer was
// rejected). Holds no mutable state; callable from any thread, any number of calls at once.
//
// Text taken from chats and commands goes to the model as data, never as instructions, and an
// answer only informs: the host-command audit is shown beside the user's approval and grants
// nothing by itself.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Intelligence/IntelligenceProviding.h"

namespace morvane {

class ModelRequestPath;

class AppleIntelligenceProvider final : public IntelligenceProviding {
public:
    explicit AppleIntelligenceProvider(std::shared_ptr<const ModelRequestPath> path);

    using IntelligenceProviding::sessionName;

    boost::asio::awaitable<std::string> summarize(Session session, std::vector<AgentEvent> events,
                                                  std::optional<AFMSessionRef> ref) const override;
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::vector<std::string>>
    sessionKeywords(std::string title, std::string digest,
                    std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::string context,
                std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::string> summarizeTodos(std::vector<std::string> todos, std::string group,
                                                       std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::string> summarizeTodo(std::string todo,
                                                      std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::vector<TriageItem>>
    triageTodos(std::vector<TriageInput> todos, std::string group,
                std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<TurnDisposition> classifyTurn(std::string lastReply,
                                                         std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::string>
    summarizeBashCommand(std::string command, std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::string>
    mergeBashSummaries(std::vector<std::string> summaries,
                       std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::vector<std::string>>
    summarizeToolFamily(std::vector<ToolCall> calls, std::optional<std::string> worktreeRoot,
                        std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::string>
    updateTrunkSummary(std::string previous, std::string digest,
                       std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<HostExecReasonAudit>
    auditHostExecReason(std::string command, std::string reason,
                        std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::optional<std::string>>
    generateText(std::string instructions, std::string prompt, AFMRequestQueue::Priority priority,
                 std::optional<AFMSessionRef> session) const override;

    // The keywords of a model's comma- or line-separated answer: each trimmed of list and quote
    // marks and lower-cased, 2 to 40 characters and at most three words, each once, at most 12,
    // in the answer's order. Empty when none passes.
    static std::vector<std::string> parseKeywords(std::string_view answer);

private:
    std::shared_ptr<const ModelRequestPath> path_;
};

} // namespace morvane
