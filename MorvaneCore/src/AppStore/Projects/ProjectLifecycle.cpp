// A project's life after it was added: renaming, archiving (which pauses its chats) and bringing
// it back, and deleting it with its chats.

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

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/ChatTeardown.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/Text.h"
#include "ProjectRootPaths.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The steps behind rename, archive and delete. They are static and take the registry by reference,
// so the calling method must keep the store alive until the step has been awaited, as each one
// does with its `self`. Database and worktree work is sent to the blocking executor with its
// arguments copied into the lambda, and the registry's state is touched only outside those
// lambdas.
struct ProjectLifecycleBodies {
    // The chat's rows gone from the sidebar and its alarm cleared.
    static void dropRows(ProjectRegistry& self, const SessionID& id) {
        self.state_.modifySummaries([&](auto& rows) {
            std::erase_if(rows, [&](const SessionSummary& row) { return row.id == id; });
        });
        self.chats_.updateAlarm(std::nullopt, id);
    }

    // The project's stored chats; none when they cannot be read.
    static asio::awaitable<std::vector<Session>> storedChats(ProjectRegistry& self, ProjectID project) {
        std::shared_ptr<SessionMetadataStore> database = self.state_.database();
        if (!database) co_return std::vector<Session>{};
        try {
            // The lambda owns a reference to the store, so the store cannot be destroyed while a
            // read is still running on the blocking executor.
            auto load = [database, project] { return database->loadSessions(project); };
            std::vector<Session> chats = co_await callOn(self.state_.blockingExecutor(), std::move(load));
            co_return chats;
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not read the chats of the project " + project.rawValue());
        }
        co_return std::vector<Session>{};
    }

