// One live link to a host, from its first event to its last: the welcome and what this machine
// announces then, every later host message routed to whatever waits for it, and the clean-up
// that releases everything still waiting on the host when the link ends.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"

namespace morvane {

namespace asio = boost::asio;

// Held by the run and by its timer task; both touch it only on the strand.
struct MeshPeerClient::ConsumeWatchdog {
    explicit ConsumeWatchdog(const asio::any_io_executor& strand) : timer(strand) {}
    BootTimer timer;
    bool cancelled = false;

    void cancel() {
        cancelled = true;
        timer.cancel();
    }
};

struct MeshPeerClient::ConsumeBodies {
    // Ends a link whose welcome does not come in time. Holds the client weakly: a link that ended
    // by itself is not kept alive for the sake of its watchdog.
    static asio::awaitable<void> watchdogWait(std::shared_ptr<ConsumeWatchdog> watchdog,
                                              std::weak_ptr<SyncClientConnection> weakClient,
                                              BootClock::duration limit) {
        watchdog->timer.expires_after(limit);
        boost::system::error_code ec;
        co_await watchdog->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (watchdog->cancelled) co_return;
        std::shared_ptr<SyncClientConnection> client = weakClient.lock();
        if (!client) co_return;
        co_await client->disconnect();
    }

    // A model job from the host, answered whenever the executor returns: the host's deadline and
    // priority reach the executor as they came.
    static asio::awaitable<void> runModelJob(IntelligenceExecutor executor, WireIntelligenceRequest request,
                                             std::shared_ptr<SyncClientConnection> client) {
        WireIntelligenceResult result;
        if (executor) {
            try {
                result = co_await executor(std::move(request));
            } catch (const std::exception&) {
                // Nothing goes back: the host's own deadline settles the job.
                logDroppedError(LogCategory::mesh, "model job for a host failed");
                co_return;
            }
        } else {
            result.id = request.id;
            result.error = "no local model available";
        }
        ClientMsg answer = ClientMsg::intelligenceResult(std::move(result));
        co_await client->send(std::move(answer));
    }

    static asio::awaitable<void> notifyHead(DavevaHeadObserver observer, DavevaHead head,
                                            std::string deviceID) {
        try {
            co_await observer(std::move(head), std::move(deviceID));
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "Daveva head observer failed");
        }
    }

    static asio::awaitable<void> landProjectKeys(DavevaProjectKeysHandler handler, DavevaProjectKeys keys,
                                                 std::string deviceID) {
        try {
            co_await handler(std::move(keys), std::move(deviceID));
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "Daveva project keys were not taken");
        }
    }
};

