// The sync host's requirements of remote reads, Daveva and broadcasts, each run on the store's main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/WireSessionDiff.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

// Once the store is gone a read answers nothing and a lock request is cancelled.
struct AppStoreSyncBridgeReadsBodies {
    using Weak = std::weak_ptr<AppStore>;
    using Bytes = std::optional<std::vector<std::uint8_t>>;

    static asio::awaitable<WireModelCatalog> modelCatalog(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->remoteReads().modelCatalog() : WireModelCatalog{};
    }

    static asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<wire::SessionSummary>{};
        std::vector<wire::SessionSummary> rows = co_await store->chats().sessionSummaries();
        co_return rows;
    }

    static asio::awaitable<std::optional<SessionSnapshot>> snapshot(Weak weak, SessionID id,
                                                                    std::optional<std::uint64_t> sinceSeq) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        std::optional<SessionSnapshot> answer =
            co_await store->remoteReads().snapshot(std::move(id), sinceSeq);
        co_return answer;
    }

    static asio::awaitable<DashboardSnapshot> dashboardSnapshot(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return DashboardSnapshot{};
        DashboardSnapshot dashboard = co_await store->dashboards().dashboardSnapshot();
        co_return dashboard;
    }

    static asio::awaitable<std::optional<TranscriptEventsAnswer>> transcriptEvents(Weak weak, SessionID id,
                                                                                   std::uint64_t afterSeq) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        std::optional<TranscriptEventsAnswer> answer =
            co_await store->remoteReads().transcriptEvents(std::move(id), afterSeq);
        co_return answer;
    }

    static asio::awaitable<std::optional<WireSessionDiff>> sessionDiff(Weak weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        std::optional<WireSessionDiff> answer = co_await store->remoteReads().sessionDiff(std::move(id));
        co_return answer;
    }

    static asio::awaitable<DavevaProjectKeys> projectKeys(Weak weak, std::vector<std::uint8_t> recipient) {
        auto store = weak.lock();
        if (!store) co_return DavevaProjectKeys{};
        co_return co_await store->davevaHub().sealedProjectKeys(std::move(recipient));
    }

    static asio::awaitable<std::vector<DavevaHead>> davevaHeads(Weak weak,
                                                                std::optional<std::string> project) {
        auto store = weak.lock();
        if (!store) co_return std::vector<DavevaHead>{};
        std::vector<DavevaHead> heads = co_await store->davevaHub().davevaHeads(std::move(project));
        co_return heads;
    }

    static asio::awaitable<Bytes> davevaManifestBlob(Weak weak, std::string id, std::string project,
                                                     std::string from) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        Bytes bytes = co_await store->davevaHub().davevaManifestBlob(std::move(id), std::move(project),
                                                                     std::move(from));
        co_return bytes;
    }

    static asio::awaitable<Bytes> davevaShardBlob(Weak weak, std::string id, std::string project,
                                                  std::string from) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        Bytes bytes =
            co_await store->davevaHub().davevaShardBlob(std::move(id), std::move(project), std::move(from));
        co_return bytes;
    }

    static asio::awaitable<bool> davevaLockWouldBlock(Weak weak, DavevaLockRequest request,
                                                      std::string from) {
        auto store = weak.lock();
        if (!store) co_return false;
        const bool blocks =
            co_await store->davevaHub().davevaLockWouldBlock(std::move(request), std::move(from));
        co_return blocks;
    }

    static asio::awaitable<DavevaLockDecisionMsg::Outcome>
    davevaLockAcquire(Weak weak, DavevaLockRequest request, std::string from) {
        auto store = weak.lock();
        if (!store) co_return DavevaLockDecisionMsg::Outcome::cancelled;
        auto acquire = store->davevaHub().davevaLockAcquire(std::move(request), std::move(from));
        // The wait may be long and keeps the store only weakly.
        store.reset();
        const DavevaLockDecisionMsg::Outcome outcome = co_await std::move(acquire);
        co_return outcome;
    }

    static asio::awaitable<void> davevaLockRelease(Weak weak, DavevaLockRequest request, std::string from) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->davevaHub().davevaLockRelease(std::move(request), std::move(from));
    }

    static asio::awaitable<std::unique_ptr<HostBroadcastFeed>> broadcasts(Weak weak) {
        auto store = weak.lock();
        if (!store) {
            // A stream that has already ended: the host's fan-out finishes at once.
            auto ended = std::make_shared<HostBroadcastContinuation>();
            ended->finish();
            co_return HostBroadcastContinuation::reader(std::move(ended));
        }
        co_return store->broadcasts();
    }
};

using ReadsBodies = AppStoreSyncBridgeReadsBodies;

asio::awaitable<WireModelCatalog> AppStoreSyncBridge::modelCatalog() {
    auto work = ReadsBodies::modelCatalog(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<wire::SessionSummary>> AppStoreSyncBridge::sessionSummaries() {
    auto work = ReadsBodies::sessionSummaries(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<SessionSnapshot>>
AppStoreSyncBridge::snapshot(SessionID session, std::optional<std::uint64_t> sinceSeq) {
    auto work = ReadsBodies::snapshot(store_, std::move(session), sinceSeq);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<DashboardSnapshot> AppStoreSyncBridge::dashboardSnapshot() {
    auto work = ReadsBodies::dashboardSnapshot(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<TranscriptEventsAnswer>>
AppStoreSyncBridge::transcriptEvents(SessionID session, std::uint64_t afterSeq) {
    auto work = ReadsBodies::transcriptEvents(store_, std::move(session), afterSeq);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<WireSessionDiff>> AppStoreSyncBridge::sessionDiff(SessionID session) {
    auto work = ReadsBodies::sessionDiff(store_, std::move(session));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<DavevaProjectKeys>
AppStoreSyncBridge::davevaProjectKeys(std::vector<std::uint8_t> recipient) {
    auto work = ReadsBodies::projectKeys(store_, std::move(recipient));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<DavevaHead>>
AppStoreSyncBridge::davevaHeads(std::optional<std::string> projectUUID) {
    auto work = ReadsBodies::davevaHeads(store_, std::move(projectUUID));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
AppStoreSyncBridge::davevaManifestBlob(std::string id, std::string projectUUID, std::string from) {
    auto work =
        ReadsBodies::davevaManifestBlob(store_, std::move(id), std::move(projectUUID), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
AppStoreSyncBridge::davevaShardBlob(std::string id, std::string projectUUID, std::string from) {
    auto work = ReadsBodies::davevaShardBlob(store_, std::move(id), std::move(projectUUID), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<bool> AppStoreSyncBridge::davevaLockWouldBlock(DavevaLockRequest request, std::string from) {
    auto work = ReadsBodies::davevaLockWouldBlock(store_, std::move(request), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<DavevaLockDecisionMsg::Outcome>
AppStoreSyncBridge::davevaLockAcquire(DavevaLockRequest request, std::string from) {
    auto work = ReadsBodies::davevaLockAcquire(store_, std::move(request), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::davevaLockRelease(DavevaLockRequest request, std::string from) {
    auto work = ReadsBodies::davevaLockRelease(store_, std::move(request), std::move(from));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<std::unique_ptr<HostBroadcastFeed>> AppStoreSyncBridge::broadcasts() {
    auto work = ReadsBodies::broadcasts(store_);
    co_return co_await runOn(main_, std::move(work));
}

} // namespace morvane
