// What the lock manager asks of the store: the update of a chat's working copy at a grant,
// lock lines in transcripts, dead-waiter checks, ledger records and fence checks.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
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
struct AppStoreLockCallbackBodies {
    using Weak = std::weak_ptr<AppStore>;

    // The second half of the pair, run on the main executor. It locks the pointer again because
    // the store can go away during the hop; the strong pointer then lasts until the update is
    // done.
    static asio::awaitable<LockUpdateResult> updateOnMain(Weak weak, SessionID id,
                                                          std::vector<std::string> files) {
        auto store = weak.lock();
        if (!store) co_return LockUpdateResult{};
        co_return co_await store->runUpdateOnGrant(std::move(id), std::move(files));
    }
    static asio::awaitable<LockUpdateResult> update(Weak weak, asio::any_io_executor main, SessionID id,
                                                    std::vector<std::string> files) {
        // Only saves a pointless hop. The check that counts is the lock in updateOnMain, since a
        // store alive here may be gone by then.
        if (weak.expired()) co_return LockUpdateResult{};
        co_return co_await onStrand(main, &updateOnMain, std::move(weak), std::move(id), std::move(files));
    }

    // Once the store is gone the event is dropped, as there is no transcript left to write to.
    static asio::awaitable<void> eventOnMain(Weak weak, SessionID id, LockEvent event) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->recordLockEvent(std::move(id), std::move(event));
    }
    static asio::awaitable<void> event(Weak weak, asio::any_io_executor main, SessionID id, LockEvent event) {
        if (weak.expired()) co_return;
        co_await onStrand(main, &eventOnMain, std::move(weak), std::move(id), std::move(event));
    }

    // With the store gone the waiter counts as dead. Here the neutral answer is true, where
    // lockWaiterIsDead would answer false for a living chat.
    static asio::awaitable<bool> reapOnMain(Weak weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return true;
        co_return co_await store->lockWaiterIsDead(std::move(id));
    }
    static asio::awaitable<bool> reap(Weak weak, asio::any_io_executor main, SessionID id) {
        if (weak.expired()) co_return true;
        co_return co_await onStrand(main, &reapOnMain, std::move(weak), std::move(id));
    }

    // A record that arrives after the store is gone is dropped without an error.
    static asio::awaitable<void> ledgerOnMain(Weak weak, DavevaLockLedgerRecord record) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->appendLockLedgerRecord(std::move(record));
    }
    static asio::awaitable<void> ledger(Weak weak, asio::any_io_executor main,
                                        DavevaLockLedgerRecord record) {
        if (weak.expired()) co_return;
        co_await onStrand(main, &ledgerOnMain, std::move(weak), std::move(record));
    }

    // A missing store counts as a satisfied fence, so its absence does not hold back a grant. A
    // live store whose service cannot be had answers false instead, in davevaLockFenceSatisfied.
    static asio::awaitable<bool> fenceOnMain(Weak weak, std::vector<DavevaHead> heads) {
        auto store = weak.lock();
        if (!store) co_return true;
        co_return co_await store->davevaLockFenceSatisfied(std::move(heads));
    }
    static asio::awaitable<bool> fence(Weak weak, asio::any_io_executor main, std::vector<DavevaHead> heads) {
        if (weak.expired()) co_return true;
        co_return co_await onStrand(main, &fenceOnMain, std::move(weak), std::move(heads));
    }
};

using Callbacks = AppStoreLockCallbackBodies;

// Hands the lock manager five callbacks, one after another. Each holds the store weakly: a strong
// pointer kept by the manager would keep the store alive for as long as the callback stayed
// installed.
asio::awaitable<void> AppStore::installLockManagerCallbacks() {
    auto self = shared_from_this();
    std::shared_ptr<DavevaLockManager> locks = lockManager();
    // Copied out of the store because the callbacks need the executor before they can know whether
    // the store still exists.
    const asio::any_io_executor main = mainAsio_;
    {
        std::weak_ptr<AppStore> weak = weak_from_this();
        // A plain function that returns the coroutine, not a coroutine itself. Its captures are
        // copied into the frame of update, so the running call does not depend on this object.
        DavevaLockManager::UpdateOnGrant update = [weak, main](SessionID id, std::vector<std::string> files) {
            return Callbacks::update(weak, main, std::move(id), std::move(files));
        };
        co_await locks->setUpdateOnGrant(std::move(update));
    }
    {
        std::weak_ptr<AppStore> weak = weak_from_this();
        DavevaLockManager::LockEventHandler handler = [weak, main](SessionID id, LockEvent event) {
            return Callbacks::event(weak, main, std::move(id), std::move(event));
        };
        co_await locks->setLockEventHandler(std::move(handler));
    }
    {
        std::weak_ptr<AppStore> weak = weak_from_this();
        // The bool that comes back means dead, not alive.
        DavevaLockManager::ReapCheck check = [weak, main](SessionID id) {
            return Callbacks::reap(weak, main, std::move(id));
        };
        co_await locks->setReapCheck(std::move(check));
    }
    {
        std::weak_ptr<AppStore> weak = weak_from_this();
        DavevaLockManager::LedgerAppend append = [weak, main](DavevaLockLedgerRecord record) {
            return Callbacks::ledger(weak, main, std::move(record));
        };
        co_await locks->setLedgerAppend(std::move(append));
    }
    {
        std::weak_ptr<AppStore> weak = weak_from_this();
        // The heads are moved through both halves of the pair, so each hop owns them and nothing
        // refers to the manager's data.
        DavevaLockManager::FenceCheck check = [weak, main](std::vector<DavevaHead> heads) {
            return Callbacks::fence(weak, main, std::move(heads));
        };
        co_await locks->setFenceCheck(std::move(check));
    }
}

