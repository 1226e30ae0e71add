#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MeshPeerClientRequests.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

struct MeshPeerClient::DavevaBodies {
    // Removes a request the caller gave up on, unless a reply or the link's end took it first;
    // true when it was still there.
    template <class Sinks, class Sink>
    static bool forget(Sinks& sinks, const std::string& requestID, const std::shared_ptr<Sink>& sink) {
        const auto entry = sinks.find(requestID);
        if (entry == sinks.end() || entry->second != sink) return false;
        sinks.erase(entry);
        return true;
    }

    static asio::awaitable<std::optional<std::vector<DavevaHead>>>
    fetchHeads(std::shared_ptr<MeshPeerClient> self, std::optional<std::string> projectUUID,
               std::string from) {
        co_await asio::this_coro::throw_if_cancelled(false);
        std::shared_ptr<LinkClient> client = self->davevaClientFor(from);
        if (!client) co_return std::nullopt;
        const std::string requestID = makeUUIDString();
        auto sink =
            std::make_shared<DavevaHeadSink>(DavevaHeadSink{from, std::nullopt, self->makeRequestDeadline()});
        self->davevaHeadSinks_[requestID] = sink;
        DavevaHeadsFetch fetch;
        fetch.requestID = requestID;
        if (projectUUID) fetch.projectUUID = uuidText(std::move(*projectUUID));
        fetch.formatVersion = DavevaFormat::version;
        self->sendInTask(std::move(client), ClientMsg::fetchDavevaHeads(std::move(fetch)));
        const RequestDeadline::End end = co_await sink->deadline->wait();
        if (end != RequestDeadline::End::settled) forget(self->davevaHeadSinks_, requestID, sink);
        co_return sink->heads;
    }

    static asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>>
    fetchBlobs(std::shared_ptr<MeshPeerClient> self, std::vector<std::string> ids, std::string projectUUID,
               std::string from, std::size_t batchLimit, bool asShards) {
        co_await asio::this_coro::throw_if_cancelled(false);
        std::map<std::string, std::vector<std::uint8_t>> collected;
        if (ids.empty() || !self->davevaClientFor(from)) co_return collected;
        projectUUID = uuidText(std::move(projectUUID));
        for (std::size_t start = 0; start < ids.size(); start += batchLimit) {
            // Only the link is looked up again: a host that lost its link since the last batch
            // is not asked for the rest.
            std::shared_ptr<LinkClient> client = self->liveClientFor(from);
            if (!client) break;
            const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start);
            const auto last =
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + batchLimit));
            const std::string requestID = makeUUIDString();
            auto collector = std::make_shared<DavevaBlobCollector>();
            collector->deviceID = from;
            collector->acksShards = asShards;
            collector->remaining = std::set<std::string>(first, last);
            collector->deadline = self->makeRequestDeadline();
            self->davevaBlobSinks_[requestID] = collector;
            DavevaBlobsFetch fetch;
            fetch.requestID = requestID;
            fetch.projectUUID = projectUUID;
            fetch.ids = std::vector<std::string>(first, last);
            fetch.formatVersion = DavevaFormat::version;
            self->sendInTask(std::move(client), asShards ? ClientMsg::fetchDavevaShards(std::move(fetch))
                                                         : ClientMsg::fetchDavevaManifests(std::move(fetch)));
            const RequestDeadline::End end = co_await collector->deadline->wait();
            for (auto& [id, blob] : collector->blobs)
                collected[id] = std::move(blob);
            // A host that fell silent on one batch is not asked for the next: each would cost
            // another full wait.
            if (end != RequestDeadline::End::settled) {
                forget(self->davevaBlobSinks_, requestID, collector);
                break;
            }
        }
        co_return collected;
    }

    static asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    lockAcquire(std::shared_ptr<MeshPeerClient> self, std::string projectUUID, std::string domainRef,
                std::string sessionID, std::vector<std::string> paths, std::string from,
                std::function<void()> onQueued) {
        co_await asio::this_coro::throw_if_cancelled(false);
        std::shared_ptr<LinkClient> client = self->davevaClientFor(from);
        if (!client) co_return std::nullopt;
        const std::string requestID = makeUUIDString();
        auto sink = std::make_shared<DavevaLockSink>();
        sink->deviceID = from;
        sink->onQueued = std::move(onQueued);
        sink->deadline = self->makeRequestDeadline();
        sink->request.requestID = requestID;
        sink->request.projectUUID = uuidText(std::move(projectUUID));
        sink->request.domainRef = std::move(domainRef);
        sink->request.sessionID = std::move(sessionID);
        sink->request.paths = std::move(paths);
        sink->request.formatVersion = DavevaFormat::version;
        self->davevaLockSinks_[requestID] = sink;
        self->sendInTask(std::move(client), ClientMsg::davevaLockAcquire(sink->request));
        const RequestDeadline::End end = co_await sink->deadline->wait();
        if (end == RequestDeadline::End::settled) co_return sink->outcome;
        // Nobody will hold what the host may still grant: remember the request so that a late
        // grant goes straight back.
        if (forget(self->davevaLockSinks_, requestID, sink)) self->abandonedDavevaLocks_[requestID] = sink;
        co_return std::nullopt;
    }

    static asio::awaitable<bool> lockRelease(std::shared_ptr<MeshPeerClient> self, std::string projectUUID,
                                             std::string domainRef, std::string sessionID,
                                             std::optional<std::vector<std::string>> paths,
                                             std::vector<DavevaHead> requiredHeads, std::string from) {
        std::shared_ptr<LinkClient> client = self->davevaClientFor(from);
        if (!client) co_return false;
        DavevaLockRequest release;
        release.requestID = makeUUIDString();
        release.projectUUID = uuidText(std::move(projectUUID));
        release.domainRef = std::move(domainRef);
        release.sessionID = std::move(sessionID);
        release.paths = std::move(paths);
        if (!requiredHeads.empty()) release.requiredHeads = std::move(requiredHeads);
        release.formatVersion = DavevaFormat::version;
        asio::awaitable<void> sending = client->send(ClientMsg::davevaLockRelease(std::move(release)));
        co_await std::move(sending);
        co_return true;
    }
};

