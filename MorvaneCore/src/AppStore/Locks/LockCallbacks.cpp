// What the lock manager asks of the store: the update of a chat's working copy at a grant,
// lock lines in transcripts, dead-waiter checks, ledger records and fence checks.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Daveva/DavevaLockFence.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane {

namespace asio = boost::asio;

// The manager calls these from its own strand. Each checks the store before hopping to the main
// thread, where the store's state lives, and gives the neutral answer once the store is gone.
struct FileLocksCallbackBodies {
    using Weak = std::weak_ptr<AppStoreState>;

    // The second half of each pair runs after the hop and locks the weak pointer anew, because the
    // store can go between the check on the manager's strand and this point. The strong pointer
    // sits in the coroutine frame, so the store lives until the awaited work has finished. The raw
    // self pointer is used only after the lock has succeeded, and that order must stay.
    static asio::awaitable<LockUpdateResult> updateOnMain(Weak weak, FileLocks* self, SessionID id,
                                                          std::vector<std::string> files) {
        auto alive = weak.lock();
        if (!alive) co_return LockUpdateResult{};
        co_return co_await self->runUpdateOnGrant(std::move(id), std::move(files));
    }
    static asio::awaitable<LockUpdateResult> update(Weak weak, FileLocks* self, asio::any_io_executor main,
                                                    SessionID id, std::vector<std::string> files) {
        // expired() takes no ownership, so the manager's strand never holds the last reference and
        // can't be the one to destroy the store. A false answer proves nothing about a moment
        // later; it only saves a useless hop, and updateOnMain makes the check that counts.
        if (weak.expired()) co_return LockUpdateResult{};
        co_return co_await onStrand(main, &updateOnMain, std::move(weak), self, std::move(id),
                                    std::move(files));
    }

    static asio::awaitable<void> eventOnMain(Weak weak, FileLocks* self, SessionID id, LockEvent event) {
        auto alive = weak.lock();
        if (!alive) co_return;
        co_await self->recordLockEvent(std::move(id), std::move(event));
    }
    static asio::awaitable<void> event(Weak weak, FileLocks* self, asio::any_io_executor main, SessionID id,
                                       LockEvent event) {
        if (weak.expired()) co_return;
        co_await onStrand(main, &eventOnMain, std::move(weak), self, std::move(id), std::move(event));
    }

    static asio::awaitable<bool> reapOnMain(Weak weak, FileLocks* self, SessionID id) {
        auto alive = weak.lock();
        // The neutral answer differs by question. Here a waiter whose store is gone counts as
        // dead, since no chat is left behind it to take the grant. An empty update result, a
        // skipped event and a skipped record need no such choice.
        if (!alive) co_return true;
        co_return co_await self->lockWaiterIsDead(std::move(id));
    }
    static asio::awaitable<bool> reap(Weak weak, FileLocks* self, asio::any_io_executor main, SessionID id) {
        if (weak.expired()) co_return true;
        co_return co_await onStrand(main, &reapOnMain, std::move(weak), self, std::move(id));
    }

    static asio::awaitable<void> ledgerOnMain(Weak weak, FileLocks* self, DavevaLockLedgerRecord record) {
        auto alive = weak.lock();
        if (!alive) co_return;
        co_await self->appendLockLedgerRecord(std::move(record));
    }
    static asio::awaitable<void> ledger(Weak weak, FileLocks* self, asio::any_io_executor main,
                                        DavevaLockLedgerRecord record) {
        if (weak.expired()) co_return;
        co_await onStrand(main, &ledgerOnMain, std::move(weak), self, std::move(record));
    }

    static asio::awaitable<bool> fenceOnMain(Weak weak, FileLocks* self, std::vector<DavevaHead> heads) {
        auto alive = weak.lock();
        // A vanished store reports the fence as satisfied, whereas davevaLockFenceSatisfied
        // reports false when the store lives but has no service. Keep the two cases apart when
        // changing either.
        if (!alive) co_return true;
        co_return co_await self->davevaLockFenceSatisfied(std::move(heads));
    }
    static asio::awaitable<bool> fence(Weak weak, FileLocks* self, asio::any_io_executor main,
                                       std::vector<DavevaHead> heads) {
        if (weak.expired()) co_return true;
        co_return co_await onStrand(main, &fenceOnMain, std::move(weak), self, std::move(heads));
    }
};

using Callbacks = FileLocksCallbackBodies;

