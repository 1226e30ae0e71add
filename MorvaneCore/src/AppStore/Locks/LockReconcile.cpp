// Locks must not outlive their reason: a background loop gives back the locks of chats that are
// gone, ended, archived or stale favourites, and the paths whose changes have reached the chat's
// parent branch, and mirrors who waits and who is deadlocked for the interface.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string listed(const std::set<std::string>& paths) {
    return text::joined(std::vector<std::string>(paths.begin(), paths.end()), ",");
}
std::string listed(const std::vector<std::string>& paths) {
    return text::joined(paths, ",");
}
const char* flag(bool value) {
    return value ? "true" : "false";
}

bool isEnded(SessionStatus status) {
    return status == SessionStatus::finished || status == SessionStatus::interrupted ||
           status == SessionStatus::error;
}

// A favourite whose work is done and that nobody touched for the auto-archive idle time keeps
// nothing worth protecting.
bool isStaleFavorite(const Session& session, std::optional<double> idleSeconds, Date now) {
    if (!session.favorite) return false;
    const bool done = session.status == SessionStatus::finished ||
                      (session.status == SessionStatus::awaitingInput &&
                       session.lastTurnDisposition == TurnDisposition::completed);
    // Without an idle time no favourite goes stale. The limit itself counts as stale: with 3600
    // seconds of idle time and now at 10000, a chat last updated at 6400 is stale and one updated
    // at 6401 is not.
    if (!done || !idleSeconds) return false;
    return session.updatedAt <= now.addingSeconds(-*idleSeconds);
}

constexpr std::string_view lostIcon = "lock.open";

// A chat that held paths here while this computer decided, and that the new authority's table
// does not give them to (it let go of them at the hand-over, or never had them).
std::string lostLockNote(const std::string& paths, const std::string& authority) {
    return "Lost the lock on " + paths + " \u2014 " + authority +
           " now holds the lock authority, and it does not hold these files for this chat. The next edit "
           "asks " +
           authority + " for them again.";
}

} // namespace

struct FileLocksReconcileBodies {
    // Holds the store only while it works, never across a wait, so a store that is let go ends
    // the loop at its next step.
    static asio::awaitable<void> loop(std::weak_ptr<AppStoreState> weak, FileLocks* self, TaskHandle task) {
        // The manager and the clock are taken as shared pointers of their own, so the loop can
        // wait on them after the strong pointer to the store has been dropped at the end of this
        // block.
        std::shared_ptr<DavevaLockManager> locks;
        std::shared_ptr<MonotonicClock> clock;
        {
            auto store = weak.lock();
            if (!store) co_return;
            locks = store->lockManager();
            clock = store->sharedMonotonicClock();
        }
        try {
            std::unique_ptr<DavevaLockManager::SignalStream> signals = co_await locks->reconcileSignals();
            if (task.isCancelled()) co_return;
            for (;;) {
                const bool idle = co_await locks->isIdle();
                if (task.isCancelled()) co_return;
                if (idle) {
                    // Parked: no pass runs until a grant or a queued request wakes the loop.
                    const std::optional<std::monostate> signal = co_await signals->next();
                    // An empty signal means the stream has ended, and the loop ends with it. After
                    // a real signal the loop asks isIdle again instead of trusting the signal,
                    // since the lock may be gone by then.
                    if (!signal || task.isCancelled()) co_return;
                    continue;
                }
                std::uint64_t pause = 0;
                {
                    auto store = weak.lock();
                    if (!store) co_return;
                    // Read on every round, so a changed interval takes effect at the next pause. A
                    // zero or negative value becomes 0, which keeps the cast to unsigned from
                    // turning -1 into a huge wait. The block ends before the sleep and lets go of
                    // the store.
                    const auto interval = store->lockReconcileInterval().count();
                    pause = interval > 0 ? static_cast<std::uint64_t>(interval) : 0;
                }
                co_await sleepFor(*clock, pause);
                if (task.isCancelled()) co_return;
                // Locked again because the store may have gone during the sleep. This pointer
                // lasts to the end of the round and so covers the whole pass. The pause comes
                // before the pass, so a new lock is first looked at one interval after the loop
                // wakes.
                auto store = weak.lock();
                if (!store) co_return;
                co_await self->reconcileLocks();
            }
        } catch (const boost::system::system_error& error) {
            // A cancelled wait ends the loop; anything else is a fault worth the task's report.
            if (error.code() != asio::error::operation_aborted) throw;
        }
    }
};

