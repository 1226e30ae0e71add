// The housekeeping timer: every minute, finished chats that sat idle past the user's interval
// are archived, and archived chats past the worktree interval give their worktree folder back,
// their work committed on the branch they keep, so that bringing them back re-creates it.
//
// Both passes read the chats once, then act on them one at a time; whatever the user does
// meanwhile (sends a message, opens a chat, brings one back) is looked at again before each
// act, so that no chat is archived or loses its folder while it is being used.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_store_work::onBlocking;

namespace {

// Whether the row is a finished chat the auto-archive pass may put away at `cutoff`.
bool idleFinished(const SessionSummary& row, const std::optional<SessionID>& open, Date cutoff) {
    const bool finished =
        row.status == SessionStatus::finished ||
        (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed);
    return finished && !row.archived && row.id != open && row.updatedAt <= cutoff &&
           row.projectID.rawValue() != AppStore::ephemeralProjectID;
}

} // namespace

// Holds the store only while a pass runs, never across the pause, so a store that is let go
// ends the loop at its next step.
struct AppStoreAutoArchiveBodies {
    static asio::awaitable<void> loop(std::weak_ptr<AppStore> weak, TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t pause = 0;
        {
            auto store = weak.lock();
            if (!store) co_return;
            clock = store->monotonicClock_;
            const auto interval = store->autoArchiveSweepInterval().count();
            pause = interval > 0 ? static_cast<std::uint64_t>(interval) : 0;
        }
        for (;;) {
            if (task.isCancelled()) co_return;
            if (auto store = weak.lock()) {
                co_await pass(store, &AppStore::sweepAutoArchive, "The auto-archive pass failed");
            } else {
                co_return;
            }
            if (auto store = weak.lock()) {
                co_await pass(store, &AppStore::sweepArchivedWorktrees, "The archived-worktree pass failed");
            } else {
                co_return;
            }
            try {
                co_await sleepFor(*clock, pause);
            } catch (const boost::system::system_error& error) {
                // A cut-short pause is no fault: the loop looks at its cancellation first.
                if (error.code() != asio::error::operation_aborted) throw;
            }
        }
    }

    // One pass; a pass that raises is logged, and the timer keeps its schedule.
    static asio::awaitable<void> pass(std::shared_ptr<AppStore> store,
                                      asio::awaitable<void> (AppStore::*sweep)(), std::string_view what) {
        try {
            co_await ((*store).*sweep)();
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) throw;
            logDroppedError(LogCategory::store, what);
        } catch (...) {
            logDroppedError(LogCategory::store, what);
        }
    }
};

void AppStore::startAutoArchivePolling() {
    if (autoArchiveTask()) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    setAutoArchiveTask(startMainTask(
        [weak](TaskHandle handle) { return AppStoreAutoArchiveBodies::loop(weak, std::move(handle)); }));
}

asio::awaitable<void> AppStore::sweepAutoArchive() {
    const std::optional<double> idle = autoArchiveIdleInterval();
    if (!idle) co_return;
    auto self = shared_from_this();
    const Date cutoff = now()().addingSeconds(-*idle);
    std::vector<SessionID> candidates;
    for (const SessionSummary& row : summaries())
        if (idleFinished(row, openSessionID(), cutoff)) candidates.push_back(row.id);

    for (const SessionID& id : candidates) {
        // A chat the user took up again while an earlier one was put away stays as it is now.
        const SessionSummary* current = nullptr;
        for (const SessionSummary& row : summaries())
            if (row.id == id && !row.hostID) {
                current = &row;
                break;
            }
        if (!current || !idleFinished(*current, openSessionID(), cutoff)) continue;
        if (current->favorite) {
            co_await publishLockRelease(id, std::nullopt, {});
        } else {
            co_await setSessionArchived(id, true);
        }
    }
}

asio::awaitable<void> AppStore::sweepArchivedWorktrees() {
    const std::optional<double> keep = archivedWorktreeCleanupInterval();
    if (!keep) co_return;
    auto self = shared_from_this();
    const Date cutoff = now()().addingSeconds(-*keep);

    std::set<SessionID> moving;
    if (std::shared_ptr<SessionMetadataStore> db = database()) {
        try {
            auto read = [db] { return db->allActiveTransfers(); };
            for (const SessionTransferLock& lock : co_await onBlocking(blockingExecutor(), std::move(read)))
                moving.insert(lock.sessionID);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the chats being moved for the worktree pass");
        }
    }
    std::shared_ptr<WorktreeManaging> manager = worktrees();
    if (!manager) co_return;

    const auto walk = controllers();
    for (const auto& [id, controller] : walk) {
        const Session session = (co_await controller->snapshot()).session;
        if (moving.contains(id)) continue;
        if (!session.archived || !session.archivedAt || *session.archivedAt > cutoff) continue;
        // An archived chat can still be working in its folder; it is never taken from under it.
        if (hasTurnInFlight(session.status)) continue;
        if (!session.worktreePath || !session.branch || !session.baseSHA) continue;
        std::optional<Project> project;
        if (session.projectID.rawValue() == AppStore::ephemeralProjectID) {
            project = ephemeralProject();
        } else if (auto known = projectsByID().find(session.projectID); known != projectsByID().end()) {
            project = known->second;
        }
        if (!project) continue;
        Worktree worktree{id, *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt};
        bool reclaimed = false;
        try {
            auto reclaim = [manager, worktree = std::move(worktree), project = std::move(*project)] {
                // A folder reclaimed before is not reclaimed again.
                std::error_code error;
                if (fs::symlink_status(worktree.path, error).type() == fs::file_type::not_found) return false;
                manager->reclaim(worktree, project);
                return true;
            };
            reclaimed = co_await onBlocking(blockingExecutor(), std::move(reclaim));
        } catch (...) {
            // The folder is still there: the next pass tries again.
            logDroppedError(LogCategory::store, "Could not reclaim the worktree of " + id.rawValue());
            continue;
        }
        if (!reclaimed || !controllers().contains(id)) continue;
        // Brought back while its folder went: it gets the folder back from its branch.
        const Session after = (co_await controller->snapshot()).session;
        if (!after.archived) co_await restoreReclaimedWorktree(id);
    }
}

} // namespace morvane
