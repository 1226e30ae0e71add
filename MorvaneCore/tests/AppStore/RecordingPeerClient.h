#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Session/PeerClient.h"

namespace morvane::testing {

// Records the commands and answers whether a link to the host is live; `onSend` runs inside the
// hand-over, as another step of the user's would while the link takes the command. The other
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
    boost::asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string, std::string, std::string, std::vector<std::string>, std::string,
                      std::function<void()>) override {
        ++otherCalls;
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() override {
        co_return links;
    }
    boost::asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities() override {
        co_return capabilities;
    }
    std::vector<std::pair<ClientMsg, std::string>> sent;
    std::map<std::string, std::shared_ptr<SyncClient>> links;
    std::map<std::string, WireCapabilities> capabilities;
    bool live = true;
    std::function<void()> onSend;
    int otherCalls = 0;
};

} // namespace morvane::testing