void FileLocks::startLockReconcileIfNeeded() {
    // The task kept in the table is the guard against a second loop: once it's set, further calls
    // return here.
    if (table_.lockReconcileTask()) return;
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    table_.setLockReconcileTask(state_.startMainTask([weak, self = this](TaskHandle handle) {
        return FileLocksReconcileBodies::loop(weak, self, std::move(handle));
    }));
}

// Works from one copy of the lock state. It finds each holding chat's project, keeps the projects
// another computer decides for, compares the local holds with that authority's table, and then
// releases all of them here. Only paths the authority does not give to the chat are reported in
// its transcript.
asio::awaitable<void> FileLocks::giveUpLocksDecidedElsewhere() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!daveva) co_return;
    const DavevaLockManager::RawState raw = co_await locks->rawState();
    std::map<SessionID, std::string> projectOf;
    for (const auto& hold : raw.holds) {
        // A chat can have many holds, but its project is resolved once, which also saves a
        // snapshot per hold.
        if (projectOf.contains(hold.session)) continue;
        if (const auto remote = state_.remoteLockSessions().find(hold.session);
            remote != state_.remoteLockSessions().end()) {
            projectOf[hold.session] = remote->second.projectUUID;
            continue;
        }
        const auto found = state_.controllers().find(hold.session);
        // A chat that can't be tied to a project is left out of projectOf, and its holds are
        // passed over below. reconcileLocks deals with chats that have no controller.
        if (found == state_.controllers().end()) continue;
        std::shared_ptr<SessionController> controller = found->second;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const auto project = state_.projectsByID().find(snapshot.session.projectID);
        if (project == state_.projectsByID().end()) continue;
        projectOf[hold.session] = DavevaService::projectUUID(project->second.id.rawValue());
    }
    std::set<std::string> projects;
    for (const auto& [session, uuid] : projectOf)
        projects.insert(uuid);
    for (const std::string& uuid : projects) {
        std::optional<std::string> authority = co_await remoteLockAuthority(uuid);
        if (!authority) continue;
        // Without the authority's table nothing tells what was lost: the next pass looks again.
        const std::optional<DavevaLockFold> table = co_await daveva->lockFold(uuid);
        if (!table) continue;
        // held collects every local hold of a chat, and lost the part the authority doesn't
        // confirm. If a chat holds a and b here and the authority's table gives it only a, held is
        // [a, b] and lost is [b]: both are released here, and the note names b. A missing domain,
        // a missing path and another holder all count as lost.
        std::map<SessionID, std::vector<std::string>> held, lost;
        for (const auto& hold : raw.holds) {
            const auto project = projectOf.find(hold.session);
            if (project == projectOf.end() || project->second != uuid) continue;
            held[hold.session].push_back(hold.path);
            bool kept = false;
            if (const auto domain = table->domains.find(hold.domain.ref); domain != table->domains.end())
                if (const auto holder = domain->second.held.find(hold.path);
                    holder != domain->second.held.end())
                    kept = holder->second.sessionID == hold.session.rawValue();
            if (!kept) lost[hold.session].push_back(hold.path);
        }
        for (auto& [session, paths] : held) {
            // What the authority kept for the chat stays its own there; only the copy here goes.
            logNotice(LogCategory::locks, "LOCKTRACE reconcile releaseAll(decided-elsewhere authority=" +
                                              *authority + ") session=" + session.rawValue() +
                                              " held=" + listed(paths) + " lost=" + listed(lost[session]));
            // The recorded work is cleared before the release, so recordLockEvent has nothing left
            // to take out for a release of these paths.
            if (table_.materializedLockWork().contains(session))
                table_.modifyMaterializedLockWork([&](auto& all) { all.erase(session); });
            std::vector<DavevaHead> none;
            co_await locks->releaseAll(session, std::move(none));
            // The remote entry goes only after releaseAll has finished. Until then
            // lockWaiterIsDead and lockLedgerSessionDevice still have to recognise the chat as one
            // from another computer.
            if (state_.remoteLockSessions().contains(session))
                state_.modifyRemoteLockSessions([&](auto& all) { all.erase(session); });
            const std::vector<std::string>& gone = lost[session];
            // Looked up here rather than reused from the start, since the controller may have gone
            // during the awaits in between. The locks are released either way; only the note needs
            // a controller.
            const auto found = state_.controllers().find(session);
            if (gone.empty() || found == state_.controllers().end()) continue;
            std::shared_ptr<SessionController> controller = found->second;
            std::vector<std::string> sorted = gone;
            std::sort(sorted.begin(), sorted.end());
            std::string note = lostLockNote(lockPathList(sorted), *authority);
            std::optional<std::string> icon(lostIcon);
            co_await controller->note(std::move(note), std::move(icon));
        }
    }
}