    // Saves the project; the failure's description when it could not be saved.
    static asio::awaitable<std::optional<std::string>> save(ProjectRegistry& self, Project project) {
        std::shared_ptr<SessionMetadataStore> database = self.state_.database();
        // A missing store is reported as text like a failed write, so a caller handles both in one
        // branch. Renaming without a store gives "Rename failed: No metadata store".
        if (!database) co_return std::string("No metadata store");
        std::exception_ptr failure;
        try {
            auto write = [database, project] { database->saveProject(project); };
            co_await callOn(self.state_.blockingExecutor(), std::move(write));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return describe(failure);
        co_return std::nullopt;
    }

    // One chat of a project being deleted, from its stored record; the description of the
    // failure when its record stays, and with it everything the chat needs to come back.
    static asio::awaitable<std::optional<std::string>> deleteProjectChat(ProjectRegistry& self, Session chat,
                                                                         Project project,
                                                                         std::vector<std::string>& failures) {
        // The order matters. The controller goes first, then the stored record, and a record that
        // stays ends the step here, before the ship state, the locks, the container or the
        // worktree is touched. What follows runs only once the chat can no longer come back, so
        // those steps may fail without keeping the chat.
        co_await chat_teardown::dropController(self.state_, chat.id);
        if (std::optional<std::string> failure =
                co_await chat_teardown::deleteStoredRecord(self.state_, chat.id))
            co_return failure;
        forgetShipState(self.state_, chat.id);
        self.fileLocks_.forgetChat(chat.id);
        // A container left behind does not stop the deletion. Its description joins the caller's
        // list, which deleteProject reports once after the last chat.
        if (std::optional<std::string> left = co_await chat_teardown::teardownContainer(self.state_, chat.id))
            failures.push_back(std::move(*left));
        // Discarding needs the path, the branch and the base commit together. A chat that lacks
        // one of them has no worktree that could be described to the manager, so the step is
        // skipped.
        if (chat.worktreePath && chat.branch && chat.baseSHA) {
            Worktree worktree{.sessionID = chat.id,
                              .path = *chat.worktreePath,
                              .branch = *chat.branch,
                              .baseSHA = *chat.baseSHA,
                              .createdAt = chat.createdAt};
            if (std::shared_ptr<WorktreeManaging> manager = self.state_.worktrees()) {
                try {
                    auto discard = [manager, worktree, project] {
                        manager->discard(worktree, project, true);
                    };
                    co_await callOn(self.state_.blockingExecutor(), std::move(discard));
                } catch (...) {
                    // The chat's record is already gone, so a worktree that cannot be removed is
                    // only logged and the row still leaves the sidebar.
                    logDroppedError(LogCategory::store,
                                    "Could not remove the worktree of the chat " + chat.id.rawValue());
                }
            }
        }
        dropRows(self, chat.id);
        if (self.state_.openSessionID() == chat.id) self.state_.setOpenSessionID(std::nullopt);
        co_return std::nullopt;
    }

    // The to-do saved without its project and with a new time; kept linked when that fails.
    static asio::awaitable<void> unlinkTodo(ProjectRegistry& self, Todo todo) {
        todo.projectID = std::nullopt;
        todo.updatedAt = self.state_.now()();
        co_await self.todoList_.persistTodo(std::move(todo));
    }

    static std::string resolvedRoot(const std::string& path) {
        return app_store_paths::resolvedProjectRoot(path);
    }

    // The checkout goes with its project, unless it holds the whole Control folder or another
    // project's folder: their uncommitted work is not this project's to throw away.
    static void removeControlCheckout(const Project& project, const std::map<ProjectID, Project>& all) {
        if (!ProjectCloner::isControlled(project.rootPath)) return;
        std::error_code error;
        // The path is checked again with its links resolved. A root that lies under the Control
        // folder by name but leads elsewhere through a symbolic link is left alone, and so is one
        // that cannot be resolved.
        const fs::path resolved = fs::weakly_canonical(project.rootPath, error);
        if (error || !ProjectCloner::isControlled(resolved.string())) return;
        const std::string folder = resolvedRoot(resolved.string());
        const bool holdsOthers =
            folder == resolvedRoot(ProjectCloner::controlBase()) ||
            std::any_of(all.begin(), all.end(), [&](const auto& entry) {
                // The map may still list the project being deleted, because the projects are
                // reloaded only after this step. Without the skip the project would count as its
                // own neighbour and its checkout would always be kept.
                if (entry.first == project.id) return false;
                const std::string root = resolvedRoot(entry.second.rootPath);
                // The separator check tells a nested folder from one that merely shares a prefix.
                // With the folder "/c/app", the root "/c/app/sub" has '/' at index 6 and counts as
                // held, while "/c/app2" has '2' there and does not.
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

// Stops the running side of each chat: locks, controller, ship state and container. Stored
// records, worktrees and sidebar rows are left as they are, which is what lets an archived or
// moved project get its chats back. The list is taken by value, so the coroutine owns it across
// its waits and runMove can go on using its own copy.
asio::awaitable<void> ProjectRegistry::stopSessions(std::vector<Session> sessions) {
    auto self = state_.sharedState();
    std::vector<std::string> failures;
    for (const Session& chat : sessions) {
        try {
            // A failed release is logged and the chat is stopped all the same, so one chat's lock
            // trouble cannot leave it, or the chats after it, running.
            co_await state_.lockManager()->releaseAll(chat.id, {});
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not release the locks of the chat " + chat.id.rawValue());
        }
        co_await chat_teardown::dropController(state_, chat.id);
        forgetShipState(state_, chat.id);
        fileLocks_.forgetChat(chat.id);
        if (std::optional<std::string> left = co_await chat_teardown::teardownContainer(state_, chat.id))
            failures.push_back(std::move(*left));
    }
    reportSandboxCleanupFailures(std::move(failures));
}

asio::awaitable<void> ProjectRegistry::renameProject(ProjectID id, std::string name) {
    // A name of nothing but whitespace is ignored without an error, and the project keeps the name
    // it has.
    std::string trimmed = text::trimmed(name);
    if (trimmed.empty()) co_return;
    auto found = state_.projectsByID().find(id);
    if (found == state_.projectsByID().end()) co_return;
    auto self = state_.sharedState();
    // The change is made to a copy, and the registry shows it only through the reload that follows
    // a successful save. After a failed save the old name therefore still stands in memory as well
    // as in the store.
    Project renamed = found->second;
    renamed.name = std::move(trimmed);
    std::optional<std::string> failure = co_await ProjectLifecycleBodies::save(*this, std::move(renamed));
    if (failure) {
        state_.setLastError("Rename failed: " + *failure);
        co_return;
    }
    co_await hooks_.reloadProjects();
}

asio::awaitable<void> ProjectRegistry::setProjectArchived(ProjectID id, bool archived) {
    auto found = state_.projectsByID().find(id);
    if (found == state_.projectsByID().end()) co_return;
    auto self = state_.sharedState();
    // The project is copied before the first wait, since the map may change while this coroutine
    // is suspended and `found` would then no longer be usable.
    Project project = found->second;
    if (archived) {
        // Only archiving stops chats. Bringing a project back just clears its archive time, and
        // nothing here starts a chat.
        std::vector<Session> chats = co_await ProjectLifecycleBodies::storedChats(*this, id);
        co_await stopSessions(chats);
        for (const Session& chat : chats)
            if (state_.openSessionID() == chat.id) state_.setOpenSessionID(std::nullopt);
        if (state_.openProjectID() == id) state_.setOpenProjectID(std::nullopt);
        project.archivedAt = state_.now()();
    } else {
        project.archivedAt = std::nullopt;
    }
    std::optional<std::string> failure = co_await ProjectLifecycleBodies::save(*this, std::move(project));
    if (failure) {
        state_.setLastError(std::string(archived ? "Archive" : "Unarchive") + " project failed: " + *failure);
    } else {
        co_await hooks_.reloadProjects();
        chats_.broadcastSessionListChanged();
    }
    // This depends on the request and not on the save, because the chats were stopped above in
    // either case and the shared container may have lost its last user.
    if (archived) co_await reapSharedControlContainerIfUnused();
}

asio::awaitable<void> ProjectRegistry::deleteProject(ProjectID id) {
    auto found = state_.projectsByID().find(id);
    if (found == state_.projectsByID().end()) co_return;
    auto self = state_.sharedState();
    const Project project = found->second;

    const std::vector<Session> chats = co_await ProjectLifecycleBodies::storedChats(*this, id);
    std::vector<std::string> failures;
    std::optional<std::string> keptChat;
    for (const Session& chat : chats) {
        std::optional<std::string> kept =
            co_await ProjectLifecycleBodies::deleteProjectChat(*this, chat, project, failures);
        // The loop goes on past a chat that could not be deleted, so the others are still removed.
        // Only the first such failure is kept for the message.
        if (kept && !keptChat) keptChat = "Couldn't delete the chat \u201c" + chat.title + "\u201d: " + *kept;
    }
    reportSandboxCleanupFailures(std::move(failures));
    if (keptChat) {
        // A project deleted under a chat that stays would leave that chat without a project.
        state_.setLastError("Delete project failed: " + *keptChat);
        chats_.broadcastSessionListChanged();
        co_return;
    }

    // The loop works on a copy of the list, because saving a to-do suspends and the list itself
    // may change in the meantime.
    const std::vector<Todo> linked = todoList_.todos();
    for (const Todo& todo : linked)
        if (todo.projectID == id) co_await ProjectLifecycleBodies::unlinkTodo(*this, todo);

    std::exception_ptr failure;
    std::shared_ptr<SessionMetadataStore> database = state_.database();
    try {
        // A missing store is thrown so that it takes the same path as a failed delete: the error
        // is shown, and the parked dispatches and the checkout stay.
        if (!database) throw std::runtime_error("No metadata store");
        auto remove = [database, id] { database->deleteProject(id); };
        co_await callOn(state_.blockingExecutor(), std::move(remove));
    } catch (...) {
        // The exception is carried out of the handler because C++ allows no co_await inside one,
        // and the steps that depend on the outcome have to wait.
        failure = std::current_exception();
    }
    if (failure) {
        state_.setLastError("Delete project failed: " + describe(failure));
    } else {
        // Not every store keeps parked dispatches. The cast yields null for one that does not, and
        // the cleanup is skipped. It runs only after the project's row is gone, so a failure here
        // is logged and does not turn the deletion into an error.
        if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database)) {
            try {
                auto remove = [parked, id] { parked->removeMeshDispatches(id); };
                co_await callOn(state_.blockingExecutor(), std::move(remove));
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not remove the parked dispatches of " + id.rawValue());
            }
        }
        co_await refreshQueuedDispatchCount(state_);
        if (state_.projectDescriptorCache().contains(id))
            state_.modifyProjectDescriptorCache([&](auto& all) { all.erase(id); });
        // The files go only after the store has dropped the project. A delete that fails in the
        // store leaves the checkout on disk for the project that remains.
        ProjectLifecycleBodies::removeControlCheckout(project, state_.projectsByID());
        co_await hooks_.reloadProjects();
    }
    if (!chats.empty()) chats_.broadcastSessionListChanged();
    co_await reapSharedControlContainerIfUnused();
}

} // namespace morvane
