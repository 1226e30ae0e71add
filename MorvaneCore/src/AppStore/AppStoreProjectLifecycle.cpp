// Deleting chats, and a project's life after it was added: renaming, archiving (which pauses
// its chats) and bringing it back, and deleting it with its chats; with the small steps those
// share: pausing chats, forgetting a chat's shipping bookkeeping and recounting the parked
// dispatches.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneProtocol/Text.h"
#include "ProjectRootPaths.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_store_work::onBlocking;

namespace {

constexpr std::string_view movingMessage =
    "This session is being moved to another computer \u2014 try again once that finishes.";

} // namespace

struct AppStoreListsBodies {
    // The chat's controller shut down and its pipeline, projector and controller dropped.
    // A chat without a controller keeps whatever else it has.
    static asio::awaitable<void> dropController(AppStore& store, const SessionID& id) {
        auto found = store.controllers().find(id);
        if (found == store.controllers().end()) co_return;
        std::shared_ptr<SessionController> controller = found->second;
        try {
            co_await controller->shutdown();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not shut down the chat " + id.rawValue());
        }
        dropPipeline(store, id);
    }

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

    // The project's stored chats; none when they cannot be read.
    static asio::awaitable<std::vector<Session>> storedChats(AppStore& store, ProjectID project) {
        std::shared_ptr<SessionMetadataStore> database = store.database();
        if (!database) co_return std::vector<Session>{};
        try {
            auto load = [database, project] { return database->loadSessions(project); };
            std::vector<Session> chats = co_await onBlocking(store.blockingExecutor(), std::move(load));
            co_return chats;
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not read the chats of the project " + project.rawValue());
        }
        co_return std::vector<Session>{};
    }