namespace {

// Credentials are sealed, landed or revoked here only at the word of a host this machine trusts
// with control: one it paired with itself. A host it only learnt of through a roster holds the
// lowest scope and could otherwise be sent this machine's logins, or wipe or overwrite them.
bool consumeHostMayChangeCredentials(PairedDeviceStore& store, const std::string& deviceID) {
    std::optional<PairedDevice> record = store.device(deviceID);
    return record && record->scope == DeviceScope::control;
}

asio::awaitable<bool> consumeTaskCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

asio::awaitable<bool> MeshPeerClient::consume(std::shared_ptr<LinkClient> client, std::string deviceID,
                                              SyncTransportHint transport,
                                              std::shared_ptr<MultipathFrameChannel> mux,
                                              std::vector<PeerEndpoint> lanEndpoints) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // A cancelled link task still drains its client's events to the end and cleans up: the
    // cancellation is looked at per event, never thrown out of an await. The caller's own
    // setting comes back at the end.
    const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);

    ConsumeRun run;
    run.client = client;
    run.deviceID = std::move(deviceID);
    run.transport = transport;
    run.mux = std::move(mux);
    run.lanEndpoints = std::move(lanEndpoints);

    std::shared_ptr<SyncClientConnection::EventStream> events = client->start();
    run.watchdog = std::make_shared<ConsumeWatchdog>(strand_);
    asio::co_spawn(strand_, ConsumeBodies::watchdogWait(run.watchdog, client, timing_.welcomeTimeout),
                   asio::detached);

    bool disconnectedForCancel = false;
    for (;;) {
        std::optional<SyncClientConnection::Event> event = co_await events->next();
        if (!event) break;
        if (!disconnectedForCancel && (co_await consumeTaskCancelled())) {
            disconnectedForCancel = true;
            co_await client->disconnect();
        }
        try {
            if (const auto* ready = std::get_if<SyncClientConnection::Ready>(&*event)) {
                co_await consumeWelcome(run, ready->welcome);
                continue;
            }
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&*event)) {
                co_await consumeHostMessage(run, host->message);
                continue;
            }
            if (std::holds_alternative<SyncClientConnection::Removed>(*event)) {
                co_await consumeRemoved(run);
                continue;
            }
        } catch (const std::exception&) {
            // A handler of the store that fails costs that one message, never the link: the
            // link's end must still run its clean-up.
            logDroppedError(LogCategory::mesh, "applying a host message failed");
            continue;
        }
        if (const auto* wireError = std::get_if<SyncClientConnection::WireErrorEvent>(&*event)) {
            // Errors before the welcome belong to a candidate that never came up: the next
            // candidate is tried and the host's presence shows none of them.
            if (run.welcomed) {
                std::string message = wireError->error.message;
                setPresence(run.deviceID, [&](PeerPresence& p) { p.lastError = message; });
            }
        } else if (const auto* failed = std::get_if<SyncClientConnection::Failed>(&*event)) {
            if (run.welcomed) {
                std::string text = failed->description;
                setPresence(run.deviceID, [&](PeerPresence& p) { p.lastError = text; });
            }
        }
        // Connecting and Closed carry nothing to apply.
    }
    co_await consumeEnd(run);
    co_await asio::this_coro::throw_if_cancelled(callerThrows);
    co_return run.welcomed;
}

asio::awaitable<void> MeshPeerClient::consumeRemoved(ConsumeRun& run) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    run.watchdog->cancel();
    logNotice(LogCategory::mesh,
              "Host " + run.deviceID.substr(0, 8) + " says its user removed this computer");
    // Without a handler nothing here has stopped deciding, so the host is not answered: it goes
    // on counting this computer as one that may still decide.
    RemovedByHostHandler handler = removedByHost_;
    if (!handler) co_return;
    co_await handler(run.deviceID);
    setPresence(run.deviceID, [](PeerPresence& presence) {
        presence.connected = false;
        presence.lastError = SyncClientConnection::removedByHost;
    });
    co_await run.client->send(ClientMsg::removalAcknowledged());
}

