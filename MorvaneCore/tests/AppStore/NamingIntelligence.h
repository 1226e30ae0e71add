#pragma once

// A language model that answers chat titles call by call.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::testing {

// Answers each title request with the next answer the test queued for its kind (none once they
// run out) and records every request. The answer to a request with context can be held back
// until the test releases it, so the test can act while the store waits for the model. Called
// on the store's main loop only.
class NamingIntelligence final : public IntelligenceProviding {
public:
    struct Request {
        std::string firstMessage;
        std::optional<std::string> context; // none for a first title
        std::optional<AFMSessionRef> session;
    };

    boost::asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                                  std::optional<AFMSessionRef>) const override {
        co_return std::string();
    }
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const override {
        requests.push_back({std::move(firstMessage), std::nullopt, std::move(session)});
        co_return next(firstTitles);
    }
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::string context,
                std::optional<AFMSessionRef> session) const override {
        requests.push_back({std::move(firstMessage), std::move(context), std::move(session)});
        std::shared_ptr<OneShotEvent> gate = contextGate;
        if (gate) co_await gate->wait();
        co_return next(betterTitles);
    }

    std::vector<Request> withContext() const {
        std::vector<Request> found;
        for (const auto& request : requests)
            if (request.context) found.push_back(request);
        return found;
    }

    mutable std::deque<std::optional<std::string>> firstTitles;
    mutable std::deque<std::optional<std::string>> betterTitles;
    std::shared_ptr<OneShotEvent> contextGate;
    mutable std::vector<Request> requests;

private:
    static std::optional<std::string> next(std::deque<std::optional<std::string>>& answers) {
        if (answers.empty()) return std::nullopt;
        std::optional<std::string> answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

} // namespace morvane::testing
