// The client end of the mesh on this computer: the one peer client that keeps a link to every
// paired host, built and wired to the store when remote access starts, and the tasks that live
// as long as it does (presence, the periodic transcript reconcile, the address republishers and
// the network-path watch).
//
// Ownership runs one way only: the store owns the client and the client owns its handlers, so
// every handler holds the store weakly and the transcript fetch holds the client weakly. The
// client calls its handlers off the main thread; each one that touches the store hops onto the
// main executor first. Every long-lived task also holds the sync host it was started for and
// falls silent once the store runs another one.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Intelligence/IntelligenceDelegateExecutor.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneCore/Transport/LANBrowser.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/MeshPathMonitor.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Transcripts are fetched from at most this many peers at once.
constexpr int peerWiringTranscriptFetchLimit = 3;

// Passes on just the one variable that the direct-path setting reads. When it is unset the map
// stays empty, while a variable set to an empty string is still entered, so the setting can tell
// the two apart.
std::map<std::string, std::string> peerWiringEnvironment() {
    std::map<std::string, std::string> environment;
    const std::string name(DirectPathSetting::envKey);
    if (const char* value = std::getenv(name.c_str())) environment[name] = value;
    return environment;
}

// Clamps before the cast to unsigned: a duration of -5 ns would otherwise become
// 18446744073709551611 and make a wait practically endless. Zero and negative values both give 0.
std::uint64_t peerWiringNanos(std::chrono::nanoseconds duration) {
    return duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
}

// Converts the client's own presence type to the store's type of the same name. The copy is made
// field by field, so a field added to the client's type reaches the store only once it is added
// here as well. Strings and lists are moved out, which is why the argument is taken by value.
PeerPresence peerWiringStoreValue(MeshPeerClient::PeerPresence presence) {
    PeerPresence value;
    value.deviceID = std::move(presence.deviceID);
    value.connected = presence.connected;
    value.sessions = std::move(presence.sessions);
    value.dashboard = std::move(presence.dashboard);
    value.label = std::move(presence.label);
    value.kind = std::move(presence.kind);
    value.transport = presence.transport;
    value.grantedScope = presence.grantedScope;
    value.remotePeers = std::move(presence.remotePeers);
    value.canReceiveSessionTransfer = presence.canReceiveSessionTransfer;
    value.canAcknowledgeDispatch = presence.canAcknowledgeDispatch;
    value.canTransferOnRequest = presence.canTransferOnRequest;
    value.lastError = std::move(presence.lastError);
    return value;
}

} // namespace

// Static coroutine bodies for the lambdas given to the client and to the store's tasks. Most
// handlers come in pairs: the outer one may be entered on any thread and only finds the main
// executor, and its partner ending in OnMain does the work there. The arguments that must outlast
// a hop are passed by value, so they live in the coroutine's frame and not in the lambda that
// started it.
struct AppStorePeerWiringBodies {
    using Weak = std::weak_ptr<AppStore>;
    using Client = MeshPeerClient;