asio::awaitable<void> MeshPeerClient::consumeWelcome(ConsumeRun& run, const Welcome& welcome) {
    const std::string& deviceID = run.deviceID;
    run.watchdog->cancel();
    liveClients_[deviceID] = run.client;
    peerCapabilities_[deviceID] = welcome.capabilities;
    refreshRecord(deviceID, welcome);
    const WireCapabilities capabilities = welcome.capabilities;
    const std::string hostName = welcome.host.hostName;
    const DeviceScope granted = welcome.grantedScope;
    const PeerKind kind = welcome.kind();
    const SyncTransportHint transport = run.transport;
    // The host's own word on what it is: a cloud runner is told apart from a computer by it, and
    // its disconnects are tracked only once it is.
    setPresence(deviceID, [&](PeerPresence& p) {
        p.label = hostName;
        p.kind = kind;
        p.connected = true;
        p.transport = transport;
        p.grantedScope = granted;
        p.canReceiveSessionTransfer = capabilities.canReceiveSessionTransfer;
        p.canAcknowledgeDispatch = capabilities.canAcknowledgeDispatch;
        p.canTransferOnRequest = capabilities.canTransferOnRequest;
        p.lastError.reset();
    });
    if (transport == SyncTransportHint::lan) skipLANOptimization_.erase(deviceID);

    std::shared_ptr<LinkClient> client = run.client;
    if (capabilities.canUpdateAddresses && localAddresses_) {
        ClientMsg update = ClientMsg::addressUpdate(*localAddresses_);
        co_await client->send(std::move(update));
    }
    // Messages are named before they are awaited: g++ 12 destroys a temporary of the awaiting
    // expression twice.
    if (capabilities.canListPeers) {
        ClientMsg listPeers = ClientMsg::listPeers();
        co_await client->send(std::move(listPeers));
    }
    if (capabilities.canSyncRoster) {
        MeshRosterPush roster = co_await localMeshRoster();
        ClientMsg push = ClientMsg::meshRoster(std::move(roster));
        co_await client->send(std::move(push));
    }
    ClientMsg listSessions = ClientMsg::listSessions();
    co_await client->send(std::move(listSessions));
    ClientMsg listDashboard = ClientMsg::listDashboard();
    co_await client->send(std::move(listDashboard));
    // Each handler is read from its field when its step runs: one installed meanwhile counts.
    // A provider that fails leaves out its own message; the welcome goes on.
    if (capabilities.canReceiveSealedCredentials && credentialManifest_) {
        CredentialManifestProvider provider = credentialManifest_;
        std::optional<CredentialManifest> manifest;
        try {
            manifest = co_await provider();
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "credential manifest for a host failed");
        }
        if (manifest) {
            ClientMsg held = ClientMsg::credentialManifest(std::move(*manifest));
            co_await client->send(std::move(held));
        }
    }
    if (capabilities.canCast && castCursorProvider_) {
        CastCursorProvider provider = castCursorProvider_;
        std::optional<std::vector<CastCursor>> cursors;
        try {
            cursors = co_await provider();
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "cast cursors for a host failed");
        }
        if (cursors) {
            CastSubscribe subscription;
            subscription.channels = std::nullopt;
            subscription.cursors = std::move(*cursors);
            subscription.formatVersion = CastFormat::version;
            ClientMsg subscribe = ClientMsg::castSubscribe(std::move(subscription));
            co_await client->send(std::move(subscribe));
        }
    }
    co_await setUpPathUpgrade(run, capabilities);
    run.welcomed = true;
}

asio::awaitable<void> MeshPeerClient::consumeHostMessage(ConsumeRun& run, const HostMsg& message) {
    if (consumeHostState(run, message)) co_return;
    if (consumeRemoteSession(run, message)) {
        // A rewound transcript also reaches the store, whether or not a stream matched.
        if (const auto* reverted = message.payloadIf<HostMsg::TranscriptRevertedCase>()) {
            if (RevertHandler handler = revertHandler_) {
                TranscriptReverted r = reverted->reverted;
                co_await handler(std::move(r.sessionID), r.throughSeq, r.revertEpoch, run.deviceID);
            }
        }
        co_return;
    }
    if (consumeTransferReply(run, message)) co_return;
    if (consumeTranscriptFetch(run, message)) co_return;
    if (consumeDaveva(run, message)) co_return;
    if (deliverDirectReply(run.upgrade, message)) co_return;
    if (co_await consumeStoreNews(run, message)) co_return;
    // What is left (diffs, pairing codes and requests, settings, agent logins) is not this
    // client's to apply.
}

bool MeshPeerClient::consumeHostState(ConsumeRun& run, const HostMsg& message) {
    const std::string& deviceID = run.deviceID;
    if (const auto* list = message.payloadIf<HostMsg::SessionList>()) {
        setPresence(deviceID, [&](PeerPresence& p) { p.sessions = list->input; });
    } else if (const auto* summary = message.payloadIf<HostMsg::SessionUpdated>()) {
        setPresence(deviceID, [&](PeerPresence& p) {
            for (wire::SessionSummary& existing : p.sessions) {
                if (existing.sessionID == summary->sessionID) {
                    existing = *summary;
                    return;
                }
            }
            p.sessions.push_back(*summary);
        });
    } else if (const auto* dashboard = message.payloadIf<HostMsg::Dashboard>()) {
        setPresence(deviceID, [&](PeerPresence& p) { p.dashboard = *dashboard; });
    } else if (const auto* peers = message.payloadIf<HostMsg::PeerList>()) {
        setPresence(deviceID, [&](PeerPresence& p) { p.remotePeers = peers->input; });
    } else {
        return false;
    }
    return true;
}

