#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Session/PeerClient.h"

namespace morvane::testing {

// Records the commands and answers whether a link to the host is live; `onSend` runs inside the
// hand-over, as another step of the user's would while the link takes the command. The two
// direct calls are only counted: the store sends everything as commands.
class RecordingPeerClient final : public PeerClient {
public:
    boost::asio::awaitable<bool> sendCommand(ClientMsg message, std::string host) override {
        sent.emplace_back(std::move(message), std::move(host));
        if (onSend) std::exchange(onSend, nullptr)();
        co_return live;
    }
    boost::asio::awaitable<void> respondRemoteApproval(ApprovalID, Decision, std::string) override {
        ++otherCalls;
        co_return;
    }
    boost::asio::awaitable<void> sendRemoteInput(AgentInput, SessionID, std::string) override {
        ++otherCalls;
        co_return;
    }
    std::vector<std::pair<ClientMsg, std::string>> sent;
    bool live = true;
    std::function<void()> onSend;
    int otherCalls = 0;
};

} // namespace morvane::testing
