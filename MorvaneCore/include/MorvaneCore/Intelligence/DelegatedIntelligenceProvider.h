#pragma once

// An intelligence provider whose model work runs elsewhere: on another device of the mesh, or in
// an agent tool run once per request. Each operation answers on its own where a model would add
// nothing, else sends one delegated job and checks the reply, and falls back to the heuristics
// whenever no usable reply comes, so the caller cannot tell the two apart. Nothing in the
// application installs it; a host whose model work runs elsewhere does.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {

class MeshIntelligenceQueue;
class SettingsStore;

// Carries one delegated job to a place where a model runs; none when no answer was obtained.
// Deadlines are the backend's business: the provider waits as long as it takes.
class IntelligenceGenerationBackend {
public:
    virtual ~IntelligenceGenerationBackend() = default;
    virtual boost::asio::awaitable<std::optional<WireIntelligenceResult>>
    run(WireIntelligenceRequest request) = 0;
};

class DelegatedIntelligenceProvider final : public IntelligenceProviding {
public:
    explicit DelegatedIntelligenceProvider(std::shared_ptr<IntelligenceGenerationBackend> backend);

    // Over the mesh's worker queue.
    static std::shared_ptr<DelegatedIntelligenceProvider> mesh(std::shared_ptr<MeshIntelligenceQueue> queue);
    // Over an agent tool run once per job, with a request queue of its own; `settings` must
    // outlive the provider.
    static std::shared_ptr<DelegatedIntelligenceProvider> agent(boost::asio::any_io_executor executor,
                                                                const SettingsStore& settings,
                                                                std::string executable, std::string model);

    // How long the backend may take for a job of the priority: 20 s interactive, 30 s bashSummary,
    // 45 s completion, 90 s otherwise.
    static double deadlineSeconds(const IntelligencePriority& priority);

    using IntelligenceProviding::sessionName;
    boost::asio::awaitable<std::string> summarize(Session session, std::vector<AgentEvent> events,
                                                  std::optional<AFMSessionRef> ref) const override;
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const override;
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

private:
    // The cleaned reply to one job, or none.
    boost::asio::awaitable<std::optional<std::string>> generate(IntelligenceRequestKind kind,
                                                                std::vector<std::string> inputs,
                                                                std::optional<std::string> context,
                                                                IntelligencePriority priority) const;

    std::shared_ptr<IntelligenceGenerationBackend> backend_;
};

// Parsing of the delegated replies, apart so that it can be checked line by line.
namespace DelegatedReplies {
// One verdict per readable "<number>|<level>|<reason>" line, in order.
std::vector<HeuristicTriage::ModelVerdict> triageVerdicts(std::string_view reply);
// "<VERDICT>|<rationale>" from the reply's first model line.
HostExecReasonAudit audit(std::string_view reply);
// The reply's non-empty lines stripped of spaces, "-", "•", "*" and tabs at both ends.
std::vector<std::string> toolFamilyLines(std::string_view reply);
} // namespace DelegatedReplies

} // namespace morvane
