#pragma once

// The peer client as the engine speaks to it: the live links to the other Macs of the mesh,
// seen as the commands it hands to them and what a transcript fetch from one of them yields.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/TranscriptChunk.h"
#include "MorvaneProtocol/TranscriptFetchComplete.h"
#include "MorvaneProtocol/TranscriptUnavailable.h"

namespace morvane {

// Each command goes to the live link to the named host and is not confirmed by it: the owner
// applies it by its own rules and publishes the result. Without a live link to that host the
// command is dropped (`sendCommand` then reports false).
class PeerClient {
public:
    virtual ~PeerClient() = default;

    // Hands the message to the live link to `hostDeviceID`: true once the link has taken it,
    // false when there is no live link.
    virtual boost::asio::awaitable<bool> sendCommand(ClientMsg message, std::string hostDeviceID) = 0;
    // The user's decision on an approval of a chat that `hostDeviceID` runs.
    virtual boost::asio::awaitable<void> respondRemoteApproval(ApprovalID approval, Decision decision,
                                                               std::string hostDeviceID) = 0;
    // A user turn for a chat that `hostDeviceID` runs; resumes once the link has taken it.
    virtual boost::asio::awaitable<void> sendRemoteInput(AgentInput input, SessionID session,
                                                         std::string hostDeviceID) = 0;

    // What a transcript fetch from one peer yields, as the client hands it on: the peer's
    // answer message by message, or the loss of the link.
    struct TranscriptFetchUpdate {
        struct Disconnected {};
        using Value =
            std::variant<TranscriptChunk, TranscriptFetchComplete, TranscriptUnavailable, Disconnected>;
        Value value;

        static TranscriptFetchUpdate chunk(TranscriptChunk c) { return {Value(std::move(c))}; }
        static TranscriptFetchUpdate complete(TranscriptFetchComplete c) { return {Value(std::move(c))}; }
        static TranscriptFetchUpdate unavailable(TranscriptUnavailable u) { return {Value(std::move(u))}; }
        static TranscriptFetchUpdate disconnected() { return {Value(Disconnected{})}; }
    };

    // The updates of one fetch, in the order the peer sent them. `next` gives nothing once the
    // stream has ended; after a completion, an unavailability or `disconnected` it ends. One
    // consumer reads it, and letting go of it abandons the fetch.
    class TranscriptFetchStream {
    public:
        virtual ~TranscriptFetchStream() = default;
        virtual boost::asio::awaitable<std::optional<TranscriptFetchUpdate>> next() = 0;
    };
};

} // namespace morvane