bool MeshPeerClient::consumeRelayMembership(const std::string& deviceID,
                                            const WireRelayMembership& membership) {
    bool changed = false;
    store_->update(deviceID, [&](PairedDevice& record) {
        if (record.relayMembershipToken == membership.token && record.relayURL == membership.url)
            return false;
        record.relayMembershipToken = membership.token;
        record.relayURL = membership.url;
        changed = true;
        return true;
    });
    return changed;
}

bool MeshPeerClient::consumeRemoteSession(ConsumeRun& run, const HostMsg& message) {
    const std::string& deviceID = run.deviceID;
    if (const auto* snapshot = message.payloadIf<HostMsg::Snapshot>()) {
        deliverRemoteSessionUpdate(deviceID, snapshot->summary.sessionID,
                                   RemoteSessionUpdate::snapshot(*snapshot));
    } else if (const auto* batch = message.payloadIf<HostMsg::Events>()) {
        deliverRemoteSessionUpdate(deviceID, batch->sessionID, RemoteSessionUpdate::events(batch->events));
    } else if (const auto* request = message.payloadIf<HostMsg::ApprovalRequested>()) {
        deliverRemoteSessionUpdate(deviceID, request->sessionID,
                                   RemoteSessionUpdate::approvalRequested(*request));
    } else if (const auto* resolved = message.payloadIf<HostMsg::ApprovalResolvedCase>()) {
        // A resolution names no chat: the followed chat of this host hears every one.
        deliverRemoteSessionUpdate(deviceID, std::nullopt, RemoteSessionUpdate::approvalResolved(*resolved));
    } else if (const auto* summaries = message.payloadIf<HostMsg::ToolSummaries>()) {
        const ToolSummaryBatch& lines = summaries->toolSummaries;
        deliverRemoteSessionUpdate(deviceID, lines.sessionID,
                                   RemoteSessionUpdate::toolSummaries(lines.summaries));
    } else if (const auto* reverted = message.payloadIf<HostMsg::TranscriptRevertedCase>()) {
        deliverRemoteSessionUpdate(deviceID, reverted->reverted.sessionID,
                                   RemoteSessionUpdate::reverted(reverted->reverted.throughSeq));
    } else {
        return false;
    }
    return true;
}

bool MeshPeerClient::consumeTransferReply(ConsumeRun& run, const HostMsg& message) {
    std::optional<TransferReply> reply;
    if (const auto* accept = message.payloadIf<HostMsg::TransferAcceptCase>()) {
        reply = TransferReply::accept(accept->accept);
    } else if (const auto* reject = message.payloadIf<HostMsg::TransferRejectCase>()) {
        reply = TransferReply::reject(reject->reject);
    } else if (const auto* ready = message.payloadIf<HostMsg::TransferReady>()) {
        reply = TransferReply::ready(ready->transferID);
    } else if (const auto* committed = message.payloadIf<HostMsg::TransferCommitted>()) {
        reply = TransferReply::committed(committed->transferID);
    } else if (const auto* ack = message.payloadIf<HostMsg::TransferChunkAckCase>()) {
        reply = TransferReply::chunkAck(ack->ack);
    } else {
        return false;
    }
    deliverTransferReply(run.deviceID, std::move(*reply));
    return true;
}

bool MeshPeerClient::consumeTranscriptFetch(ConsumeRun& run, const HostMsg& message) {
    (void)run; // fetches are matched by request ID, on whichever link the answer comes
    if (const auto* chunk = message.payloadIf<HostMsg::TranscriptChunkCase>()) {
        const TranscriptChunk& c = chunk->transcriptChunk;
        deliverTranscriptUpdate(c.requestID, TranscriptFetchUpdate::chunk(c));
    } else if (const auto* complete = message.payloadIf<HostMsg::TranscriptFetchCompleteCase>()) {
        const TranscriptFetchComplete& c = complete->transcriptComplete;
        deliverTranscriptUpdate(c.requestID, TranscriptFetchUpdate::complete(c));
    } else if (const auto* unavailable = message.payloadIf<HostMsg::TranscriptUnavailableCase>()) {
        const TranscriptUnavailable& u = unavailable->transcriptUnavailable;
        deliverTranscriptUpdate(u.requestID, TranscriptFetchUpdate::unavailable(u));
    } else {
        return false;
    }
    return true;
}

