// The housekeeping timer: every minute, finished chats that sat idle past the user's interval
// are archived, and archived chats past the worktree interval give their worktree folder back,
// their work committed on the branch they keep, so that bringing them back re-creates it.
//
// Both passes read the chats once, then act on them; whatever the user does meanwhile (sends a
// message, opens a chat, brings one back) is looked at again before each act, so that no chat is
// archived or loses its folder while it is being used. The worktree pass acts on one chat at a
// time; the archive pass puts its chats away together.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ChatsWork.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using chats_work::onBlocking;

namespace {

// Whether the row is a finished chat the auto-archive pass may put away at `cutoff`.
bool idleFinished(const SessionSummary& row, const std::optional<SessionID>& open, Date cutoff) {
    const bool finished =
        row.status == SessionStatus::finished ||
        (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed);
    return finished && !row.archived && row.id != open && row.updatedAt <= cutoff &&
           row.projectID.rawValue() != AppStoreState::ephemeralProjectID;
}

} // namespace

// Holds the store only while a pass runs, never across the pause, so a store that is let go
// ends the loop at its next step.
struct AutoArchiveBodies {
    static asio::awaitable<void> loop(chats_work::Weak weak, TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t pause = 0;
        {
            auto store = weak.lock();
            if (!store) co_return;
            clock = store.state->sharedMonotonicClock();
            const auto interval = store.state->autoArchiveSweepInterval().count();
            pause = interval > 0 ? static_cast<std::uint64_t>(interval) : 0;
        }
        for (;;) {
            if (task.isCancelled()) co_return;
            if (auto store = weak.lock()) {
                co_await pass(store, &Chats::sweepAutoArchive, "The auto-archive pass failed");
            } else {
                co_return;
            }
            if (auto store = weak.lock()) {
                co_await pass(store, &Chats::sweepArchivedWorktrees, "The archived-worktree pass failed");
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

    // A sweep may find thousands of chats at start-up. Put away one at a time, each would be its
    // own write, row change and redraw of every list showing the rows; together they are one of
    // each. A batch that cannot be stored changes nothing, and the next pass tries it again.
    static asio::awaitable<void> archiveIdle(Chats& chats, std::vector<SessionID> candidates, Date cutoff) {
        AppStoreState* store = &chats.state_;
        // A chat the user took up again while the favourites were let go stays as it is now.
        std::map<SessionID, const SessionSummary*> rows;
        for (const SessionSummary& row : store->summaries())
            if (!row.hostID) rows.try_emplace(row.id, &row);
        std::vector<std::pair<SessionID, std::shared_ptr<SessionController>>> chosen;
        std::vector<SessionID> uncontrolled;
        for (const SessionID& id : candidates) {
            const auto row = rows.find(id);
            if (row == rows.end() || !idleFinished(*row->second, store->openSessionID(), cutoff)) continue;
            if (auto controller = store->controllers().find(id); controller != store->controllers().end()) {
                chosen.emplace_back(id, controller->second);
            } else {
                uncontrolled.push_back(id);
            }
        }
        rows.clear();

        const Date at = store->now()();
        std::vector<Session> records;
        records.reserve(chosen.size());
        for (const auto& [id, controller] : chosen) {
            Session record = (co_await controller->snapshot()).session;
            record.archived = true;
            if (!record.archivedAt) record.archivedAt = at;
            record.updatedAt = at;
            records.push_back(std::move(record));
        }
        if (std::shared_ptr<SessionMetadataStore> db = store->database(); db && !records.empty()) {
            bool stored = false;
            try {
                auto write = [db, &records] { db->saveSessions(records); };
                co_await onBlocking(store->blockingExecutor(), std::move(write));
                stored = true;
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not archive " + std::to_string(records.size()) +
                                                        " idle chats; the next pass tries again");
            }
            if (!stored) co_return;
        }
        records.clear();

        std::vector<SessionSummary> archivedRows;
        archivedRows.reserve(chosen.size());
        std::set<SessionID> archived;
        for (const auto& [id, controller] : chosen) {
            co_await controller->adoptArchived(at);
            const SessionController::Snapshot snapshot = co_await controller->snapshot();
            archivedRows.emplace_back(snapshot.session, snapshot.pendingApprovals);
            chats.state_.events().broadcast(
                HostBroadcast::sessionUpdated(wireSummary(chats.state_, chats.remoteAccess_.pairedDevices(),
                                                          snapshot.session, snapshot.pendingApprovals)));
            archived.insert(id);
        }
        if (!archivedRows.empty()) {
            std::map<SessionID, std::size_t> position;
            for (std::size_t i = 0; i < archivedRows.size(); ++i)
                position.emplace(archivedRows[i].id, i);
            store->modifySummaries([&](std::vector<SessionSummary>& all) {
                for (SessionSummary& row : all)
                    if (auto found = position.find(row.id); found != position.end() && !row.hostID)
                        row = archivedRows[found->second];
            });
            for (const SessionSummary& row : archivedRows)
                chats.announceChatCue(row);
        }

        // The chat view closes before anything it shows is taken away.
        if (store->openSessionID() && archived.contains(*store->openSessionID()))
            store->setOpenSessionID(std::nullopt);
        std::vector<std::string> leftContainers;
        std::optional<std::string> leftGuest;
        for (const SessionID& id : archived) {
            if (std::shared_ptr<ContainerManager> containers = store->containerManager()) {
                std::optional<std::string> left = co_await containers->teardown(id, false);
                if (left) leftContainers.push_back(std::move(*left));
            }
            if (std::shared_ptr<MacVMManager> guests = store->macVMManager()) {
                std::optional<std::string> left = co_await guests->teardown(id, false);
                if (left && !leftGuest) leftGuest = std::move(left);
            }
        }
        if (!leftContainers.empty()) reportSandboxCleanupFailures(chats.state_, std::move(leftContainers));
        if (leftGuest) {
            store->setLastError("Couldn't remove the virtual machine for this chat (" + *leftGuest + "). " +
                                "It'll be reclaimed the next time Morvane launches.");
        }
        if (!archived.empty()) co_await chats.state_.events().sandboxesReleased();

        // Workers and their subagents of the chats put away, and the rare chat without a controller,
        // go the one-at-a-time way: there are few of them.
        for (const SessionSummary& row : store->summaries())
            if (row.spawnedBySessionID && archived.contains(*row.spawnedBySessionID) && !row.archived)
                uncontrolled.push_back(row.id);
        for (SessionID& id : uncontrolled)
            co_await chats.setSessionArchived(std::move(id), true);
    }

    // One pass; a pass that raises is logged, and the timer keeps its schedule.
    static asio::awaitable<void> pass(const chats_work::Held& store, asio::awaitable<void> (Chats::*sweep)(),
                                      std::string_view what) {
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

void Chats::startAutoArchivePolling() {
    if (table_.autoArchiveTask()) return;
    chats_work::Weak weak{state_.weakState(), this};
    table_.setAutoArchiveTask(state_.startMainTask(
        [weak](TaskHandle handle) { return AutoArchiveBodies::loop(weak, std::move(handle)); }));
}

asio::awaitable<void> Chats::sweepAutoArchive() {
    const std::optional<double> idle = state_.autoArchiveIdleInterval();
    if (!idle) co_return;
    auto hold = state_.sharedState();
    const Date cutoff = state_.now()().addingSeconds(-*idle);
    std::vector<SessionID> candidates;
    std::set<SessionID> favourites;
    for (const SessionSummary& row : state_.summaries()) {
        if (row.hostID || !idleFinished(row, state_.openSessionID(), cutoff)) continue;
        candidates.push_back(row.id);
        if (row.favorite) favourites.insert(row.id);
    }
    if (candidates.empty()) co_return;

    // Favourites stay, without their locks; the rest are archived together once they are let go.
    std::vector<SessionID> rest;
    for (const SessionID& id : candidates) {
        if (!favourites.contains(id)) {
            rest.push_back(id);
            continue;
        }
        // A favourite the user took up again while an earlier one was let go keeps its locks.
        const auto current =
            std::find_if(state_.summaries().begin(), state_.summaries().end(),
                         [&](const SessionSummary& row) { return row.id == id && !row.hostID; });
        if (current == state_.summaries().end() || !idleFinished(*current, state_.openSessionID(), cutoff))
            continue;
        co_await fileLocks_.publishLockRelease(id, std::nullopt, {});
    }
    co_await AutoArchiveBodies::archiveIdle(*this, std::move(rest), cutoff);
}

asio::awaitable<void> Chats::sweepArchivedWorktrees() {
    const std::optional<double> keep = state_.archivedWorktreeCleanupInterval();
    if (!keep) co_return;
    auto hold = state_.sharedState();
    const Date cutoff = state_.now()().addingSeconds(-*keep);

    std::set<SessionID> moving;
    if (std::shared_ptr<SessionMetadataStore> db = state_.database()) {
        try {
            auto read = [db] { return db->allActiveTransfers(); };
            for (const SessionTransferLock& lock :
                 co_await onBlocking(state_.blockingExecutor(), std::move(read)))
                moving.insert(lock.sessionID);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the chats being moved for the worktree pass");
        }
    }
    std::shared_ptr<WorktreeManaging> manager = state_.worktrees();
    if (!manager) co_return;

    const auto walk = state_.controllers();
    for (const auto& [id, controller] : walk) {
        const Session session = (co_await controller->snapshot()).session;
        if (moving.contains(id)) continue;
        if (!session.archived || !session.archivedAt || *session.archivedAt > cutoff) continue;
        // An archived chat can still be working in its folder; it is never taken from under it.
        if (hasTurnInFlight(session.status)) continue;
        if (!session.worktreePath || !session.branch || !session.baseSHA) continue;
        std::optional<Project> project;
        project = resolvedProject(state_, session.projectID);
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
            reclaimed = co_await onBlocking(state_.blockingExecutor(), std::move(reclaim));
        } catch (...) {
            // The folder is still there: the next pass tries again.
            logDroppedError(LogCategory::store, "Could not reclaim the worktree of " + id.rawValue());
            continue;
        }
        if (!reclaimed || !state_.controllers().contains(id)) continue;
        // Brought back while its folder went: it gets the folder back from its branch.
        const Session after = (co_await controller->snapshot()).session;
        if (!after.archived) co_await restoreReclaimedWorktree(id);
    }
}

} // namespace morvane
