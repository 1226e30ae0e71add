// Deleting chats, with the small steps that go with it: forgetting a chat's shipping bookkeeping
// and recounting the parked dispatches.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

constexpr std::string_view movingMessage =
    "This session is being moved to another computer \u2014 try again once that finishes.";

} // namespace

struct AppStoreListsBodies {
    static void dropPipeline(AppStore& store, const SessionID& id) {
        if (auto observer = store.observers().find(id); observer != store.observers().end()) {
            observer->second.cancel();
            store.modifyObservers([&](auto& all) { all.erase(id); });
        }
        if (store.projectors().contains(id)) store.modifyProjectors([&](auto& all) { all.erase(id); });
        if (store.controllers().contains(id)) store.modifyControllers([&](auto& all) { all.erase(id); });
    }

    // The name of the container the manager could not remove, if any.
    static asio::awaitable<std::optional<std::string>> teardownContainer(AppStore& store, SessionID id) {
        std::shared_ptr<ContainerManager> containers = store.containerManager();
        if (!containers) co_return std::nullopt;
        try {
            std::optional<std::string> left = co_await containers->teardown(id, false);
            co_return left;
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not remove the container of the chat " + id.rawValue());
        }
        co_return std::nullopt;
    }

    // The chat's rows gone from the sidebar and its alarm cleared.
    static void dropRows(AppStore& store, const SessionID& id) {
        store.modifySummaries([&](auto& rows) {
            std::erase_if(rows, [&](const SessionSummary& row) { return row.id == id; });
        });
        store.updateAlarm(std::nullopt, id);
    }

    // The description of the failure when the stored record could not be deleted.
    static asio::awaitable<std::optional<std::string>> deleteStored(AppStore& store, SessionID id) {
        std::shared_ptr<SessionMetadataStore> database = store.database();
        if (!database) co_return std::nullopt;
        std::exception_ptr failure;
        try {
            auto remove = [database, id] { database->deleteSession(id); };
            co_await onBlocking(store.blockingExecutor(), std::move(remove));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return describe(failure);
        co_return std::nullopt;
    }

    // A local chat's deletion after it was marked as under way; false when a move holds it.
    static asio::awaitable<bool> deleteMarked(AppStore& store, SessionID id) {
        if (std::shared_ptr<SessionMetadataStore> database = store.database()) {
            std::optional<SessionTransferLock> lock;
            try {
                auto read = [database, id] { return database->activeTransfer(id); };
                lock = co_await onBlocking(store.blockingExecutor(), std::move(read));
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not read the move lock of the chat " + id.rawValue());
            }
            if (lock) {
                store.setLastError(std::string(movingMessage));
                co_return false;
            }
        }

        // Workers and subagents go first, each with its own children before it.
        std::vector<SessionID> spawned;
        for (const SessionSummary& row : store.summaries())
            if (row.spawnedBySessionID == id) spawned.push_back(row.id);
        for (SessionID& child : spawned)
            co_await store.deleteSession(std::move(child));

        try {
            co_await store.cascadeChildren(id);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not re-base the chats branched from " + id.rawValue());
        }

        if (auto found = store.controllers().find(id); found != store.controllers().end()) {
            std::shared_ptr<SessionController> controller = found->second;
            try {
                co_await controller->shutdown();
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not shut down the deleted chat " + id.rawValue());
            }
        }
        // The record goes before anything else of the chat: a record that stays brings the chat
        // back at the next launch, which needs its worktree and sandbox then.
        if (std::optional<std::string> failure = co_await deleteStored(store, id)) {
            dropPipeline(store, id);
            store.setLastError("Delete failed: " + *failure);
            co_return true;
        }
        if (auto found = store.controllers().find(id); found != store.controllers().end())
            co_await discardWorktree(store, found->second);

        if (std::optional<std::string> left = co_await teardownContainer(store, id))
            store.projectRegistry().reportSandboxCleanupFailures({*left});
        if (std::shared_ptr<MacVMManager> guests = store.macVMManager()) {
            std::optional<std::string> left;
            try {
                left = co_await guests->teardown(id, false);
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not remove the guest of the chat " + id.rawValue());
            }
            if (left) {
                store.setLastError("Couldn't remove the virtual machine for this chat (" + *left + "). " +
                                   "It'll be reclaimed the next time Morvane launches.");
            }
        }

        dropPipeline(store, id);
        store.tolmEvents()->forget(id);
        store.forgetShipState(id);
        dropRows(store, id);
        if (store.openSessionID() == id) store.setOpenSessionID(std::nullopt);
        store.broadcastSessionListChanged();
        try {
            co_await store.projectRegistry().reapSharedControlContainerIfUnused();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not reap the shared control container");
        }
        co_return true;
    }

    // The worktree and branch of a chat with both; a failure goes to the banner.
    static asio::awaitable<void> discardWorktree(AppStore& store,
                                                 std::shared_ptr<SessionController> controller) {
        std::exception_ptr failure;
        try {
            std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
            std::optional<Worktree> worktree = co_await controller->worktree();
            std::optional<Project> project = co_await controller->project();
            if (!manager || !worktree || !project) co_return;
            auto discard = [manager, worktree = *worktree, project = *project] {
                manager->discard(worktree, project, true);
            };
            co_await onBlocking(store.blockingExecutor(), std::move(discard));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) store.setLastError("Delete failed: " + describe(failure));
    }
};

// ---------------------------------------------------------------------------------------------
// Chats

asio::awaitable<void> AppStore::deleteSession(SessionID id) {
    if (transferringSessions().contains(id)) {
        setLastError(std::string(movingMessage));
        co_return;
    }
    auto self = shared_from_this();
    modifyDeletingSessions([&](auto& ids) { ids.insert(id); });
    co_await AppStoreListsBodies::deleteMarked(*this, id);
    modifyDeletingSessions([&](auto& ids) { ids.erase(id); });
}

asio::awaitable<void> AppStore::deleteSession(SessionSummary row) {
    auto self = shared_from_this();
    if (!row.hostID) {
        co_await deleteSession(row.id);
        co_return;
    }
    if (openSessionID() == row.id && openHostID() == row.hostID) setOpenSessionID(std::nullopt);
    ClientMsg command = ClientMsg::deleteSession(row.id);
    std::string host = *row.hostID;
    std::string title = row.title;
    co_await sendToPeer(std::move(command), std::move(host), std::move(title));
}

void AppStore::forgetShipState(const SessionID& id) {
    if (shipStatuses().contains(id)) modifyShipStatuses([&](auto& all) { all.erase(id); });
    if (shippedAt().contains(id)) modifyShippedAt([&](auto& all) { all.erase(id); });
    if (agentMergeShippedSessions().contains(id))
        modifyAgentMergeShippedSessions([&](auto& all) { all.erase(id); });
    if (editToolUseByPath().contains(id)) modifyEditToolUseByPath([&](auto& all) { all.erase(id); });
    if (materializedLockWork().contains(id)) modifyMaterializedLockWork([&](auto& all) { all.erase(id); });
}

asio::awaitable<void> AppStore::refreshQueuedDispatchCount() {
    auto self = shared_from_this();
    std::int64_t count = 0;
    if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database())) {
        try {
            auto read = [parked] { return parked->queuedMeshDispatches().size(); };
            count = static_cast<std::int64_t>(co_await onBlocking(blockingExecutor(), std::move(read)));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not count the parked mesh dispatches");
        }
    }
    if (count != queuedMeshDispatchCount()) setQueuedMeshDispatchCount(count);
}

} // namespace morvane