bool MeshPeerClient::consumeDaveva(ConsumeRun& run, const HostMsg& message) {
    const HostMsgDavevaHead* advanced = message.payloadIf<HostMsg::DavevaHeadAdvanced>();
    if (!advanced) advanced = message.payloadIf<HostMsg::DavevaLockLedgerAdvanced>();
    if (advanced) {
        // Observers run beside the loop; a slow one holds back no later message.
        if (davevaHeadObserver_)
            asio::co_spawn(strand_,
                           ConsumeBodies::notifyHead(davevaHeadObserver_, advanced->davevaHead, run.deviceID),
                           asio::detached);
    } else if (const auto* heads = message.payloadIf<HostMsg::DavevaHeads>()) {
        settleDavevaHeads(heads->davevaHeads);
    } else if (const auto* manifest = message.payloadIf<HostMsg::DavevaManifestData>()) {
        // Manifests are never acknowledged: the host paces only its shards.
        const DavevaBlobData& data = manifest->davevaBlob;
        settleDavevaBlob(data.requestID, data.id, data.blob, nullptr);
    } else if (const auto* missing = message.payloadIf<HostMsg::DavevaManifestUnavailable>()) {
        const DavevaBlobUnavailable& u = missing->davevaUnavailable;
        settleDavevaBlob(u.requestID, u.id, std::nullopt, nullptr);
    } else if (const auto* shard = message.payloadIf<HostMsg::DavevaShardData>()) {
        const DavevaBlobData& data = shard->davevaBlob;
        // Acknowledged on the host's live link, whichever link carried the shard.
        auto live = liveClients_.find(run.deviceID);
        std::shared_ptr<LinkClient> ackOn = live == liveClients_.end() ? nullptr : live->second;
        settleDavevaBlob(data.requestID, data.id, data.blob, std::move(ackOn));
    } else if (const auto* missingShard = message.payloadIf<HostMsg::DavevaShardUnavailable>()) {
        const DavevaBlobUnavailable& u = missingShard->davevaUnavailable;
        settleDavevaBlob(u.requestID, u.id, std::nullopt, nullptr);
    } else if (const auto* decision = message.payloadIf<HostMsg::DavevaLockDecision>()) {
        settleDavevaLockDecision(decision->davevaLockDecision, run.deviceID);
    } else {
        return false;
    }
    return true;
}

