#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::testing {

// Answers chat names and keywords as the test sets them; each answer can be held back until the
// test releases it, so the test can act while the store waits for the model.
class ScriptedIntelligence final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;

    boost::asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                                  std::optional<AFMSessionRef>) const override {
        co_return std::string();
    }
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const override {
        nameRequests.push_back(firstMessage);
        nameRefs.push_back(session);
        std::shared_ptr<OneShotEvent> gate = nameGate;
        if (gate) co_await gate->wait();
        co_return name;
    }
    boost::asio::awaitable<std::vector<std::string>>
    sessionKeywords(std::string title, std::string, std::optional<AFMSessionRef>) const override {
        keywordTitles.push_back(title);
        std::shared_ptr<OneShotEvent> gate = keywordGate;
        if (gate) co_await gate->wait();
        co_return keywords;
    }

    std::optional<std::string> name;
    std::vector<std::string> keywords{"login", "crash"};
    std::shared_ptr<OneShotEvent> nameGate;
    std::shared_ptr<OneShotEvent> keywordGate;
    mutable std::vector<std::string> nameRequests;
    mutable std::vector<std::optional<AFMSessionRef>> nameRefs;
    mutable std::vector<std::string> keywordTitles;
};

} // namespace morvane::testing
