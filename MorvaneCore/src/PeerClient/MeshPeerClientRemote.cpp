/*
 * Runs the client's work with remote hosts over their live links: commands, one open session
 * subscription, transcript fetches and session transfers. Public methods hop onto the strand and
 * run a coroutine of RemoteBodies, which looks up the host's link and, for a stream, registers a
 * channel and hands its reader to the caller. Incoming messages return through the deliver
 * methods, which find that channel by device or request ID. A dropped link, an expired deadline or
 * a stop reaches the reader as a disconnected update, while a close by the caller just ends the
 * stream.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "MeshPeerClientRequests.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Subscribe.h"
#include "MorvaneProtocol/TranscriptFetch.h"

namespace morvane {

// Instantiates every member of the channel for these two types in this unit, which includes
// EventChannelImpl.h.
template class EventChannel<TransferReply>;
template class EventChannel<PeerClient::TranscriptFetchUpdate>;

namespace asio = boost::asio;

namespace {

// The engine reads a fetch through the interface's own stream type.
class MeshPeerClientRemoteFetchReader final : public PeerClient::TranscriptFetchStream {
public:
    explicit MeshPeerClientRemoteFetchReader(
        std::unique_ptr<EventStream<PeerClient::TranscriptFetchUpdate>> inner)
        : inner_(std::move(inner)) {}

    asio::awaitable<std::optional<PeerClient::TranscriptFetchUpdate>> next() override {
        asio::awaitable<std::optional<PeerClient::TranscriptFetchUpdate>> taking = inner_->next();
        co_return co_await std::move(taking);
    }

private:
    std::unique_ptr<EventStream<PeerClient::TranscriptFetchUpdate>> inner_;
};

// Tells which updates from the host are the last of a fetch. The paths that yield a disconnected
// update finish the channel themselves and do not ask here.
bool meshPeerClientRemoteEndsFetch(const PeerClient::TranscriptFetchUpdate& update) {
    return std::holds_alternative<TranscriptFetchComplete>(update.value) ||
           std::holds_alternative<TranscriptUnavailable>(update.value);
}

} // namespace

// The coroutines behind the public methods. They take their parameters by value, so each coroutine
// frame owns what it needs across a suspension, and they touch the client's tables without a lock
// because they run on its strand.
struct MeshPeerClient::RemoteBodies {
    // Owns a reference to the link client, which keeps it alive until the send completes even if
    // the link leaves liveClients_ in the meantime.
    static asio::awaitable<void> sendOnLink(std::shared_ptr<LinkClient> client, ClientMsg message) {
        asio::awaitable<void> sending = client->send(std::move(message));
        co_await std::move(sending);
    }

    // The result tells whether a live link was there to carry the message. True does not mean that
    // the host has acted on it or answered.
    static asio::awaitable<bool> sendCommand(std::shared_ptr<MeshPeerClient> self, ClientMsg message,
                                             std::string hostDeviceID) {
        std::shared_ptr<LinkClient> client = self->liveClientFor(hostDeviceID);
        if (!client) co_return false;
        co_await sendOnLink(std::move(client), std::move(message));
        co_return true;
    }

    // Like sendCommand, but a message for a host without a link is dropped and the caller is not
    // told.
    static asio::awaitable<void> sendIfLinked(std::shared_ptr<MeshPeerClient> self, ClientMsg message,
                                              std::string hostDeviceID) {
        if (std::shared_ptr<LinkClient> client = self->liveClientFor(hostDeviceID))
            co_await sendOnLink(std::move(client), std::move(message));
    }

    static asio::awaitable<std::unique_ptr<RemoteSessionStream>>
    openRemoteSession(std::shared_ptr<MeshPeerClient> self, SessionID session, std::string hostDeviceID,
                      std::optional<std::uint64_t> sinceSeq) {
        // The earlier chat's reader sees its stream end without `disconnected`, and its host is
        // not told: the new subscription replaces it.
        if (std::shared_ptr<RemoteSessionSub> earlier = std::exchange(self->openSessionSub_, nullptr))
            earlier->updates->finish();
        auto updates = std::make_shared<EventChannel<RemoteSessionUpdate>>();
        std::unique_ptr<RemoteSessionStream> reader = EventChannel<RemoteSessionUpdate>::reader(updates);
        std::shared_ptr<LinkClient> client = self->liveClientFor(hostDeviceID);
        if (!client) {
            // With no link the caller still gets a reader, one whose stream has already ended
            // without any update. The earlier subscription is gone by now as well.
            updates->finish();
            co_return reader;
        }
        // Registered before the subscribe message goes out, so that the first update finds its
        // subscription. The link is recorded too, because failPendingForHost must know which link
        // carried the request.
        self->openSessionSub_ =
            std::make_shared<RemoteSessionSub>(RemoteSessionSub{hostDeviceID, session, updates, client});
        Subscribe subscribe;
        subscribe.sessionID = std::move(session);
        subscribe.sinceSeq = sinceSeq;
        subscribe.verbosity = Verbosity::full;
        // Sent in a task of its own, so the caller gets the reader without waiting for the link.
        self->sendInTask(std::move(client), ClientMsg::subscribe(std::move(subscribe)));
        co_return reader;
    }

    static asio::awaitable<void> closeRemoteSession(std::shared_ptr<MeshPeerClient> self) {
        // Taken out before anything else, so a second close finds nothing and updates that arrive
        // later are dropped by deliverRemoteSessionUpdate.
        std::shared_ptr<RemoteSessionSub> sub = std::exchange(self->openSessionSub_, nullptr);
        if (!sub) co_return;
        // The unsubscribe goes to the link the host has now, which may be newer than the one that
        // carried the subscribe. Without a link the stream is ended locally only.
        if (std::shared_ptr<LinkClient> client = self->liveClientFor(sub->deviceID))
            self->sendInTask(std::move(client), ClientMsg::unsubscribe(sub->sessionID));
        sub->updates->finish();
    }

    static asio::awaitable<std::unique_ptr<TranscriptFetchStream>>
    fetchTranscript(std::shared_ptr<MeshPeerClient> self, SessionID session, std::uint64_t afterSeq,
                    std::string from) {
        auto updates = std::make_shared<TranscriptFetchChannel>();
        auto reader =
            std::make_unique<MeshPeerClientRemoteFetchReader>(TranscriptFetchChannel::reader(updates));
        std::shared_ptr<LinkClient> client = self->liveClientFor(from);
        const auto capabilities = self->peerCapabilities_.find(from);
        // A missing link, unknown capabilities and a host that cannot sync transcripts look the
        // same to the reader: one disconnected update, then the end. No request is registered in
        // that case.
        if (!client || capabilities == self->peerCapabilities_.end() ||
            !capabilities->second.canSyncTranscripts) {
            updates->yield(TranscriptFetchUpdate::disconnected());
            updates->finish();
            co_return reader;
        }
        // Every fetch has an ID of its own, so several can wait side by side, even for the same
        // session and host.
        const std::string requestID = makeUUIDString();
        auto sink = std::make_shared<TranscriptFetchSink>(
            TranscriptFetchSink{from, updates, self->makeRequestDeadline(), client});
        // Must come before the send: deliverTranscriptUpdate drops an update whose request ID is
        // not in this table.
        self->fetchSinks_[requestID] = sink;
        // The hook holds the client weakly: the channel lives in the client's own table.
        updates->onReaderGone([weak = self->weak_from_this(), strand = self->strand_, requestID] {
            // Posted because fetchSinks_ may be changed only on the strand, and the hook may run
            // wherever the reader is let go. If the fetch has ended by then, finishFetch finds no
            // entry and does nothing.
            asio::post(strand, [weak, requestID] {
                if (std::shared_ptr<MeshPeerClient> client = weak.lock()) client->finishFetch(requestID);
            });
        });
        asio::co_spawn(self->strand_, watchFetch(self->weak_from_this(), requestID, sink), asio::detached);
        TranscriptFetch fetch;
        fetch.requestID = requestID;
        fetch.sessionID = std::move(session);
        fetch.afterSeq = afterSeq;
        fetch.formatVersion = TranscriptSyncFormat::version;
        self->sendInTask(std::move(client), ClientMsg::fetchTranscript(std::move(fetch)));
        co_return reader;
    }

    // Holds the client weakly: a fetch left waiting must not keep a stopped client alive.
    static asio::awaitable<void> watchFetch(std::weak_ptr<MeshPeerClient> weak, std::string requestID,
                                            std::shared_ptr<TranscriptFetchSink> sink) {
        // The sink is held strongly, so its deadline outlives the table entry while this waits.
        // The client is locked only after the wait.
        const RequestDeadline::End end = co_await sink->deadline->wait();
        if (end != RequestDeadline::End::expired) co_return;
        // The sink goes along with the ID so that expireTranscriptFetch can tell whether the entry
        // is still this very fetch.
        if (std::shared_ptr<MeshPeerClient> self = weak.lock()) self->expireTranscriptFetch(requestID, sink);
    }

    // A host that is not in the presence table counts as unable, and so does one that could take a
    // transfer but is not connected now.
    static asio::awaitable<bool> canTransfer(std::shared_ptr<MeshPeerClient> self, std::string deviceID) {
        const auto presence = self->presence_.find(deviceID);
        co_return presence != self->presence_.end() && presence->second.connected &&
            presence->second.canReceiveSessionTransfer;
    }

    static asio::awaitable<std::optional<PeerClientTransferChannel>>
    openTransferChannel(std::shared_ptr<MeshPeerClient> self, std::string deviceID) {
        if (!self->liveClientFor(deviceID)) co_return std::nullopt;
        // A device has one transfer channel at a time. Opening another ends the earlier reply
        // stream without a disconnected reply, and the new sink then takes its place in the table.
        if (const auto earlier = self->transferSinks_.find(deviceID); earlier != self->transferSinks_.end())
            earlier->second->replies->finish();
        auto replies = std::make_shared<EventChannel<TransferReply>>();
        std::shared_ptr<TransferReplyStream> stream = EventChannel<TransferReply>::reader(replies);
        self->transferSinks_[deviceID] = std::make_shared<TransferSink>(TransferSink{replies});
        // The returned channel refers to the client weakly, so keeping it does not keep the client
        // alive.
        co_return PeerClientTransferChannel(self->weak_from_this(), deviceID, std::move(stream));
    }

    static asio::awaitable<void> sendTransfer(std::shared_ptr<MeshPeerClient> self, ClientMsg message,
                                              std::string deviceID) {
        if (std::shared_ptr<LinkClient> client = self->liveClientFor(deviceID)) {
            co_await sendOnLink(std::move(client), std::move(message));
            co_return;
        }
        // A missing link is reported through the reply stream, where the transfer's owner already
        // listens, and not to the sender. The channel stays open; with no channel registered the
        // message is dropped.
        if (const auto sink = self->transferSinks_.find(deviceID); sink != self->transferSinks_.end())
            sink->second->replies->yield(TransferReply::disconnected(transferOfflineReason));
    }

    static asio::awaitable<void> closeTransferChannel(std::shared_ptr<MeshPeerClient> self,
                                                      std::string deviceID) {
        const auto sink = self->transferSinks_.find(deviceID);
        // Closing a channel that is already closed, or was never opened, does nothing.
        if (sink == self->transferSinks_.end()) co_return;
        sink->second->replies->finish();
        self->transferSinks_.erase(sink);
    }
};

// As in the other public methods, the arguments are moved into the hop, so none refers to the
// caller's variables once this returns. The shared pointer keeps the client alive until the body
// is done, so the client itself must be owned by a shared_ptr.
asio::awaitable<bool> MeshPeerClient::sendCommand(ClientMsg message, std::string hostDeviceID) {
    return onStrand(strand_, &RemoteBodies::sendCommand, shared_from_this(), std::move(message),
                    std::move(hostDeviceID));
}

// Gives the caller no sign when the host has no link; sendCommand is the one that reports it.
asio::awaitable<void> MeshPeerClient::sendRemoteInput(AgentInput input, SessionID session,
                                                      std::string hostDeviceID) {
    return onStrand(strand_, &RemoteBodies::sendIfLinked, shared_from_this(),
                    ClientMsg::sendInput(std::move(session), std::move(input)), std::move(hostDeviceID));
}

asio::awaitable<void> MeshPeerClient::respondRemoteApproval(ApprovalID approval, Decision decision,
                                                            std::string hostDeviceID) {
    return onStrand(strand_, &RemoteBodies::sendIfLinked, shared_from_this(),
                    ClientMsg::approvalRespond(std::move(approval), std::move(decision)),
                    std::move(hostDeviceID));
}

asio::awaitable<std::unique_ptr<PeerClient::RemoteSessionStream>>
MeshPeerClient::openRemoteSession(SessionID session, std::string hostDeviceID,
                                  std::optional<std::uint64_t> sinceSeq) {
    return onStrand(strand_, &RemoteBodies::openRemoteSession, shared_from_this(), std::move(session),
                    std::move(hostDeviceID), sinceSeq);
}

asio::awaitable<void> MeshPeerClient::closeRemoteSession() {
    return onStrand(strand_, &RemoteBodies::closeRemoteSession, shared_from_this());
}

asio::awaitable<std::unique_ptr<PeerClient::TranscriptFetchStream>>
MeshPeerClient::fetchTranscript(SessionID session, std::uint64_t afterSeq, std::string from) {
    return onStrand(strand_, &RemoteBodies::fetchTranscript, shared_from_this(), std::move(session), afterSeq,
                    std::move(from));
}

asio::awaitable<bool> MeshPeerClient::canTransfer(std::string deviceID) {
    return onStrand(strand_, &RemoteBodies::canTransfer, shared_from_this(), std::move(deviceID));
}

asio::awaitable<std::optional<PeerClientTransferChannel>>
MeshPeerClient::openTransferChannel(std::string deviceID) {
    return onStrand(strand_, &RemoteBodies::openTransferChannel, shared_from_this(), std::move(deviceID));
}

asio::awaitable<void> MeshPeerClient::sendTransfer(ClientMsg message, std::string deviceID) {
    return onStrand(strand_, &RemoteBodies::sendTransfer, shared_from_this(), std::move(message),
                    std::move(deviceID));
}

asio::awaitable<void> MeshPeerClient::closeTransferChannel(std::string deviceID) {
    return onStrand(strand_, &RemoteBodies::closeTransferChannel, shared_from_this(), std::move(deviceID));
}

asio::awaitable<void> PeerClientTransferChannel::send(ClientMsg message) {
    std::shared_ptr<MeshPeerClient> client = peerClient_.lock();
    // Once the client is gone the message is dropped, and no reply is produced for it.
    if (!client) co_return;
    asio::awaitable<void> sending = client->sendTransfer(std::move(message), deviceID_);
    co_await std::move(sending);
}

std::shared_ptr<MeshPeerClient::RequestDeadline> MeshPeerClient::makeRequestDeadline() {
    return std::make_shared<RequestDeadline>(strand_, timing_.requestTimeout);
}

// Returns null when the host has no live link. The caller shares ownership of the result, so it
// stays valid across a suspension, though it may no longer be the host's current link afterwards.
std::shared_ptr<MeshPeerClient::LinkClient> MeshPeerClient::liveClientFor(const std::string& deviceID) const {
    const auto client = liveClients_.find(deviceID);
    return client == liveClients_.end() ? nullptr : client->second;
}

// Starts the send and returns at once, so the caller learns nothing of its outcome.
void MeshPeerClient::sendInTask(std::shared_ptr<LinkClient> client, ClientMsg message) {
    spawnOnStrand(RemoteBodies::sendOnLink(std::move(client), std::move(message)));
}

// An update without a session ID concerns whichever session is open on that host. With session s1
// of host A open, an update for A and s1 is delivered, as is one for A with no session; one for A
// and s2, or for host B, is dropped.
void MeshPeerClient::deliverRemoteSessionUpdate(const std::string& deviceID,
                                                const std::optional<SessionID>& session,
                                                RemoteSessionUpdate update) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    if (!openSessionSub_ || openSessionSub_->deviceID != deviceID) return;
    if (session && *session != openSessionSub_->sessionID) return;
    openSessionSub_->updates->yield(std::move(update));
}

void MeshPeerClient::deliverTransferReply(const std::string& deviceID, TransferReply reply) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // A reply for a device without an open channel is dropped.
    if (const auto sink = transferSinks_.find(deviceID); sink != transferSinks_.end())
        sink->second->replies->yield(std::move(reply));
}

// Every update that does not end the fetch renews the deadline, so a long transcript is not cut
// off while parts keep coming. Two parts followed by a complete update give two renewals, and then
// finishFetch.
void MeshPeerClient::deliverTranscriptUpdate(const std::string& requestID, TranscriptFetchUpdate update) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    const auto sink = fetchSinks_.find(requestID);
    if (sink == fetchSinks_.end()) return;
    // Asked before the update is moved into the channel, since its value must not be relied on
    // after that.
    const bool ends = meshPeerClientRemoteEndsFetch(update);
    sink->second->updates->yield(std::move(update));
    if (ends)
        finishFetch(requestID);
    else
        sink->second->deadline->renew();
}

// Reached both from a final update and from the hook of a reader that went away, in either order.
// Whichever comes second finds no entry and returns.
void MeshPeerClient::finishFetch(const std::string& requestID) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    const auto sink = fetchSinks_.find(requestID);
    if (sink == fetchSinks_.end()) return;
    // The erase destroys the table's reference and invalidates the iterator, so the sink is held
    // here for the two calls that follow.
    std::shared_ptr<TranscriptFetchSink> ended = sink->second;
    fetchSinks_.erase(sink);
    // Settling ends the wait in watchFetch with something other than expired, so that task returns
    // without reporting a disconnect.
    ended->deadline->settle();
    ended->updates->finish();
}

void MeshPeerClient::expireTranscriptFetch(const std::string& requestID,
                                           const std::shared_ptr<TranscriptFetchSink>& sink) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    const auto entry = fetchSinks_.find(requestID);
    // The fetch may have ended between the deadline's expiry and this call. Comparing the sink
    // itself, and not just the ID, makes sure that only the fetch whose time ran out is ended.
    if (entry == fetchSinks_.end() || entry->second != sink) return;
    fetchSinks_.erase(entry);
    sink->updates->yield(TranscriptFetchUpdate::disconnected());
    sink->updates->finish();
}

void MeshPeerClient::endStreamsOnStop() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Each table is emptied before its readers are told, so whatever runs as a result finds no
    // entry, and nothing can disturb the loop.
    for (auto& [deviceID, sink] : std::exchange(transferSinks_, {})) {
        sink->replies->yield(TransferReply::disconnected(transferStoppedReason));
        sink->replies->finish();
    }
    for (auto& [requestID, sink] : std::exchange(fetchSinks_, {})) {
        // The deadline goes first, so the watching task does not take the stopped fetch for an
        // expired one.
        sink->deadline->settle();
        sink->updates->yield(TranscriptFetchUpdate::disconnected());
        sink->updates->finish();
    }
    // The host gets no unsubscribe here; only the local reader is told.
    if (std::shared_ptr<RemoteSessionSub> sub = std::exchange(openSessionSub_, nullptr)) {
        sub->updates->yield(RemoteSessionUpdate::disconnected());
        sub->updates->finish();
    }
}

// Ends what was waiting on the given link of this host, each reader getting a disconnected update
// before the end. Work carried by a newer link of the same host goes on.
void MeshPeerClient::failPendingForHost(const std::string& deviceID,
                                        const std::shared_ptr<LinkClient>& link) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // What went out on a link still alive is answered on it: a newer link of the host took the
    // ended one's place before it ended. A link already gone can answer nothing.
    auto carriedBy = [&link](const std::weak_ptr<LinkClient>& carrier) {
        // Say link A has ended and B has replaced it. A fetch sent on A locks to A and fails, one
        // sent on B locks to B and is kept, and one whose link client is already destroyed locks
        // to null and fails.
        const std::shared_ptr<LinkClient> held = carrier.lock();
        return !held || held == link;
    };
    // The transfer's owner decides what a dropped link means for it, and closes the channel.
    if (const auto sink = transferSinks_.find(deviceID); sink != transferSinks_.end())
        sink->second->replies->yield(TransferReply::disconnected(transferDroppedReason));
    for (auto sink = fetchSinks_.begin(); sink != fetchSinks_.end();) {
        if (sink->second->deviceID != deviceID || !carriedBy(sink->second->link)) {
            ++sink;
            continue;
        }
        // Kept before the erase, which drops the table's reference; the iterator then moves on to
        // the entry after the erased one.
        std::shared_ptr<TranscriptFetchSink> ended = sink->second;
        sink = fetchSinks_.erase(sink);
        ended->deadline->settle();
        ended->updates->yield(TranscriptFetchUpdate::disconnected());
        ended->updates->finish();
    }
    failDavevaRequestsForHost(deviceID);
    // The subscription ends only if it was opened on the link that went away. Without that test,
    // the late end of an old link would close a session just reopened on the new one.
    if (openSessionSub_ && openSessionSub_->deviceID == deviceID && carriedBy(openSessionSub_->link)) {
        std::shared_ptr<RemoteSessionSub> sub = std::exchange(openSessionSub_, nullptr);
        sub->updates->yield(RemoteSessionUpdate::disconnected());
        sub->updates->finish();
    }
}

} // namespace morvane