asio::awaitable<std::optional<std::vector<DavevaHead>>>
MeshPeerClient::fetchDavevaHeads(std::optional<std::string> projectUUID, std::string from) {
    return onStrand(strand_, &DavevaBodies::fetchHeads, shared_from_this(), std::move(projectUUID),
                    std::move(from));
}

asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>>
MeshPeerClient::fetchDavevaManifests(std::vector<std::string> ids, std::string projectUUID,
                                     std::string from) {
    return onStrand(strand_, &DavevaBodies::fetchBlobs, shared_from_this(), std::move(ids),
                    std::move(projectUUID), std::move(from), manifestBatchLimit, false);
}

asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>>
MeshPeerClient::fetchDavevaShards(std::vector<std::string> ids, std::string projectUUID, std::string from) {
    return onStrand(strand_, &DavevaBodies::fetchBlobs, shared_from_this(), std::move(ids),
                    std::move(projectUUID), std::move(from), shardBatchLimit, true);
}

asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
MeshPeerClient::davevaLockAcquire(std::string projectUUID, std::string domainRef, std::string sessionID,
                                  std::vector<std::string> paths, std::string from,
                                  std::function<void()> onQueued) {
    return onStrand(strand_, &DavevaBodies::lockAcquire, shared_from_this(), std::move(projectUUID),
                    std::move(domainRef), std::move(sessionID), std::move(paths), std::move(from),
                    std::move(onQueued));
}

asio::awaitable<bool> MeshPeerClient::davevaLockRelease(std::string projectUUID, std::string domainRef,
                                                        std::string sessionID,
                                                        std::optional<std::vector<std::string>> paths,
                                                        std::vector<DavevaHead> requiredHeads,
                                                        std::string from) {
    return onStrand(strand_, &DavevaBodies::lockRelease, shared_from_this(), std::move(projectUUID),
                    std::move(domainRef), std::move(sessionID), std::move(paths), std::move(requiredHeads),
                    std::move(from));
}

std::shared_ptr<MeshPeerClient::LinkClient>
MeshPeerClient::davevaClientFor(const std::string& deviceID) const {
    const auto capabilities = peerCapabilities_.find(deviceID);
    if (capabilities == peerCapabilities_.end() || !capabilities->second.canServeDaveva) return nullptr;
    return liveClientFor(deviceID);
}