// Brings a chat's working copy up to date when it is granted a lock on files. A chat without a
// controller gets an empty result.
asio::awaitable<LockUpdateResult> AppStore::runUpdateOnGrant(SessionID id, std::vector<std::string> files) {
    auto self = shared_from_this();
    const auto found = controllers().find(id);
    if (found == controllers().end()) co_return LockUpdateResult{};
    // Copied out of the map before the first await, because the map can change while this is
    // suspended and the iterator would then be invalid.
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    // Looked up after the snapshot, so the iterator is fresh, and it is not used again after the
    // next await.
    const auto project = projectsByID().find(session.projectID);
    // A trunk chat is recognised by its path: its worktree is the project's trunk checkout itself.
    // A chat with no worktree path or an unknown project takes the other way, through
    // updateFromParent.
    if (project != projectsByID().end() && session.worktreePath &&
        *session.worktreePath == project->second.resolvedTrunkPath()) {
        // Trunk chats share one checkout, so there is nothing to merge in: the trunk only says
        // which of the files other chats landed meanwhile.
        std::shared_ptr<SkerrowTrunk> trunk = skerrowTrunk();
        co_return co_await trunk->regroundOnGrant(*session.worktreePath, std::move(id), std::move(files));
    }
    co_return co_await controller->updateFromParent(std::move(files));
}

// Does two separate things: it forgets materialized work on released paths, then writes a lock
// line into the chat's transcript.
asio::awaitable<void> AppStore::recordLockEvent(SessionID id, LockEvent event) {
    auto self = shared_from_this();
    // Runs before the controller lookup, so the entry is cleared even for a chat that has no
    // controller. With a.cpp and b.cpp stored, releasing a.cpp leaves b.cpp; releasing both
    // removes the chat's entry.
    if (event.kind == LockEvent::Kind::released && materializedLockWork().contains(id)) {
        modifyMaterializedLockWork([&](auto& all) {
            auto& changed = all[id];
            for (const auto& path : event.paths)
                changed.erase(path);
            // Must be the last step here, because erasing the entry leaves changed dangling.
            if (changed.empty()) all.erase(id);
        });
    }
    const auto found = controllers().find(id);
    if (found == controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;

    std::optional<std::string> toolCallID;
    // A release is tied to no edit, so its note carries no tool call id.
    if (event.kind != LockEvent::Kind::released) {
        const auto uses = editToolUseByPath().find(id);
        if (uses != editToolUseByPath().end()) {
            // The first path in the event's order with a recorded edit decides. For a.cpp and
            // b.cpp with only b.cpp recorded, the note is tied to b.cpp's tool call; with neither
            // recorded the id stays empty.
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
    // There is no default, so a new kind needs its own case; without one its note would have empty
    // text and no icon.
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

// Tells the lock manager whether a waiting chat can no longer use the lock. The remote check must
// come first: a remote chat without a controller here would otherwise count as dead.
asio::awaitable<bool> AppStore::lockWaiterIsDead(SessionID id) {
    auto self = shared_from_this();
    // Another Mac's chat waits here on that Mac's behalf; only that Mac knows whether it lives.
    if (remoteLockSessions().contains(id)) co_return false;
    const auto found = controllers().find(id);
    // No controller means the chat is no longer held here, so nothing would take up the grant.
    if (found == controllers().end()) co_return true;
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    switch (session.status) {
    case SessionStatus::finished:
    case SessionStatus::interrupted:
    case SessionStatus::error:
        co_return true;
    // A chat in any other status is alive unless it has been archived.
    default:
        co_return session.archived;
    }
}

asio::awaitable<void> AppStore::appendLockLedgerRecord(DavevaLockLedgerRecord record) {
    auto self = shared_from_this();
    // Records are written only while this computer produces snapshots: the ledger is one of
    // its streams, and replicates with them.
    if (!davevaTicker()) co_return;
    // The record is passed as a copy because it is still needed for the append, where it is
    // finally moved.
    std::optional<DavevaService::ProjectInput> project = co_await lockLedgerProject(record);
    // A change that belongs to no known, controlled project is not written.
    if (!project) co_return;
    // Reads record.session, so it must come before the move below.
    std::optional<std::string> device = lockLedgerSessionDevice(record.session);
    std::shared_ptr<DavevaService> daveva = davevaService();
    co_await daveva->appendLockEvent(std::move(record), std::move(*project), std::move(device));
}

asio::awaitable<bool> AppStore::davevaLockFenceSatisfied(std::vector<DavevaHead> heads) {
    auto self = shared_from_this();
    // With no heads there is nothing to wait for, and the service is not asked for at all.
    if (heads.empty()) co_return true;
    std::shared_ptr<DavevaService> daveva;
    try {
        daveva = davevaService();
    } catch (const std::logic_error&) {
        // Fails closed: if the service cannot be had while there are heads to check, the fence is
        // not satisfied.
        co_return false;
    }
    // The repositories as the store knows them now; the fence asks from its own executor.
    std::map<std::string, std::string> roots;
    // Keyed by the same project UUID form the lookup below is asked with. Should two projects give
    // the same key, emplace keeps the first.
    for (const Project& project : projects())
        roots.emplace(DavevaService::projectUUID(project.id.rawValue()), project.rootPath);
    // The lambda owns its map, so it can be called from another executor without touching the
    // store. An unknown UUID gives no root.
    DavevaLockFence fence = daveva->makeLockFence([roots = std::move(roots)](const std::string& uuid) {
        const auto found = roots.find(uuid);
        return found == roots.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    // The fence is a local of this coroutine, so it outlives the await that works on it.
    auto check = fence.satisfied(std::move(heads));
    co_return co_await std::move(check);
}

} // namespace morvane