// Registers the five callbacks one after another, each setter awaited before the next. Every
// lambda holds the store weakly: the manager keeps the lambda, so a strong pointer in it would
// keep the store alive for as long as the manager has the callback.
asio::awaitable<void> FileLocks::installLockManagerCallbacks() {
    // Held across all five awaits below, since state_ is read again after each of them.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    // Copied out so that the lambdas carry the executor by value. They run on the manager's
    // strand, where reading main_ through the raw self pointer would touch an object that may
    // already be gone.
    const asio::any_io_executor main = main_;
    {
        std::weak_ptr<AppStoreState> weak = state_.weakState();
        DavevaLockManager::UpdateOnGrant update = [weak, self = this, main](SessionID id,
                                                                            std::vector<std::string> files) {
            // The lambda is a plain function that hands its captures on as arguments, not a
            // coroutine itself. The coroutine it starts takes them by value into its own frame, so
            // it doesn't depend on the lambda object while suspended. Turning the lambda into a
            // coroutine would lose that.
            return Callbacks::update(weak, self, main, std::move(id), std::move(files));
        };
        co_await locks->setUpdateOnGrant(std::move(update));
    }
    {
        std::weak_ptr<AppStoreState> weak = state_.weakState();
        DavevaLockManager::LockEventHandler handler = [weak, self = this, main](SessionID id,
                                                                                LockEvent event) {
            return Callbacks::event(weak, self, main, std::move(id), std::move(event));
        };
        co_await locks->setLockEventHandler(std::move(handler));
    }
    {
        std::weak_ptr<AppStoreState> weak = state_.weakState();
        DavevaLockManager::ReapCheck check = [weak, self = this, main](SessionID id) {
            return Callbacks::reap(weak, self, main, std::move(id));
        };
        co_await locks->setReapCheck(std::move(check));
    }
    {
        std::weak_ptr<AppStoreState> weak = state_.weakState();
        DavevaLockManager::LedgerAppend append = [weak, self = this, main](DavevaLockLedgerRecord record) {
            return Callbacks::ledger(weak, self, main, std::move(record));
        };
        co_await locks->setLedgerAppend(std::move(append));
    }
    {
        std::weak_ptr<AppStoreState> weak = state_.weakState();
        DavevaLockManager::FenceCheck check = [weak, self = this, main](std::vector<DavevaHead> heads) {
            return Callbacks::fence(weak, self, main, std::move(heads));
        };
        co_await locks->setFenceCheck(std::move(check));
    }
}

// Picks one of three results. A chat without a controller gets an empty result, a chat whose
// worktree path equals its project's resolved trunk path is answered by the trunk, and any other
// chat merges from its parent. A chat whose project is unknown, or that has no worktree path, also
// takes the parent route.
asio::awaitable<LockUpdateResult> FileLocks::runUpdateOnGrant(SessionID id, std::vector<std::string> files) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return LockUpdateResult{};
    // The shared pointer is copied out of the map before the first await. Other work can run on
    // the main thread during the suspension and change the map, after which the iterator may no
    // longer be valid.
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    const auto project = state_.projectsByID().find(session.projectID);
    if (project != state_.projectsByID().end() && session.worktreePath &&
        *session.worktreePath == project->second.resolvedTrunkPath()) {
        // Trunk chats share one checkout, so there is nothing to merge in: the trunk only says
        // which of the files other chats landed meanwhile.
        std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
        co_return co_await trunk->regroundOnGrant(*session.worktreePath, std::move(id), std::move(files));
    }
    co_return co_await controller->updateFromParent(std::move(files));
}