void MeshPeerClient::settleDavevaHeads(DavevaHeadsReply reply) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    const auto sink = davevaHeadSinks_.find(reply.requestID);
    if (sink == davevaHeadSinks_.end()) return;
    std::shared_ptr<DavevaHeadSink> settled = sink->second;
    davevaHeadSinks_.erase(sink);
    settled->heads = std::move(reply.heads);
    settled->deadline->settle();
}

void MeshPeerClient::settleDavevaBlob(const std::string& requestID, const std::optional<std::string>& id,
                                      std::optional<std::vector<std::uint8_t>> blob,
                                      std::shared_ptr<LinkClient> ackOn) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    const auto entry = davevaBlobSinks_.find(requestID);
    if (entry == davevaBlobSinks_.end()) return;
    std::shared_ptr<DavevaBlobCollector> collector = entry->second;
    if (id) {
        collector->remaining.erase(*id);
        if (blob) {
            collector->blobs[*id] = std::move(*blob);
            // Only what arrived is acknowledged: the host paces its shards by these.
            if (collector->acksShards && ackOn) {
                DavevaShardAck ack;
                ack.requestID = requestID;
                ack.ids = {*id};
                sendInTask(std::move(ackOn), ClientMsg::davevaShardAck(std::move(ack)));
            }
        }
    } else {
        collector->remaining.clear();
    }
    if (!collector->remaining.empty()) {
        collector->deadline->renew();
        return;
    }
    davevaBlobSinks_.erase(entry);
    collector->deadline->settle();
}

void MeshPeerClient::settleDavevaLockDecision(const DavevaLockDecisionMsg& decision,
                                              const std::string& from) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    using Outcome = DavevaLockDecisionMsg::Outcome;
    // Only the host a request was sent to decides it: a decision from any other, with the same
    // request ID, is nobody's (another computer that takes over the authority grants nothing
    // the old one was asked for).
    if (const auto abandoned = abandonedDavevaLocks_.find(decision.requestID);
        abandoned != abandonedDavevaLocks_.end()) {
        if (abandoned->second->deviceID != from) return;
        if (decision.outcome == Outcome::queued) return;
        std::shared_ptr<DavevaLockSink> sink = abandoned->second;
        abandonedDavevaLocks_.erase(abandoned);
        if (decision.outcome == Outcome::granted) releaseAbandonedLock(*sink);
        return;
    }
    const auto entry = davevaLockSinks_.find(decision.requestID);
    if (entry == davevaLockSinks_.end() || entry->second->deviceID != from) return;
    std::shared_ptr<DavevaLockSink> sink = entry->second;
    if (decision.outcome == Outcome::queued) {
        // A queued request waits on another holder, not on a silent host: the deadline starts
        // again with every report.
        sink->deadline->renew();
        if (sink->onQueued) sink->onQueued();
        return;
    }
    davevaLockSinks_.erase(entry);
    sink->outcome = decision.outcome;
    sink->deadline->settle();
}

void MeshPeerClient::releaseAbandonedLock(const DavevaLockSink& sink) {
    std::shared_ptr<LinkClient> client = liveClientFor(sink.deviceID);
    if (!client) return;
    DavevaLockRequest release = sink.request;
    release.requestID = makeUUIDString();
    release.requiredHeads.reset();
    sendInTask(std::move(client), ClientMsg::davevaLockRelease(std::move(release)));
}

void MeshPeerClient::failDavevaRequestsForHost(const std::string& deviceID) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Each waiter wakes with what its sink holds: no heads, the blobs so far, no outcome.
    const auto settleAll = [&deviceID](auto& sinks) {
        for (auto sink = sinks.begin(); sink != sinks.end();) {
            if (sink->second->deviceID != deviceID) {
                ++sink;
                continue;
            }
            auto ended = sink->second;
            sink = sinks.erase(sink);
            ended->deadline->settle();
        }
    };
    settleAll(davevaHeadSinks_);
    settleAll(davevaBlobSinks_);
    settleAll(davevaLockSinks_);
    // The host lets go of the locks of a requester whose link ended on its own.
    std::erase_if(abandonedDavevaLocks_,
                  [&deviceID](const auto& entry) { return entry.second->deviceID == deviceID; });
}

} // namespace morvane