    // Saves the project; the failure's description when it could not be saved.
    static asio::awaitable<std::optional<std::string>> save(AppStore& store, Project project) {
        std::shared_ptr<SessionMetadataStore> database = store.database();
        if (!database) co_return std::string("No metadata store");
        std::exception_ptr failure;
        try {
            auto write = [database, project] { database->saveProject(project); };
            co_await onBlocking(store.blockingExecutor(), std::move(write));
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
            store.reportSandboxCleanupFailures({*left});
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
            co_await store.reapSharedControlContainerIfUnused();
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

    // One chat of a project being deleted, from its stored record; the description of the
    // failure when its record stays, and with it everything the chat needs to come back.
    static asio::awaitable<std::optional<std::string>>
    deleteProjectChat(AppStore& store, Session chat, Project project, std::vector<std::string>& failures) {
        co_await dropController(store, chat.id);
        if (std::optional<std::string> failure = co_await deleteStored(store, chat.id)) co_return failure;
        store.forgetShipState(chat.id);
        if (std::optional<std::string> left = co_await teardownContainer(store, chat.id))
            failures.push_back(std::move(*left));
        if (chat.worktreePath && chat.branch && chat.baseSHA) {
            Worktree worktree{.sessionID = chat.id,
                              .path = *chat.worktreePath,
                              .branch = *chat.branch,
                              .baseSHA = *chat.baseSHA,
                              .createdAt = chat.createdAt};
            if (std::shared_ptr<WorktreeManaging> manager = store.worktrees()) {
                try {
                    auto discard = [manager, worktree, project] {
                        manager->discard(worktree, project, true);
                    };
                    co_await onBlocking(store.blockingExecutor(), std::move(discard));
                } catch (...) {
                    logDroppedError(LogCategory::store,
                                    "Could not remove the worktree of the chat " + chat.id.rawValue());
                }
            }
        }
        dropRows(store, chat.id);
        if (store.openSessionID() == chat.id) store.setOpenSessionID(std::nullopt);
        co_return std::nullopt;
    }

    // The to-do saved without its project and with a new time; kept linked when that fails.
    static asio::awaitable<void> unlinkTodo(AppStore& store, Todo todo) {
        todo.projectID = std::nullopt;
        todo.updatedAt = store.now()();
        co_await store.todoList().persistTodo(std::move(todo));
    }

    static std::string resolvedRoot(const std::string& path) {
        return app_store_paths::resolvedProjectRoot(path);
    }

    // The checkout goes with its project, unless it holds the whole Control folder or another
    // project's folder: their uncommitted work is not this project's to throw away.
    static void removeControlCheckout(const Project& project, const std::map<ProjectID, Project>& all) {
        if (!ProjectCloner::isControlled(project.rootPath)) return;
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(project.rootPath, error);
        if (error || !ProjectCloner::isControlled(resolved.string())) return;
        const std::string folder = resolvedRoot(resolved.string());
        const bool holdsOthers =
            folder == resolvedRoot(ProjectCloner::controlBase()) ||
            std::any_of(all.begin(), all.end(), [&](const auto& entry) {
                if (entry.first == project.id) return false;
                const std::string root = resolvedRoot(entry.second.rootPath);
                return root == folder || (root.size() > folder.size() && root.starts_with(folder) &&
                                          root[folder.size()] == '/');
            });
        if (holdsOthers) {
            logNotice(LogCategory::store, "Kept the checkout " + folder + ": it holds other projects");
            return;
        }
        fs::remove_all(resolved, error);
        if (error)
            logNotice(LogCategory::store,
                      "Could not remove the checkout " + resolved.string() + ": " + error.message());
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
    co_await openChat_->sendToPeer(std::move(command), std::move(host), std::move(title));
}

void AppStore::forgetShipState(const SessionID& id) {
    if (shipStatuses().contains(id)) modifyShipStatuses([&](auto& all) { all.erase(id); });
    if (shippedAt().contains(id)) modifyShippedAt([&](auto& all) { all.erase(id); });
    if (agentMergeShippedSessions().contains(id))
        modifyAgentMergeShippedSessions([&](auto& all) { all.erase(id); });
    if (editToolUseByPath().contains(id)) modifyEditToolUseByPath([&](auto& all) { all.erase(id); });
    if (materializedLockWork().contains(id)) modifyMaterializedLockWork([&](auto& all) { all.erase(id); });
}

asio::awaitable<void> AppStore::stopSessions(std::vector<Session> sessions) {
    auto self = shared_from_this();
    std::vector<std::string> failures;
    for (const Session& chat : sessions) {
        try {
            co_await lockManager()->releaseAll(chat.id, {});
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not release the locks of the chat " + chat.id.rawValue());
        }
        co_await AppStoreListsBodies::dropController(*this, chat.id);
        forgetShipState(chat.id);
        if (std::optional<std::string> left = co_await AppStoreListsBodies::teardownContainer(*this, chat.id))
            failures.push_back(std::move(*left));
    }
    reportSandboxCleanupFailures(std::move(failures));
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

// ---------------------------------------------------------------------------------------------
// Projects

asio::awaitable<void> AppStore::renameProject(ProjectID id, std::string name) {
    std::string trimmed = text::trimmed(name);
    if (trimmed.empty()) co_return;
    auto found = projectsByID().find(id);
    if (found == projectsByID().end()) co_return;
    auto self = shared_from_this();
    Project renamed = found->second;
    renamed.name = std::move(trimmed);
    std::optional<std::string> failure = co_await AppStoreListsBodies::save(*this, std::move(renamed));
    if (failure) {
        setLastError("Rename failed: " + *failure);
        co_return;
    }
    co_await loadProjects();
}

asio::awaitable<void> AppStore::setProjectArchived(ProjectID id, bool archived) {
    auto found = projectsByID().find(id);
    if (found == projectsByID().end()) co_return;
    auto self = shared_from_this();
    Project project = found->second;
    if (archived) {
        std::vector<Session> chats = co_await AppStoreListsBodies::storedChats(*this, id);
        co_await stopSessions(chats);
        for (const Session& chat : chats)
            if (openSessionID() == chat.id) setOpenSessionID(std::nullopt);
        if (openProjectID() == id) setOpenProjectID(std::nullopt);
        project.archivedAt = now()();
    } else {
        project.archivedAt = std::nullopt;
    }
    std::optional<std::string> failure = co_await AppStoreListsBodies::save(*this, std::move(project));
    if (failure) {
        setLastError(std::string(archived ? "Archive" : "Unarchive") + " project failed: " + *failure);
    } else {
        co_await loadProjects();
        broadcastSessionListChanged();
    }
    if (archived) co_await reapSharedControlContainerIfUnused();
}

asio::awaitable<void> AppStore::deleteProject(ProjectID id) {
    auto found = projectsByID().find(id);
    if (found == projectsByID().end()) co_return;
    auto self = shared_from_this();
    const Project project = found->second;

    const std::vector<Session> chats = co_await AppStoreListsBodies::storedChats(*this, id);
    std::vector<std::string> failures;
    std::optional<std::string> keptChat;
    for (const Session& chat : chats) {
        std::optional<std::string> kept =
            co_await AppStoreListsBodies::deleteProjectChat(*this, chat, project, failures);
        if (kept && !keptChat) keptChat = "Couldn't delete the chat \u201c" + chat.title + "\u201d: " + *kept;
    }
    reportSandboxCleanupFailures(std::move(failures));
    if (keptChat) {
        // A project deleted under a chat that stays would leave that chat without a project.
        setLastError("Delete project failed: " + *keptChat);
        broadcastSessionListChanged();
        co_return;
    }

    const std::vector<Todo> linked = todos();
    for (const Todo& todo : linked)
        if (todo.projectID == id) co_await AppStoreListsBodies::unlinkTodo(*this, todo);

    std::exception_ptr failure;
    std::shared_ptr<SessionMetadataStore> database = this->database();
    try {
        if (!database) throw std::runtime_error("No metadata store");
        auto remove = [database, id] { database->deleteProject(id); };
        co_await onBlocking(blockingExecutor(), std::move(remove));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setLastError("Delete project failed: " + describe(failure));
    } else {
        if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database)) {
            try {
                auto remove = [parked, id] { parked->removeMeshDispatches(id); };
                co_await onBlocking(blockingExecutor(), std::move(remove));
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not remove the parked dispatches of " + id.rawValue());
            }
        }
        co_await refreshQueuedDispatchCount();
        if (projectDescriptorCache().contains(id))
            modifyProjectDescriptorCache([&](auto& all) { all.erase(id); });
        AppStoreListsBodies::removeControlCheckout(project, projectsByID());
        co_await loadProjects();
    }
    if (!chats.empty()) broadcastSessionListChanged();
    co_await reapSharedControlContainerIfUnused();
}

} // namespace morvane
