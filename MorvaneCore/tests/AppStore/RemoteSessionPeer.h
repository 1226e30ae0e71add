#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/RemoteSessionChannel.h"

namespace morvane::testing {

// A peer client that follows chats the way the mesh's does: one subscription at a time, an
// earlier one ended by the next, a stream that ends at once without a live link. The test feeds
// the current subscription through `current`. Every call is logged in order; a close may be held
// until `closeGate` is set, as a slow link would hold it.
class RemoteSessionPeer final : public PeerClient {
    class ScriptedFetch final : public TranscriptFetchStream {
    public:
        ScriptedFetch(std::vector<TranscriptFetchUpdate> answer, std::shared_ptr<OneShotEvent> gate,
                      std::shared_ptr<std::size_t> read)
            : answer_(std::move(answer)), gate_(std::move(gate)), read_(std::move(read)) {}
        boost::asio::awaitable<std::optional<TranscriptFetchUpdate>> next() override {
            if (gate_) co_await gate_->wait();
            if (next_ == answer_.size()) co_return std::nullopt;
            ++*read_;
            co_return answer_[next_++];
        }

    private:
        std::vector<TranscriptFetchUpdate> answer_;
        std::shared_ptr<OneShotEvent> gate_;
        std::shared_ptr<std::size_t> read_;
        std::size_t next_ = 0;
    };

public:
    boost::asio::awaitable<bool> sendCommand(ClientMsg, std::string) override { co_return false; }
    boost::asio::awaitable<void> respondRemoteApproval(ApprovalID, Decision, std::string) override {
        co_return;
    }
    boost::asio::awaitable<void> sendRemoteInput(AgentInput, SessionID, std::string) override { co_return; }
    boost::asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string, std::string, std::string, std::vector<std::string>, std::string,
                      std::function<void()>) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() override {
        co_return std::map<std::string, std::shared_ptr<SyncClient>>{};
    }
    boost::asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities() override {
        co_return capabilities;
    }

    boost::asio::awaitable<std::unique_ptr<RemoteSessionStream>>
    openRemoteSession(SessionID session, std::string host, std::optional<std::uint64_t> sinceSeq) override {
        calls.push_back("open " + session.rawValue() + " on " + host + " since " +
                        (sinceSeq ? std::to_string(*sinceSeq) : std::string("none")));
        if (current) current->finish();
        current = std::make_shared<RemoteSessionChannel>();
        if (!live.contains(host)) current->finish();
        co_return RemoteSessionChannel::reader(current);
    }
    boost::asio::awaitable<void> closeRemoteSession() override {
        if (closeGate) co_await closeGate->wait();
        calls.push_back("close");
        if (current) current->finish();
        current.reset();
    }

    // Answers with `fetchAnswer`, each update once `fetchGate` (when given) is set.
    boost::asio::awaitable<std::unique_ptr<TranscriptFetchStream>>
    fetchTranscript(SessionID session, std::uint64_t afterSeq, std::string from) override {
        calls.push_back("fetch " + session.rawValue() + " on " + from + " after " + std::to_string(afterSeq));
        co_return std::make_unique<ScriptedFetch>(fetchAnswer, fetchGate, fetchesRead);
    }

    void send(PeerClient::RemoteSessionUpdate update) {
        if (current) current->yield(std::move(update));
    }

    std::map<std::string, WireCapabilities> capabilities;
    std::vector<TranscriptFetchUpdate> fetchAnswer;
    std::shared_ptr<OneShotEvent> fetchGate;
    std::shared_ptr<std::size_t> fetchesRead = std::make_shared<std::size_t>(0); // updates taken by the store
    std::set<std::string> live;
    std::vector<std::string> calls;
    std::shared_ptr<RemoteSessionChannel> current;
    std::shared_ptr<OneShotEvent> closeGate;
};

} // namespace morvane::testing
