#pragma once

// The peer client as the engine speaks to it: the live links to the other Macs of the mesh,
// seen as the commands it hands to them and what a transcript fetch from one of them yields.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Session/SyncClient.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/TranscriptChunk.h"
#include "MorvaneProtocol/TranscriptFetchComplete.h"
#include "MorvaneProtocol/TranscriptUnavailable.h"
#include "MorvaneProtocol/WireCapabilities.h"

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

    // Asks the Mac `from`, which arbitrates the project's file locks, for `paths` in the lock
    // domain `domainRef` on behalf of `sessionID`. Nothing at once when there is no live link to
    // `from` or it has not announced that it serves locks. Otherwise the request goes out under
    // a fresh identifier and the call waits, with no limit of its own, for the decision: each
    // `queued` calls `onQueued` and the wait goes on; `granted` or `cancelled` ends it with that
    // outcome, and the end of the link (or the caller's cancellation) ends it with nothing.
    virtual boost::asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string projectUUID, std::string domainRef, std::string sessionID,
                      std::vector<std::string> paths, std::string from, std::function<void()> onQueued) = 0;
    // The live link to each paired host, by device identifier; a host is listed only while its
    // link is up.
    virtual boost::asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() = 0;
    // What each host announced when it welcomed this Mac, by device identifier.
    virtual boost::asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities() = 0;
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