    // The main executor of a store that still exists. Taken from the store itself, so that a
    // handler of a store that is gone never touches an executor that may be gone with it.
    static std::optional<asio::any_io_executor> mainOf(const Weak& weak) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) return std::nullopt;
        return store->mainAsio_;
    }

    // --- Handlers: the hop and the store's operation ------------------------------------------

    static asio::awaitable<void> mergeRosterOnMain(Weak weak, MeshRosterPush push, std::string host) {
        // The store is locked again here, although mainOf has just found it: it may have been
        // destroyed between the two, while the work waited for its turn on the main executor.
        if (auto store = weak.lock())
            co_await store->remoteAccess().mergeMeshRoster(std::move(push), std::move(host));
    }
    static asio::awaitable<void> refreshRecordsOnMain(Weak weak) {
        if (auto store = weak.lock()) co_await store->remoteAccess().refreshPairedDevices();
    }
    static asio::awaitable<void> refreshRecords(Weak weak) {
        // The same three steps recur in the outer handlers below: find the executor, or end
        // quietly if the store is gone; build the main-thread body; await it through runOn.
        // Building the body does not run it, because an awaitable starts only when awaited, so its
        // first store access already happens after the hop.
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = refreshRecordsOnMain(weak);
        co_await runOn(*main, std::move(work));
    }
    static asio::awaitable<void> mergeRoster(Weak weak, MeshRosterPush push, std::string host) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = mergeRosterOnMain(weak, std::move(push), std::move(host));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> poolCredentialOnMain(Weak weak, WireRunnerPoolCredential credential) {
        if (auto store = weak.lock())
            co_await store->signIns().mergeRunnerPoolCredential(std::move(credential));
    }
    static asio::awaitable<void> mergePoolCredential(Weak weak, WireRunnerPoolCredential credential) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = poolCredentialOnMain(weak, std::move(credential));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<std::shared_ptr<IntelligenceProviding>> providerOnMain(Weak weak) {
        auto store = weak.lock();
        // A store that is gone gives a null provider, which the caller has to handle.
        co_return store ? store->intelligence() : nullptr;
    }
    // The job runs here, off the main thread; only the provider is read there.
    static asio::awaitable<WireIntelligenceResult> executeIntelligence(Weak weak,
                                                                       WireIntelligenceRequest request) {
        std::shared_ptr<IntelligenceProviding> provider;
        if (std::optional<asio::any_io_executor> main = mainOf(weak)) {
            auto read = providerOnMain(weak);
            provider = co_await runOn(*main, std::move(read));
        }
        // Covers a store that is gone as well as one without a provider, so a request that reaches
        // this point is always given something to run on.
        if (!provider) provider = std::make_shared<HeuristicIntelligence>();
        // The executor takes the provider by dereference. The shared pointer in this frame keeps
        // it alive until the job has ended, even if the store is destroyed or switches providers
        // meanwhile.
        co_return co_await IntelligenceDelegateExecutor::execute(std::move(request), *provider);
    }

    static asio::awaitable<std::vector<CastCursor>> cursorsOnMain(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<CastCursor>{};
        co_return co_await store->peerCasts().castSubscribeCursors();
    }
    static asio::awaitable<std::vector<CastCursor>> castCursors(Weak weak) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        // Without a store the answer is an empty cursor list, not an error, so the client's call
        // still completes.
        if (!main) co_return std::vector<CastCursor>{};
        auto work = cursorsOnMain(weak);
        co_return co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> castsOnMain(Weak weak, Client::PeerCastEvent event, std::string host) {
        if (auto store = weak.lock())
            co_await store->peerCasts().ingestPeerCasts(std::move(event.value), std::move(host));
    }
    static asio::awaitable<void> ingestCasts(Weak weak, Client::PeerCastEvent event, std::string host) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = castsOnMain(weak, std::move(event), std::move(host));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> revertOnMain(Weak weak, SessionID session, std::uint64_t throughSeq,
                                              std::optional<std::uint64_t> revertEpoch) {
        auto store = weak.lock();
        if (!store) co_return;
        // The mirror is read from the store on the main thread and captured by shared pointer, so
        // the cut below touches the mirror and not the store.
        std::shared_ptr<TranscriptMirrorStore> mirror = store->mirrorStore();
        auto cut = [mirror, session, throughSeq, revertEpoch] {
            // A chat this computer does not mirror, or a mirror that cannot be cut, stays as it
            // is: the next reconcile heals it from the owner.
            try {
                mirror->truncate(session, throughSeq, revertEpoch);
            } catch (...) {
                logDroppedError(LogCategory::mesh, "Could not cut a mirrored transcript back");
            }
            // Nothing here looks at this value; a failed cut has been logged and swallowed by
            // then, and the handler completes as usual.
            return true;
        };
        // The cut runs on the blocking executor, so the main thread stays free during it. The
        // handler still waits for its end, so it does not report completion while the mirror is
        // being cut.
        co_await app_store_work::onBlocking(store->blockingExecutor(), std::move(cut));
    }
    static asio::awaitable<void> revert(Weak weak, SessionID session, std::uint64_t throughSeq,
                                        std::optional<std::uint64_t> revertEpoch) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = revertOnMain(weak, std::move(session), throughSeq, revertEpoch);
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> chatStartedOnMain(Weak weak, WireChatStarted message) {
        if (auto store = weak.lock()) store->handleChatStarted(std::move(message));
        // Makes this function a coroutine: the store's handler is an ordinary call with nothing to
        // await, yet runOn has to be given an awaitable.
        co_return;
    }
    static asio::awaitable<void> chatStarted(Weak weak, WireChatStarted message) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = chatStartedOnMain(weak, std::move(message));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> projectCreatedOnMain(Weak weak, WireProjectCreated message) {
        if (auto store = weak.lock()) store->handleProjectCreated(std::move(message));
        co_return;
    }
    static asio::awaitable<void> projectCreated(Weak weak, WireProjectCreated message) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = projectCreatedOnMain(weak, std::move(message));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> headOnMain(Weak weak, DavevaHead head, std::string host) {
        if (auto store = weak.lock())
            co_await store->davevaHub().handleDavevaHeadPush(std::move(head), std::move(host));
    }
    static asio::awaitable<void> headAdvanced(Weak weak, DavevaHead head, std::string host) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = headOnMain(weak, std::move(head), std::move(host));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> projectKeysOnMain(Weak weak, DavevaProjectKeys keys, std::string host) {
        if (std::shared_ptr<AppStore> store = weak.lock())
            co_await store->davevaHub().landCarriedProjectKeys(std::move(keys), std::move(host));
    }

    // Recorded first, so that nothing decided from here on is this computer's; then every lock
    // held here goes, and only then is the host answered.
    static asio::awaitable<void> removedOnMain(Weak weak, std::string host) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        std::shared_ptr<PairedDeviceStore> paired = store->remoteAccess().syncPairedStore();
        if (!paired) co_return;
        // The record is looked up before the removal is noted and may be missing. The note then
        // carries an empty label, and the log line falls back to the first eight characters of the
        // host's ID.
        const std::optional<PairedDevice> record = paired->device(host);
        paired->noteRemovedBy(RemovedBy{host, record ? record->label : std::string(), Date::now()});
        logNotice(LogCategory::mesh, "This computer was removed from the devices of " +
                                         (record ? record->label : host.substr(0, 8)));
        co_await store->fileLocks().stopDecidingForTheMesh(host);
        // Comes last, so that the refreshed device list is read after both the removal and the
        // release of the locks.
        co_await store->remoteAccess().refreshPairedDevices();
    }
    static asio::awaitable<void> removedByHost(Weak weak, std::string host) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = removedOnMain(weak, std::move(host));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<void> projectKeys(Weak weak, DavevaProjectKeys keys, std::string host) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) co_return;
        auto work = projectKeysOnMain(weak, std::move(keys), std::move(host));
        co_await runOn(*main, std::move(work));
    }

    static asio::awaitable<TranscriptSyncCoordinator::TranscriptFetchStreamPtr>
    fetchTranscript(std::weak_ptr<Client> weakClient, SessionID session, std::uint64_t afterSeq,
                    std::string holder) {
        // The strong reference lasts for the whole fetch call, so the client cannot be destroyed
        // while this coroutine is suspended in it.
        std::shared_ptr<Client> client = weakClient.lock();
        // The coordinator takes a missing stream as one that ended at once.
        if (!client) co_return nullptr;
        co_return co_await client->fetchTranscript(std::move(session), afterSeq, std::move(holder));
    }

    // Every handler is a named value before it is handed over: a temporary built inside a
    // co_await expression may be destroyed twice by this compiler.
    static asio::awaitable<void> installHandlers(Weak weak, std::shared_ptr<Client> client,
                                                 SignIns::PeerCredentialHandlers credentials) {
        // startPeerClient runs this before it starts the client, so the handlers installed here
        // are in place before the first link is made. The three that depend on replication and
        // removal are set later, after the client has been given to the store. Each lambda
        // captures only the weak store.
        Client::MeshRosterHandler roster = [weak](MeshRosterPush push, std::string host) {
            return mergeRoster(weak, std::move(push), std::move(host));
        };
        co_await client->setMeshRosterHandler(std::move(roster));
        // The ID passed in is ignored: whichever record changed, the whole paired list is
        // refreshed.
        Client::PairedRecordHandler records = [weak](std::string) { return refreshRecords(weak); };
        co_await client->setPairedRecordHandler(std::move(records));
        Client::PoolCredentialHandler pool = [weak](WireRunnerPoolCredential credential) {
            return mergePoolCredential(weak, std::move(credential));
        };
        co_await client->setRunnerPoolCredentialHandler(std::move(pool));
        // Made on the main thread by the credential mirroring; they reach the store themselves.
        Client::CredentialManifestProvider manifest = std::move(credentials.manifest);
        Client::CredentialSealer seal = std::move(credentials.seal);
        Client::CredentialUpdateHandler landUpdate = std::move(credentials.landUpdate);
        Client::CredentialRevocationHandler landRevocation = std::move(credentials.landRevocation);
        co_await client->setCredentialHandlers(std::move(manifest), std::move(seal), std::move(landUpdate),
                                               std::move(landRevocation));
        Client::IntelligenceExecutor intelligence = [weak](WireIntelligenceRequest request) {
            return executeIntelligence(weak, std::move(request));
        };
        co_await client->setIntelligenceExecutor(std::move(intelligence));
        // The two are installed in one call and belong together: the cursors are supplied to the
        // client, and the casts it receives come back through the second handler.
        Client::CastCursorProvider cursors = [weak] { return castCursors(weak); };
        Client::CastHandler casts = [weak](Client::PeerCastEvent event, std::string host) {
            return ingestCasts(weak, std::move(event), std::move(host));
        };
        co_await client->setCastHandlers(std::move(cursors), std::move(casts));
        // The last argument is dropped here, as the cut needs only the chat, the sequence number
        // and the epoch.
        Client::RevertHandler reverted = [weak](SessionID session, std::uint64_t throughSeq,
                                                std::optional<std::uint64_t> revertEpoch, std::string) {
            return revert(weak, std::move(session), throughSeq, revertEpoch);
        };
        co_await client->setRevertHandler(std::move(reverted));
        Client::ChatStartedHandler started = [weak](WireChatStarted message) {
            return chatStarted(weak, std::move(message));
        };
        co_await client->setChatStartedHandler(std::move(started));
        Client::ProjectCreatedHandler created = [weak](WireProjectCreated message) {
            return projectCreated(weak, std::move(message));
        };
        co_await client->setProjectCreatedHandler(std::move(created));
    }

    // --- The tasks beside the client ----------------------------------------------------------

    // Hands this computer's addresses as they are now to the store's client.
    static asio::awaitable<void> republishAddresses(AppStore& store) {
        // The store keeps its client under the base type. If there is none, or one of another
        // kind, there is nothing to publish to.
        auto client = std::dynamic_pointer_cast<Client>(store.peerClient());
        if (!client) co_return;
        // The store comes in by reference, so this holds it across both waits below.
        auto self = store.shared_from_this();
        // An empty result is passed on too, so the client also learns that there is no address at
        // present.
        std::optional<PeerAddresses> addresses = co_await store.currentLocalAddresses();
        co_await client->setLocalAddresses(std::move(addresses));
    }

    // Only the IDs of connected peers count, in sorted order. The lists A, B and B, A compare
    // equal, and so do two lists that differ in transport or chats alone; A against A, B does not,
    // and that is what sets off the catch-up work in presenceLoop.
    static std::set<std::string> connectedIDs(const std::vector<PeerPresence>& peers) {
        std::set<std::string> ids;
        for (const PeerPresence& peer : peers)
            if (peer.connected) ids.insert(peer.deviceID);
        return ids;
    }

    static asio::awaitable<void> deliverCancels(Weak weak) {
        auto store = weak.lock();
        if (store) co_await store->transfers().deliverOwedTransferCancels();
    }

    static asio::awaitable<void> finishTombstones(Weak weak) {
        auto store = weak.lock();
        if (store) co_await store->transfers().finishTombstonedTransfers();
    }

    static asio::awaitable<void> retryParked(Weak weak) {
        auto store = weak.lock();
        if (store) co_await store->runners().retryQueuedMeshDispatches();
    }

    static asio::awaitable<void> presenceLoop(Weak weak, std::shared_ptr<Client::PresenceStream> stream,
                                              std::shared_ptr<PeerClient> client, TaskHandle task) {
        // One turn handles one presence list. The store is locked only after a list has arrived
        // and released at the end of the turn, so waiting for the next list does not keep the
        // store alive.
        for (;;) {
            std::optional<std::vector<Client::PeerPresence>> list;
            try {
                list = co_await stream->next();
            } catch (...) {
                // A stream that fails ends the loop just as one that finishes does; no retry is
                // made here.
                co_return;
            }
            if (!list || task.isCancelled()) co_return;
            auto store = weak.lock();
            // A list from a client the store no longer uses must not overwrite the peers of its
            // successor.
            if (!store || store->peerClient() != client) co_return;
            std::vector<PeerPresence> peers;
            peers.reserve(list->size());
            for (Client::PeerPresence& presence : *list)
                peers.push_back(peerWiringStoreValue(std::move(presence)));
            // The log and the reach test both need the old list beside the new one, so they have
            // to come before setMeshPeers. Moved below it, they would compare the new list with
            // itself and never see a change.
            store->recordMeshPeerChanges(store->meshPeers(), peers);
            const bool reachChanged = connectedIDs(store->meshPeers()) != connectedIDs(peers);
            store->setMeshPeers(peers);
            store->runners().refreshSpanfieldMirrors();
            store->runners().trackCloudRunnerDisconnects(peers);
            // A host that came back may take the chats parked while it was away, hear the
            // cancels of moves it missed, and the commits of moves it never confirmed.
            if (reachChanged && store->queuedMeshDispatchCount() > 0)
                store->startMainTask([weak](TaskHandle) { return retryParked(weak); });
            // Started as tasks of their own, so a slow host does not delay the handling of this
            // list.
            if (reachChanged) store->startMainTask([weak](TaskHandle) { return deliverCancels(weak); });
            if (reachChanged) store->startMainTask([weak](TaskHandle) { return finishTombstones(weak); });
            // Awaited in the loop, so the next list is not read until this pass is over. It takes
            // its chats and candidates from the store, and therefore has to follow setMeshPeers.
            co_await store->reconcileTranscriptSync();
            // Chains may take long to pull; presence keeps flowing meanwhile.
            if (reachChanged) store->startMainTask([weak](TaskHandle) { return reconcileDaveva(weak); });
        }
    }

    static asio::awaitable<void> reconcileDaveva(Weak weak) {
        if (auto store = weak.lock()) co_await store->davevaHub().reconcileDavevaSync();
    }

    static asio::awaitable<void> transcriptTicker(Weak weak, std::shared_ptr<MonotonicClock> clock,
                                                  std::chrono::nanoseconds interval, TaskHandle task) {
        for (;;) {
            if (task.isCancelled()) co_return;
            // The wait comes first, so the first periodic pass is one interval after the start;
            // presence lists bring on their own passes before that. The interval separates the end
            // of one pass from the start of the next: with 60 s and a pass of 10 s, passes start
            // 70 s apart.
            co_await sleepFor(*clock, peerWiringNanos(interval));
            auto store = weak.lock();
            // Checked again after the sleep, during which the store may have gone or the task been
            // cancelled.
            if (!store || task.isCancelled()) co_return;
            co_await store->reconcileTranscriptSync();
            co_await store->davevaHub().reconcileDavevaSync();
        }
    }

    // Compares the host by identity, so a restart with a new host object makes tasks of the
    // earlier one stop, even if both were set up alike. A missing store counts as not running.
    static bool runs(const std::shared_ptr<AppStore>& store, const std::shared_ptr<SyncHost>& host) {
        return store && store->remoteAccess().syncHost() == host;
    }

    // The LAN listener may get its port only after the client started: wait for it a little,
    // then remember it as the preferred port and publish the addresses once.
    static asio::awaitable<void> lanPortTask(Weak weak, std::shared_ptr<SyncHost> host,
                                             std::shared_ptr<MonotonicClock> clock,
                                             AppStore::PeerWiringTiming timing) {
        std::optional<std::uint16_t> port;
        for (int waits = 0;; ++waits) {
            {
                // The inner block releases the store before the sleep, so polling does not keep it
                // alive.
                auto store = weak.lock();
                if (!runs(store, host)) co_return;
                if (const auto& listener = store->remoteAccess().syncLANListener())
                    port = listener->assignedPort();
            }
            // The port is read once more than it is waited for: with a limit of 3, the reads
            // happen at waits 0, 1, 2 and 3, with three sleeps between them. Giving up is no
            // failure, as the code below still publishes.
            if (port || waits >= timing.lanPortPolls) break;
            // A wait cut short still counts as one.
            co_await clock->sleepUntil(clock->nowNanos() + peerWiringNanos(timing.lanPortPollInterval));
        }
        auto store = weak.lock();
        if (!runs(store, host)) co_return;
        // Without a port the stored preference is left as it was. The addresses are published
        // either way, since the tailnet and relay parts do not depend on it.
        if (port) store->userDefaults().set(LANListener::lanPortKey, static_cast<std::int64_t>(*port));
        co_await republishAddresses(*store);
    }

    static asio::awaitable<void> tailnetTask(Weak weak, std::shared_ptr<SyncHost> host,
                                             std::shared_ptr<TailnetNode> node, TaskHandle task) {
        // The stream belongs to this coroutine and ends with it.
        std::unique_ptr<TailnetNode::StatusStream> statuses = co_await node->statusStream();
        for (;;) {
            std::optional<TailnetStatus> status;
            try {
                status = co_await statuses->next();
            } catch (...) {
                co_return;
            }
            if (!status) co_return;
            auto store = weak.lock();
            if (!runs(store, host) || task.isCancelled()) co_return;
            // Other states are passed over without ending the loop. Each time the node reports
            // that it is running, the addresses are published afresh, because they may differ from
            // those it had before.
            if (!status->is<TailnetStatus::Running>()) continue;
            co_await republishAddresses(*store);
        }
    }

    static asio::awaitable<void> pathChanged(Weak weak, std::shared_ptr<SyncHost> host) {
        auto store = weak.lock();
        if (!runs(store, host)) co_return;
        // The relay listener is told first, then the client, and the addresses go out last, so
        // that they are read after both have heard of the change.
        if (const auto& relay = store->remoteAccess().syncRelayListener()) relay->networkPathChanged();
        auto client = std::dynamic_pointer_cast<Client>(store->peerClient());
        if (!client) co_return;
        co_await client->networkPathChanged();
        // The wait above may have seen the host replaced; its successor publishes its own
        // addresses.
        if (!runs(store, host)) co_return;
        co_await republishAddresses(*store);
    }

    // Called on the monitor's strand: the work itself runs as a main-thread task.
    static void onPathChange(Weak weak, std::shared_ptr<SyncHost> host) {
        std::optional<asio::any_io_executor> main = mainOf(weak);
        if (!main) return;
        asio::post(*main, [weak, host] {
            // The weak store is locked only now, on the main executor, where startMainTask is then
            // called. If the store went while the post was queued, the change is dropped.
            auto store = weak.lock();
            if (!store) return;
            store->startMainTask([weak, host](TaskHandle) { return pathChanged(weak, host); });
        });
    }
};