asio::awaitable<void> FileLocks::recordLockEvent(SessionID id, LockEvent event) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The record of unmerged work is corrected before the controller is looked up, so a release
    // also clears it for a chat that no longer has one. The contains test matters as well: all[id]
    // below would otherwise create an entry for a chat that had none. With {a, b} recorded,
    // releasing a leaves {b}, and releasing b then removes the entry.
    if (event.kind == LockEvent::Kind::released && table_.materializedLockWork().contains(id)) {
        table_.modifyMaterializedLockWork([&](auto& all) {
            auto& changed = all[id];
            for (const auto& path : event.paths)
                changed.erase(path);
            // An emptied entry is removed, so that an id found in the table means at least one
            // recorded path. The other places that write this table keep the same rule.
            if (changed.empty()) all.erase(id);
        });
    }
    const auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;

    std::optional<std::string> toolCallID;
    // Ties the transcript line to the edit that asked for the lock: the first path in event order
    // with a recorded tool use wins. For paths [a, b] where only b has one, the id of b is taken.
    // A release carries no id, and a chat without recorded uses leaves it empty.
    if (event.kind != LockEvent::Kind::released) {
        const auto uses = table_.editToolUseByPath().find(id);
        if (uses != table_.editToolUseByPath().end()) {
            for (const auto& path : event.paths) {
                const auto use = uses->second.find(path);
                if (use == uses->second.end()) continue;
                toolCallID = use->second;
                break;
            }
        }
    }
    const std::string list = lockPathList(event.paths);
    std::string text;
    std::string icon;
    NoteLock lock;
    lock.paths = event.paths;
    switch (event.kind) {
    case LockEvent::Kind::waiting:
        text = "Waiting for a lock on " + list + "\u2026";
        icon = "hourglass";
        lock.state = NoteLock::State::waiting;
        break;
    case LockEvent::Kind::acquired:
        text = "Lock acquired on " + list + ".";
        icon = "lock.fill";
        lock.state = NoteLock::State::acquired;
        break;
    case LockEvent::Kind::released:
        text = "Lock released on " + list + ".";
        icon = "lock.open";
        lock.state = NoteLock::State::released;
        break;
    }
    co_await controller->note(std::move(text), std::move(icon), false, true, std::move(lock),
                              std::move(toolCallID));
}

// The test for remote chats has to come first. Further down a missing controller means dead, and a
// chat that lives on another machine may well have no controller here, so the reverse order could
// drop its wait.
asio::awaitable<bool> FileLocks::lockWaiterIsDead(SessionID id) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Another Mac's chat waits here on that Mac's behalf; only that Mac knows whether it lives.
    if (state_.remoteLockSessions().contains(id)) co_return false;
    const auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return true;
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    switch (session.status) {
    case SessionStatus::finished:
    case SessionStatus::interrupted:
    case SessionStatus::error:
        co_return true;
    // Every status not listed above counts as alive unless the chat is archived. A chat in
    // awaitingInput, for example, keeps its place in the queue until it is archived.
    default:
        co_return session.archived;
    }
}

// Passes a record through three gates in order: snapshots are being produced, a project can be
// found for it, and no other computer decides for that project. The authority question needs the
// project's uuid, so it can't move ahead of the project lookup. A record stopped at a gate is
// dropped, not kept for later.
asio::awaitable<void> FileLocks::appendLockLedgerRecord(DavevaLockLedgerRecord record) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Records are written only while this computer produces snapshots: the ledger is one of
    // its streams, and replicates with them.
    if (!state_.davevaTicker()) co_return;
    // The record is passed as a copy here because it's still needed whole for the append at the
    // end.
    std::optional<DavevaService::ProjectInput> project = co_await lockLedgerProject(record);
    if (!project) co_return;
    // Only the authority writes the ledger: an entry from here would make this computer its newest
    // writer, and so the authority in every copy that takes it in, behind the back of the one
    // that decides. What this lock manager still holds for such a project is left over from a
    // time this computer decided, and goes without a trace.
    std::optional<std::string> authority = co_await remoteLockAuthority(project->uuid);
    if (authority) co_return;
    // Worked out in its own statement because the order in which a call's arguments are evaluated
    // is unspecified, and the call below moves from the record. Folding this into that call could
    // read the session after the move.
    std::optional<std::string> device = lockLedgerSessionDevice(record.session);
    std::shared_ptr<DavevaService> daveva = state_.davevaService();
    co_await daveva->appendLockEvent(std::move(record), std::move(*project), std::move(device));
}

// Without heads there is nothing to wait for, so the answer is true even when no service is wired.
// With heads but no service they can't be checked, and the answer is false.
asio::awaitable<bool> FileLocks::davevaLockFenceSatisfied(std::vector<DavevaHead> heads) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (heads.empty()) co_return true;
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!daveva) co_return false;
    // The repositories as the store knows them now; the fence asks from its own executor.
    std::map<std::string, std::string> roots;
    for (const Project& project : state_.projects())
        roots.emplace(DavevaService::projectUUID(project.id.rawValue()), project.rootPath);
    // The lookup owns its map, moved into the lambda, so the fence can call it from another
    // executor without reading store state there. A uuid that wasn't among the projects when the
    // map was built yields nullopt, even if such a project is added while the check runs.
    DavevaLockFence fence = daveva->makeLockFence([roots = std::move(roots)](const std::string& uuid) {
        const auto found = roots.find(uuid);
        return found == roots.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    // The fence is a local in this coroutine's frame and lives until the awaited check has
    // finished. Returning the check unawaited would destroy the fence under it.
    auto check = fence.satisfied(std::move(heads));
    co_return co_await std::move(check);
}

} // namespace morvane