asio::awaitable<bool> MeshPeerClient::consumeStoreNews(ConsumeRun& run, const HostMsg& message) {
    const std::string& deviceID = run.deviceID;
    if (const auto* membership = message.payloadIf<HostMsg::RelayMembership>()) {
        // The store was written behind the engine's back: whoever shows or dials by its copy of
        // the records hears of it, however late the host's mint came.
        if (consumeRelayMembership(deviceID, membership->membership))
            if (PairedRecordHandler handler = pairedRecordChanged_) co_await handler(deviceID);
    } else if (const auto* roster = message.payloadIf<HostMsg::MeshRoster>()) {
        if (MeshRosterHandler handler = mergeRoster_) {
            MeshRosterPush push = roster->roster;
            co_await handler(std::move(push), deviceID);
        }
    } else if (const auto* pool = message.payloadIf<HostMsg::RunnerPoolCredential>()) {
        if (PoolCredentialHandler handler = mergePoolCredential_) {
            WireRunnerPoolCredential credential = pool->poolCredential;
            co_await handler(std::move(credential));
        }
    } else if (const auto* need = message.payloadIf<HostMsg::CredentialNeeded>()) {
        if (!consumeHostMayChangeCredentials(*store_, deviceID)) co_return true;
        if (CredentialSealer seal = sealCredentials_) {
            WireCredentialNeed wanted = need->credentialNeed;
            std::optional<SealedCredentialEnvelope> envelope = co_await seal(std::move(wanted));
            if (envelope) {
                ClientMsg provision = ClientMsg::credentialProvision(std::move(*envelope));
                std::shared_ptr<LinkClient> client = run.client;
                co_await client->send(std::move(provision));
            }
        }
    } else if (const auto* update = message.payloadIf<HostMsg::CredentialUpdate>()) {
        if (!consumeHostMayChangeCredentials(*store_, deviceID)) co_return true;
        if (CredentialUpdateHandler handler = landCredentialUpdate_) {
            SealedCredentialEnvelope envelope = update->credentials;
            co_await handler(std::move(envelope));
        }
    } else if (const auto* keys = message.payloadIf<HostMsg::DavevaProjectKeysCase>()) {
        // A project key opens every Copy of its project: taken only from a host at control scope.
        // From any other host only the rotations go on, which open under keys held here already.
        DavevaProjectKeys carried = keys->davevaProjectKeys;
        if (!consumeHostMayChangeCredentials(*store_, deviceID)) {
            if (!carried.keys.empty())
                logNotice(LogCategory::mesh, "Dropped the Daveva project keys of a host below control scope");
            carried.keys.clear();
            if (carried.rotations.empty()) co_return true;
        }
        // Beside the loop: what the keys open is fetched over this same link.
        if (landDavevaProjectKeys_)
            asio::co_spawn(
                strand_, ConsumeBodies::landProjectKeys(landDavevaProjectKeys_, std::move(carried), deviceID),
                asio::detached);
    } else if (const auto* revoked = message.payloadIf<HostMsg::CredentialRevoked>()) {
        if (!consumeHostMayChangeCredentials(*store_, deviceID)) co_return true;
        if (CredentialRevocationHandler handler = landCredentialRevocation_) {
            std::vector<CredentialTombstone> tombstones = revoked->tombstones;
            co_await handler(std::move(tombstones), deviceID);
        }
    } else if (const auto* job = message.payloadIf<HostMsg::IntelligenceRequest>()) {
        // Jobs run side by side and outlive the link; the loop goes on at once.
        asio::co_spawn(strand_,
                       ConsumeBodies::runModelJob(intelligenceExecutor_, job->intelligence, run.client),
                       asio::detached);
    } else if (const auto* started = message.payloadIf<HostMsg::ChatStarted>()) {
        if (ChatStartedHandler handler = chatStartedHandler_) {
            WireChatStarted chat = started->chatStarted;
            co_await handler(std::move(chat));
        }
    } else if (const auto* created = message.payloadIf<HostMsg::ProjectCreated>()) {
        if (ProjectCreatedHandler handler = projectCreatedHandler_) {
            WireProjectCreated project = created->projectCreated;
            co_await handler(std::move(project));
        }
    } else if (const auto* casts = message.payloadIf<HostMsg::Casts>()) {
        if (CastHandler handler = castHandler_) {
            PeerCastEvent live{casts->castBatch.casts};
            co_await handler(std::move(live), deviceID);
        }
    } else if (const auto* catchUp = message.payloadIf<HostMsg::CastCatchUpCase>()) {
        if (CastHandler handler = castHandler_) {
            PeerCastEvent batch{catchUp->castCatchUp};
            co_await handler(std::move(batch), deviceID);
        }
    } else {
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> MeshPeerClient::consumeEnd(ConsumeRun& run) {
    run.watchdog->cancel();
    endPathUpgrade(run.upgrade);
    std::shared_ptr<LinkClient> client = run.client;
    co_await client->disconnect();
    auto live = liveClients_.find(run.deviceID);
    // A newer link of the same host may have taken the entry meanwhile; it stays.
    if (live != liveClients_.end() && live->second == client) liveClients_.erase(live);
    failPendingForHost(run.deviceID, client);
}

} // namespace morvane