using PeerWiringBodies = AppStorePeerWiringBodies;

// Builds the client, installs its handlers and starts it before the store gets to know it. `host`
// must already be the current sync host when this is called: after the waits it is compared with
// the current one to find out whether this start still counts. Note that the parameter `store` is
// the paired-device store, while the AppStore is `this`.
asio::awaitable<void> AppStore::startPeerClient(DeviceIdentity identity,
                                                std::shared_ptr<PairedDeviceStore> store,
                                                std::shared_ptr<SyncHost> host) {
    using Bodies = PeerWiringBodies;
    // Keeps the store alive across the many waits below, each of which could otherwise see it
    // destroyed.
    auto self = shared_from_this();
    std::weak_ptr<AppStore> weak = weak_from_this();
    const PeerWiringTiming timing = peerWiringTiming_;
    // Read once, before the first wait, so the browser here and the port task near the end follow
    // the same answer.
    const bool lan = remoteAccess_->syncActiveTransports().contains(SyncTransportHint::lan);

    // Stays null when LAN is not active, and the client is then made without a browser.
    std::shared_ptr<LANBrowser> browser;
    if (lan) {
        browser = std::make_shared<LANBrowser>();
        browser->start();
        setSyncLANBrowser(browser);
    }

    MeshPeerClient::Config config;
    // Must be read before the identity is moved into the client further down.
    config.deviceID = identity.hostID();
    config.deviceLabel = remoteAccess_->syncHostName();
    config.releaseChannel = hostDescription_->releaseChannel();
    config.selfKind = meshSelfKind();
    config.intelligenceProfile = meshIntelligenceProfile();
    config.maxReconnectDelay = timing.maxReconnectDelay;
    config.idleRecheckDelay = timing.idleRecheckDelay;
    config.directEnabled = DirectPathSetting::enabled(peerWiringEnvironment(), userDefaults());
    config.mirrorsDaveva = true;
    config.alwaysOn = meshSelfKind() == PeerKind::cloud();

    // The dialer reaches the relay and the tailnet through the same services as the listeners.
    MacPeerDialer::Services services;
    services.relaySession = remoteAccess_->remoteAccessRelaySession();
    services.tailnet = remoteAccess_->remoteAccessTailnetNode();
    auto dialer =
        std::make_shared<MacPeerDialer>(engineExecutor(), timing.lanDialTimeout, std::move(services));
    std::shared_ptr<MeshPeerClient> client = MeshPeerClient::make(engineExecutor(), std::move(identity),
                                                                  std::move(store), dialer, config, browser);

    SignIns::PeerCredentialHandlers credentials = signIns().peerCredentialHandlers();
    co_await Bodies::installHandlers(weak, client, std::move(credentials));
    // Set before the start, so the client has this computer's addresses when it makes its first
    // links. The LAN port may still be missing at this point; lanPortTask publishes again for that
    // case.
    std::optional<PeerAddresses> addresses = co_await currentLocalAddresses();
    co_await client->setLocalAddresses(std::move(addresses));
    // The presence stream is held here until its task exists, because the remaining waits come
    // before anything reads it.
    std::unique_ptr<MeshPeerClient::PresenceStream> presences = co_await client->start();

    // A stop, or a newer start, came while the client was built: it belongs to nobody.
    if (remoteAccess_->syncHost() != host || remoteAccess_->syncStopRequested()) {
        // The client is already running by now, so it has to be stopped explicitly; returning
        // alone would not end its links in an orderly way.
        co_await client->stop();
        co_return;
    }
    // Has to come before the presence task is started: its loop compares the store's client with
    // its own and would end at the first list if none were set.
    setPeerClient(client);
    runners_->publishRunnerPresence();

    std::weak_ptr<MeshPeerClient> weakClient = client;
    TranscriptSyncCoordinator::Fetch fetch = [weakClient](SessionID session, std::uint64_t afterSeq,
                                                          std::string holder) {
        return Bodies::fetchTranscript(weakClient, std::move(session), afterSeq, std::move(holder));
    };
    // The coordinator is stored before the presence task starts, as reconcileTranscriptSync does
    // nothing without one.
    setTranscriptSyncCoordinator(TranscriptSyncCoordinator::create(
        engineExecutor(), mirrorStore(), peerWiringTranscriptFetchLimit, std::move(fetch)));

    // Heads the hosts announce go to replication, then to the lock fences.
    davevaHub_->activateDavevaReplication(client);
    // Installed only after the start, once replication has been activated with this client, so
    // that a head that is announced finds replication ready for it.
    MeshPeerClient::DavevaHeadObserver heads = [weak](DavevaHead head, std::string from) {
        return Bodies::headAdvanced(weak, std::move(head), std::move(from));
    };
    co_await client->setDavevaHeadObserver(std::move(heads));
    MeshPeerClient::DavevaProjectKeysHandler keys = [weak](DavevaProjectKeys carried, std::string from) {
        return Bodies::projectKeys(weak, std::move(carried), std::move(from));
    };
    co_await client->setDavevaProjectKeysHandler(std::move(keys));
    MeshPeerClient::RemovedByHostHandler removed = [weak](std::string from) {
        return Bodies::removedByHost(weak, std::move(from));
    };
    co_await client->setRemovedByHostHandler(std::move(removed));
    // The stop that came during the install has already stopped this client and cleared its
    // state: no task may outlive it.
    if (remoteAccess_->syncHost() != host) co_return;

    std::shared_ptr<MeshPeerClient::PresenceStream> stream = std::move(presences);
    setPeerPresenceTask(
        startMainTask([weak, stream, peer = std::shared_ptr<PeerClient>(client)](TaskHandle task) {
            return Bodies::presenceLoop(weak, stream, peer, std::move(task));
        }));
    // Clock and interval are captured by value, so the ticker needs no store while it sleeps.
    setTranscriptSyncTicker(startMainTask(
        [weak, clock = monotonicClock_, interval = timing.transcriptSyncInterval](TaskHandle task) {
            return Bodies::transcriptTicker(weak, clock, interval, std::move(task));
        }));

    if (lan)
        startMainTask([weak, host, clock = monotonicClock_, timing](TaskHandle) {
            return Bodies::lanPortTask(weak, host, clock, timing);
        });

    if (remoteAccess_->syncActiveTransports().contains(SyncTransportHint::tailnet)) {
        // A task left from an earlier start would go on waiting on its status stream; once
        // cancelled, it ends at its next status and does not publish a second time.
        if (std::optional<TaskHandle> earlier = tailnetAddressTask()) earlier->cancel();
        std::shared_ptr<TailnetNode> node = remoteAccess_->remoteAccessTailnetNode();
        setTailnetAddressTask(startMainTask([weak, host, node](TaskHandle task) {
            return Bodies::tailnetTask(weak, host, node, std::move(task));
        }));
    }

    // The earlier monitor is stopped before its replacement is stored, so that a single path
    // change is not reported through two monitors.
    if (const std::shared_ptr<MeshPathMonitor>& earlier = meshPathMonitor()) earlier->stop();
    auto monitor = std::make_shared<MeshPathMonitor>(engineExecutor(),
                                                     [weak, host] { Bodies::onPathChange(weak, host); });
    // The store owns the monitor while the monitor's callback holds the store only weakly, so the
    // two do not keep each other alive. It is started last, when the client and its tasks are in
    // place to answer a change.
    setMeshPathMonitor(monitor);
    monitor->start();
}

} // namespace morvane
