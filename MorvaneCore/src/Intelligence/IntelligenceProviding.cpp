#include "MorvaneCore/Intelligence/IntelligenceProviding.h"

#include <utility>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::string>>
IntelligenceProviding::sessionKeywords(std::string title, std::string digest,
                                       std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::keywords(title, digest, 12);
}

asio::awaitable<std::optional<std::string>>
IntelligenceProviding::sessionName(std::string, std::string, std::optional<AFMSessionRef>) const {
    co_return std::nullopt;
}

asio::awaitable<TurnDisposition> IntelligenceProviding::classifyTurn(std::string lastReply,
                                                                     std::optional<AFMSessionRef>) const {
    co_return HeuristicTurnClassifier::classify(lastReply);
}

asio::awaitable<std::string> IntelligenceProviding::summarizeBashCommand(std::string command,
                                                                         std::optional<AFMSessionRef>) const {
    co_return std::move(command);
}

asio::awaitable<std::string> HeuristicIntelligence::summarize(Session session, std::vector<AgentEvent> events,
                                                              std::optional<AFMSessionRef>) const {
    co_return HeuristicSummary::text(session, events);
}

asio::awaitable<std::optional<std::string>>
HeuristicIntelligence::sessionName(std::string, std::optional<AFMSessionRef>) const {
    co_return std::nullopt;
}

} // namespace morvane
