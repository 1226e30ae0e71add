// The home dashboard's totals and per-day series, from the activity cache where it is current
// and from the transcripts where it is not, and the same totals across the connected Macs.

#include <algorithm>
#include <utility>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The running sums of one load.
struct DashboardTotals {
    std::int64_t messages = 0;
    std::int64_t tokens = 0;
    std::map<Date, std::int64_t> messagesByDay;
    std::map<Date, std::int64_t> tokensByDay;

    void add(std::int64_t messageCount, const std::map<Date, std::int64_t>& messageDays,
             std::int64_t tokenCount, const std::map<Date, std::int64_t>& tokenDays) {
        messages += messageCount;
        tokens += tokenCount;
        for (const auto& [day, count] : messageDays)
            messagesByDay[day] += count;
        for (const auto& [day, count] : tokenDays)
            tokensByDay[day] += count;
    }
};

// A chat still counts as active until its run finished, was interrupted or failed; one resting
// between turns (idle, awaiting input) is active.
bool countsAsActive(SessionStatus status) {
    return status != SessionStatus::finished && status != SessionStatus::interrupted &&
           status != SessionStatus::error;
}

} // namespace

struct AppStoreDashboardBodies {
    template <class Read>
    static asio::awaitable<std::invoke_result_t<Read&>> readOrEmpty(AppStore& store, Read read,
                                                                    std::string_view what) {
        try {
            co_return co_await app_store_work::onBlocking(store.blockingExecutor(), std::move(read));
        } catch (...) {
            logDroppedError(LogCategory::store, what);
        }
        co_return std::invoke_result_t<Read&>{};
    }

    static void publish(AppStore& store, std::int64_t projects, std::int64_t chats, std::int64_t active,
                        const DashboardTotals& totals) {
        store.setDashboard(DashboardStats{
            .projects = projects,
            .chats = chats,
            .activeChats = active,
            .messages = totals.messages,
            .activeDays = static_cast<std::int64_t>(totals.messagesByDay.size()),
            .tokens = totals.tokens,
        });
        store.setActivityByDay(totals.messagesByDay);
        store.setTokensByDay(totals.tokensByDay);
    }
};

asio::awaitable<void> AppStore::loadDashboard() {
    using Bodies = AppStoreDashboardBodies;
    const std::weak_ptr<AppStore> weak = weak_from_this();
    auto db = database();
    auto readProjects = [db] { return db->loadProjects(); };
    const std::vector<Project> storedProjects = co_await Bodies::readOrEmpty(
        *this, std::move(readProjects), "Could not read the projects for the dashboard");
    auto readSessions = [db] { return db->loadAllSessions(); };
    const std::vector<Session> sessions = co_await Bodies::readOrEmpty(
        *this, std::move(readSessions), "Could not read the chats for the dashboard");
    auto readCache = [db] { return db->loadActivityCache(); };
    const std::map<SessionID, ActivityCacheEntry> cache = co_await Bodies::readOrEmpty(
        *this, std::move(readCache), "Could not read the activity cache for the dashboard");
    auto self = weak.lock();
    if (!self) co_return;

    const date::time_zone* zone = calendar();
    DashboardTotals totals;
    std::map<SessionID, std::pair<std::uint64_t, std::uint64_t>> versions; // lastSeq, revertEpoch
    std::vector<std::pair<SessionID, std::string>> stale;
    std::int64_t chats = 0, active = 0;
    for (const Session& session : sessions) {
        versions[session.id] = {session.lastSeq, session.revertEpoch};
        if (!session.archived) {
            ++chats;
            if (countsAsActive(session.status)) ++active;
        }
        const auto cached = cache.find(session.id);
        if (cached != cache.end() && cached->second.lastSeq == session.lastSeq &&
            cached->second.revertEpoch == session.revertEpoch) {
            const ActivityCacheEntry& entry = cached->second;
            totals.add(entry.messageCount, entry.activityByDay, entry.tokenCount, entry.tokensByDay);
        } else {
            stale.emplace_back(session.id, session.transcriptPath);
        }
    }
    const auto projectCount = static_cast<std::int64_t>(storedProjects.size());
    Bodies::publish(*this, projectCount, chats, active, totals);
    if (stale.empty()) co_return;

    // One reader per stale chat: the blocking pool bounds how many run at once.
    const std::size_t width = stale.size();
    const asio::any_io_executor blocking = blockingExecutor_;
    self.reset();
    std::map<SessionID, PreparedSession> prepared =
        co_await prepareSessions(std::move(stale), zone, blocking, width);
    self = weak.lock();
    if (!self) co_return;

    for (auto& [id, chat] : prepared) {
        // A transcript that could not be read now may be read next time: nothing of it is
        // counted or cached, or its chat would count as empty for good.
        if (chat.readFailed) continue;
        totals.add(chat.messageCount, chat.activityByDay, chat.tokenCount, chat.tokensByDay);
        const auto version = versions.find(id);
        ActivityCacheEntry entry{
            .lastSeq = version != versions.end() ? version->second.first : 0,
            .revertEpoch = version != versions.end() ? version->second.second : 0,
            .messageCount = chat.messageCount,
            .activityByDay = std::move(chat.activityByDay),
            .tokenCount = chat.tokenCount,
            .tokensByDay = std::move(chat.tokensByDay),
        };
        try {
            auto save = [db, id, entry = std::move(entry)] { db->saveActivityCache(id, entry); };
            co_await app_store_work::onBlocking(blocking, std::move(save));
        } catch (...) {
            // The chat is only read again next time.
            logDroppedError(LogCategory::store, "Could not save a chat's activity counts");
        }
        if (!weak.lock()) co_return;
    }
    Bodies::publish(*this, projectCount, chats, active, totals);
}

DashboardStats AppStore::meshDashboard() const {
    DashboardStats totals = dashboard();
    for (const PeerPresence& peer : meshPeers()) {
        if (!peer.connected || !peer.dashboard) continue;
        const DashboardStats& theirs = peer.dashboard->counts;
        totals.projects += theirs.projects;
        totals.chats += theirs.chats;
        totals.activeChats += theirs.activeChats;
        totals.messages += theirs.messages;
        totals.tokens += theirs.tokens;
        // One day active on two Macs is still one day.
        totals.activeDays = std::max(totals.activeDays, theirs.activeDays);
    }
    return totals;
}

} // namespace morvane
