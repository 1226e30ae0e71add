// The sync host's requirements of remote reads, Daveva and broadcasts, each run on the store's main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeReadsBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<WireModelCatalog> modelCatalog(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->injectedModelCatalog() : WireModelCatalog{};
    }

    static asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<wire::SessionSummary>{};
        std::vector<wire::SessionSummary> rows = co_await store->sessionSummaries();
        co_return rows;
    }

    static asio::awaitable<std::optional<SessionSnapshot>> snapshot(Weak weak, SessionID id,
                                                                    std::optional<std::uint64_t> sinceSeq) {
        auto store = weak.lock();
        if (!store || store->transferringSessions().contains(id)) co_return std::nullopt;
        auto chat = controller(*store, id);
        if (!chat) co_return std::nullopt;
        SessionController::Snapshot live = co_await chat->snapshot();
        if (live.session.projectID.rawValue() == syncBridgeEphemeralProject) co_return std::nullopt;
        std::vector<AgentEvent> history = co_await chat->transcriptSoFar();
        store = weak.lock();
        if (!store) co_return std::nullopt;
        SnapshotStream stream = snapshotStream(history, sinceSeq, live.session.lastSeq);
        SessionSnapshot answer;
        answer.summary = store->wireSummary(live.session, live.pendingApprovals);
        answer.recentEvents = std::move(stream.recentEvents);
        answer.pendingApprovals = std::move(live.pendingApprovals);
        answer.cursor = stream.cursor;
        answer.toolSummaries = store->toolSummaryLinesForSnapshot(id);
        co_return answer;
    }

    static asio::awaitable<DashboardSnapshot> dashboardSnapshot(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return DashboardSnapshot{};
        DashboardSnapshot dashboard = co_await store->dashboardSnapshot();
        co_return dashboard;
    }

    // The live chat's history, else the stored chat's transcript file; the header only from the
    // start.
    static asio::awaitable<std::optional<TranscriptEventsAnswer>> transcriptEvents(Weak weak, SessionID id,
                                                                                   std::uint64_t afterSeq) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        auto after = [afterSeq](std::vector<AgentEvent> events) {
            if (afterSeq == 0) return events;
            std::erase_if(events, [&](const AgentEvent& event) { return event.seq <= afterSeq; });
            return events;
        };
        if (auto chat = store->transferringSessions().contains(id) ? nullptr : controller(*store, id)) {
            const asio::any_io_executor blocking = store->blockingExecutor();
            store.reset();
            std::vector<AgentEvent> history = co_await chat->transcriptSoFar();
            SessionController::Snapshot live = co_await chat->snapshot();
            TranscriptEventsAnswer answer;
            answer.revertEpoch = live.session.revertEpoch;
            answer.events = after(std::move(history));
            if (afterSeq == 0) {
                auto readHeader = [path = live.session.transcriptPath]() -> std::optional<SessionHeader> {
                    try {
                        return TranscriptReader(path).readHeader();
                    } catch (...) {
                        return std::nullopt;
                    }
                };
                answer.header = co_await app_store_work::onBlocking(blocking, std::move(readHeader));
                if (answer.header) answer.header->revertEpoch = live.session.revertEpoch;
            }
            co_return answer;
        }
        std::optional<Session> stored;
        auto database = store->database();
        const asio::any_io_executor blocking = store->blockingExecutor();
        store.reset();
        try {
            auto load = [database, id] { return database->loadSession(id); };
            stored = co_await app_store_work::onBlocking(blocking, std::move(load));
        } catch (...) {
            stored.reset();
        }
        if (!stored) co_return std::nullopt;
        auto read = [path = stored->transcriptPath]() -> std::optional<TranscriptReader::Contents> {
            try {
                std::error_code error;
                if (!std::filesystem::exists(path, error)) return std::nullopt;
                return TranscriptReader(path).read();
            } catch (...) {
                return std::nullopt;
            }
        };
        std::optional<TranscriptReader::Contents> contents =
            co_await app_store_work::onBlocking(blocking, read);
        if (!contents) co_return std::nullopt;
        TranscriptEventsAnswer answer;
        answer.revertEpoch = stored->revertEpoch;
        answer.events = after(std::move(contents->events));
        if (afterSeq == 0) {
            answer.header = std::move(contents->header);
            answer.header->revertEpoch = stored->revertEpoch;
        }
        co_return answer;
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

asio::awaitable<std::unique_ptr<HostBroadcastFeed>> AppStoreSyncBridge::broadcasts() {
    auto work = ReadsBodies::broadcasts(store_);
    co_return co_await runOn(main_, std::move(work));
}

} // namespace morvane
