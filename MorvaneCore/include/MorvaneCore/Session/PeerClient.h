#pragma once

// The peer client as the engine speaks to it: the live links to the other Macs of the mesh,
// seen as the commands it hands to them and what a transcript fetch from one of them yields.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneCore/Session/SyncClient.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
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
    // a fresh identifier and the call waits for the decision: each `queued` calls `onQueued`
    // and the wait goes on; `granted` or `cancelled` ends it with that outcome, and the end of
    // the link, a host silent past the client's deadline, or the caller's cancellation ends it
    // with nothing.
    virtual boost::asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string projectUUID, std::string domainRef, std::string sessionID,
                      std::vector<std::string> paths, std::string from, std::function<void()> onQueued) = 0;
    // The live link to each paired host, by device identifier; a host is listed only while its
    // link is up.
    virtual boost::asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() = 0;
    // Brings the links in line with the paired devices: links to devices no longer paired close,
    // newly paired hosts are dialled.
    virtual boost::asio::awaitable<void> reconcile() { co_return; }
    // Sends the roster to every linked host.
    virtual boost::asio::awaitable<void> pushRoster(MeshRosterPush) { co_return; }
    // What each host announced when it welcomed this computer, by device identifier.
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

    // What the client hands on of the one chat it follows, from the messages of the Mac that
    // owns it. After `disconnected` (the link to that Mac ended, or the client stopped) the
    // stream ends.
    struct RemoteSessionUpdate {
        struct Events {
            std::vector<AgentEvent> events;
        };
        struct ToolSummaries {
            std::vector<ToolSummaryLine> lines;
        };
        // The owner cut the chat's transcript back to the events numbered up to `throughSeq`.
        struct Reverted {
            std::uint64_t throughSeq = 0;
        };
        struct Disconnected {};
        using Value = std::variant<SessionSnapshot, Events, ApprovalRequest, ApprovalResolved, ToolSummaries,
                                   Reverted, Disconnected>;
        Value value;

        static RemoteSessionUpdate snapshot(SessionSnapshot s) { return {Value(std::move(s))}; }
        static RemoteSessionUpdate events(std::vector<AgentEvent> e) { return {Value(Events{std::move(e)})}; }
        static RemoteSessionUpdate approvalRequested(ApprovalRequest r) { return {Value(std::move(r))}; }
        static RemoteSessionUpdate approvalResolved(ApprovalResolved a) { return {Value(std::move(a))}; }
        static RemoteSessionUpdate toolSummaries(std::vector<ToolSummaryLine> lines) {
            return {Value(ToolSummaries{std::move(lines)})};
        }
        static RemoteSessionUpdate reverted(std::uint64_t throughSeq) {
            return {Value(Reverted{throughSeq})};
        }
        static RemoteSessionUpdate disconnected() { return {Value(Disconnected{})}; }
    };
    // Unbounded; one consumer reads it, and a wait in `next` ends when its coroutine is
    // cancelled.
    using RemoteSessionStream = EventStream<RemoteSessionUpdate>;

    // Follows `session` on the Mac `hostDeviceID` from the events after `sinceSeq`. The stream of
    // any earlier subscription ends first: one chat is followed at a time. Without a live link to
    // that Mac the new stream ends at once, without updates. A client that follows no chats
    // (the default) behaves as one without that link.
    virtual boost::asio::awaitable<std::unique_ptr<RemoteSessionStream>>
    openRemoteSession(SessionID session, std::string hostDeviceID, std::optional<std::uint64_t> sinceSeq) {
        (void)session;
        (void)hostDeviceID;
        (void)sinceSeq;
        co_return std::make_unique<EndedRemoteSessionStream>();
    }
    // Ends the current subscription's stream and forgets it, telling its Mac when the link is
    // still up; nothing without a subscription.
    virtual boost::asio::awaitable<void> closeRemoteSession() { co_return; }
    // The events of `session` after `afterSeq` from the Mac `from`, in chunks; letting go of the
    // stream abandons the fetch. A client that fetches nothing (the default) answers as one
    // without a link to that Mac.
    virtual boost::asio::awaitable<std::unique_ptr<TranscriptFetchStream>>
    fetchTranscript(SessionID session, std::uint64_t afterSeq, std::string from) {
        (void)session;
        (void)afterSeq;
        (void)from;
        co_return std::make_unique<DisconnectedTranscriptFetchStream>();
    }

protected:
    class DisconnectedTranscriptFetchStream final : public TranscriptFetchStream {
    public:
        boost::asio::awaitable<std::optional<TranscriptFetchUpdate>> next() override {
            if (ended_) co_return std::nullopt;
            ended_ = true;
            co_return TranscriptFetchUpdate::disconnected();
        }

    private:
        bool ended_ = false;
    };
    class EndedRemoteSessionStream final : public RemoteSessionStream {
    public:
        boost::asio::awaitable<std::optional<RemoteSessionUpdate>> next() override { co_return std::nullopt; }
    };
};

} // namespace morvane