// Runs in three stages: drop the locks another computer decides about, go through the chats that
// still hold locks, then mirror the resulting state into the table. The holders are asked for
// after the first stage, so chats released there don't come up again.
asio::awaitable<void> FileLocks::reconcileLocks() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    co_await giveUpLocksDecidedElsewhere();
    const std::vector<SessionID> holding = co_await locks->sessionsHoldingLocks();
    for (const auto& id : holding) {
        // Remote chats must be skipped before the controller lookup, or one without a controller
        // here would be taken for a removed chat and lose its locks.
        if (state_.remoteLockSessions().contains(id)) continue;
        const std::vector<std::string> held = co_await locks->heldPaths(id);
        const auto found = state_.controllers().find(id);
        if (found == state_.controllers().end()) {
            logNotice(LogCategory::locks, "LOCKTRACE reconcile releaseAll(no-controller) session=" +
                                              id.rawValue() + " held=" + listed(held));
            if (table_.materializedLockWork().contains(id))
                table_.modifyMaterializedLockWork([&](auto& all) { all.erase(id); });
            std::vector<DavevaHead> none;
            co_await locks->releaseAll(id, std::move(none));
            continue;
        }
        std::shared_ptr<SessionController> controller = found->second;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        const bool terminal = isEnded(session.status);
        const bool archived = session.archived;
        // state_.now() returns the clock function, and the second pair of parentheses calls it for
        // the current time.
        const bool staleFavorite = isStaleFavorite(session, state_.autoArchiveIdleInterval(), state_.now()());
        if (terminal || archived || staleFavorite) {
            logNotice(LogCategory::locks, std::string("LOCKTRACE reconcile releaseAll(lifecycle terminal=") +
                                              flag(terminal) + " archived=" + flag(archived) +
                                              " staleFavorite=" + flag(staleFavorite) +
                                              ") session=" + id.rawValue());
            if (table_.materializedLockWork().contains(id))
                table_.modifyMaterializedLockWork([&](auto& all) { all.erase(id); });
            std::vector<DavevaHead> none;
            co_await locks->releaseAll(id, std::move(none));
            continue;
        }
        // Without a worktree there is no way to tell which paths have landed, so the locks stay.
        // They go once the chat ends, is archived, turns stale or loses its controller, all of
        // which are tested above.
        if (!controller->hasWorktree()) {
            logNotice(LogCategory::locks, "LOCKTRACE reconcile skip(worktree-less) session=" + id.rawValue() +
                                              " held=" + listed(held));
            continue;
        }
        const std::set<std::string> heldSet(held.begin(), held.end());
        if (heldSet.empty()) continue;

        std::set<std::string> unmerged;
        std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
        const std::optional<Worktree> worktree = co_await controller->worktree();
        const std::optional<Project> project = co_await controller->project();
        std::optional<std::string> parentRef;
        if (manager && worktree && project) {
            // The record as it is now: the parent may have changed since the snapshot above.
            const SessionController::Snapshot current = co_await controller->snapshot();
            parentRef = current.session.parentRef;
            std::optional<std::string> failure;
            try {
                unmerged = co_await unmergedLockPaths(controller);
            } catch (...) {
                failure = describe(std::current_exception());
            }
            if (failure) {
                logNotice(LogCategory::locks,
                          "LOCKTRACE reconcile unmerged-failed keep session=" + id.rawValue() +
                              " held=" + listed(heldSet) + " error=" + *failure);
                // A failed listing must not go on with an empty unmerged set: every recorded path
                // would then look landed and its lock would be released while the work is still
                // outstanding. The locks are kept, and the next pass tries again.
                continue;
            }
        } else {
            parentRef = session.parentRef;
        }

        // Collects the held paths known to have carried the chat's own work: those recorded
        // earlier plus those unmerged now. Suppose {a, b, c} is held, {a} is recorded and {b} is
        // unmerged. Then materialized is {a, b}, landed is {a} and kept is {b}. Path c was granted
        // but never seen with changes, so it's not landed and its lock stays, since the edit may
        // still be coming.
        std::set<std::string> materialized;
        if (const auto entry = table_.materializedLockWork().find(id);
            entry != table_.materializedLockWork().end())
            materialized = entry->second;
        for (const auto& path : heldSet)
            if (unmerged.contains(path)) materialized.insert(path);
        std::set<std::string> landed;
        for (const auto& path : materialized)
            if (heldSet.contains(path) && !unmerged.contains(path)) landed.insert(path);
        std::set<std::string> kept;
        for (const auto& path : materialized)
            if (heldSet.contains(path) && !landed.contains(path)) kept.insert(path);
        const auto entry = table_.materializedLockWork().find(id);
        const bool recorded = entry != table_.materializedLockWork().end();
        // The table is written only on a real difference. If kept is empty, that means an entry
        // exists to erase; otherwise it means the entry is missing or holds other paths. The
        // iterator is used only before modifyMaterializedLockWork, which may invalidate it.
        if (kept.empty() ? recorded : !recorded || entry->second != kept) {
            table_.modifyMaterializedLockWork([&](auto& all) {
                if (kept.empty())
                    all.erase(id);
                else
                    all[id] = kept;
            });
        }

        if (!landed.empty()) {
            // Unlike the full releases above, which pass an empty list, a landed release carries
            // the heads from landedRequiredHeads. Only the landed paths are given back; the chat's
            // other locks remain. The table was updated first, so a release event finds these
            // paths already removed.
            std::vector<DavevaHead> heads = co_await landedRequiredHeads(id);
            co_await locks->release(id, std::vector<std::string>(landed.begin(), landed.end()),
                                    std::move(heads));
            continue;
        }
        logNotice(LogCategory::locks, "LOCKTRACE reconcile still-held session=" + id.rawValue() +
                                          " parentRef=" + (parentRef ? *parentRef : std::string("nil")) +
                                          " held=" + listed(heldSet) + " unmerged=" + listed(unmerged) +
                                          " materialized=" + listed(kept));
    }

    // Taken again after the releases, so that what is mirrored below shows the state this pass
    // leaves behind and not the one it found.
    const DavevaLockManager::RawState raw = co_await locks->rawState();
    if (!table_.materializedLockWork().empty()) {
        // Keeps a recorded path only while the same chat still holds it, and drops a chat whose
        // paths are all gone. With {a, b} recorded and only a held, {a} remains. This also clears
        // entries of chats the loop above didn't visit because they no longer hold anything.
        std::map<SessionID, std::set<std::string>> pruned;
        for (const auto& [id, paths] : table_.materializedLockWork()) {
            std::set<std::string> still;
            for (const auto& hold : raw.holds)
                if (hold.session == id && paths.contains(hold.path)) still.insert(hold.path);
            if (!still.empty()) pruned.emplace(id, std::move(still));
        }
        table_.setMaterializedLockWork(std::move(pruned));
    }
    std::set<SessionID> waiting;
    for (const auto& wait : raw.waits)
        waiting.insert(wait.session);
    table_.setSessionsWaitingForAccess(waiting);
    std::set<SessionID> deadlocked = co_await locks->deadlockedSessions();
    table_.setDeadlockedSessions(std::move(deadlocked));
    // Only filters: details of chats that no longer wait are dropped, and none are added here. A
    // chat can therefore be in the waiting set without having an entry in this map.
    std::map<SessionID, LockWaitInfo> waits;
    for (const auto& [id, info] : table_.lockWaits())
        if (waiting.contains(id)) waits.emplace(id, info);
    table_.setLockWaits(std::move(waits));
}

} // namespace morvane
