// The store's start-up work after the chats are loaded: the file locks and trunks of the last
// run, and the once-only maintenance that needs no user (interrupted transfers, orphaned
// workers, scratch folders, sandboxes, keywords, guest bases). None of it reports to the user: a
// step that fails skips its item and leaves a trace in the log.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/StartupSignposts.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_store_work::onBlocking;

namespace {

// The workers among `sessions` whose supervisor is not among them and that run here, in the
// given order.
std::vector<Session>
orphanedWorkers(const std::vector<Session>& sessions,
                const std::map<SessionID, std::shared_ptr<SessionController>>& controllers) {
    std::set<SessionID> present;
    for (const auto& session : sessions)
        present.insert(session.id);
    std::vector<Session> orphans;
    for (const auto& session : sessions) {
        if (!session.spawnedBySessionID || present.contains(*session.spawnedBySessionID)) continue;
        if (!controllers.contains(session.id)) continue;
        orphans.push_back(session);
    }
    return orphans;
}

// One manager's clean-up; a manager that is absent has nothing to clean, and one that fails
// leaves the other's clean-up running.
template <class Manager>
asio::awaitable<void> reconcileQuietly(std::shared_ptr<Manager> manager,
                                       std::vector<SessionID> activeSessions, std::string_view what) {
    if (!manager) co_return;
    try {
        co_await manager->reconcile(std::move(activeSessions));
    } catch (...) {
        logDroppedError(LogCategory::store, what);
    }
}

// Removes one entry directly inside the scratch folder. A symbolic link goes itself, never what
// it points to; a folder is emptied only once it is known to lie inside the scratch folder.
void removeScratchEntry(const fs::path& scratch, const fs::path& entry) {
    std::error_code ec;
    const auto status = fs::symlink_status(entry, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            logError(LogCategory::store,
                     "Could not examine the scratch entry " + entry.string() + ": " + ec.message());
        return;
    }
    if (fs::is_directory(status)) {
        if (!isStrictlyInside(scratch, entry)) {
            logError(LogCategory::store, "Left the scratch entry " + entry.string() +
                                             " alone: it lies outside " + scratch.string());
            return;
        }
        fs::remove_all(entry, ec);
    } else {
        fs::remove(entry, ec);
    }
    if (ec)
        logError(LogCategory::store,
                 "Could not remove the scratch entry " + entry.string() + ": " + ec.message());
}

} // namespace

// The bodies of the store's start-up tasks: static, taking the store weakly as a parameter, so
// that no coroutine lambda holds captures.
struct AppStoreStartupBodies {
    static asio::awaitable<void> lockReconciliation(std::weak_ptr<AppStore> weak, TaskHandle) {
        StartupSignposts::begin(StartupSignposts::Phase::lockReconcile);
        if (auto store = weak.lock()) {
            co_await store->fileLocks().reconstructLocks();
            co_await store->reconcileSkerrowTrunks();
        }
        StartupSignposts::end(StartupSignposts::Phase::lockReconcile);
    }

    static asio::awaitable<void> maintenance(std::weak_ptr<AppStore> weak, TaskHandle) {
        StartupSignposts::begin(StartupSignposts::Phase::deferredMaintenance);
        std::optional<TaskHandle> locks;
        if (auto store = weak.lock()) locks = store->startupLockReconciliation();
        // No turn of the last run's chats goes ahead of their locks, and neither does this. The
        // wait holds the store only weakly, so a store released meanwhile is not kept for it.
        if (locks) co_await locks->completion();
        if (auto store = weak.lock()) co_await maintenanceSteps(store);
        StartupSignposts::end(StartupSignposts::Phase::deferredMaintenance);
    }

    static asio::awaitable<void> maintenanceSteps(std::shared_ptr<AppStore> store) {
        co_await store->transfers().recoverInterruptedTransfers();

        // A store without its database cannot tell which chats are stored either.
        std::shared_ptr<SessionMetadataStore> database = store->database();
        bool readFailed = !database;
        std::vector<Session> stored;
        if (database) {
            try {
                auto read = [database] { return database->loadAllSessions(); };
                stored = co_await onBlocking(store->blockingExecutor(), std::move(read));
            } catch (...) {
                readFailed = true;
                logDroppedError(LogCategory::store,
                                "Could not read the stored chats for the start-up maintenance");
            }
        }

        std::set<SessionID> present = store->storedAfterWorkerSweep(stored);
        std::vector<Session> kept;
        for (const Session& session : stored)
            if (present.contains(session.id)) kept.push_back(session);
        co_await store->sweepOrphanedOrchestraWorkers(std::move(stored));

        // Without the stored chats every chat that has no controller would look gone, and the
        // clean-ups would take its scratch repository and its sandbox with it.
        if (!readFailed) {
            store->sweepOrphanedScratchDirs(present);
            co_await store->reconcileSessionEnvironments(std::move(present));
            co_await reportOrphanedWorktrees(store, std::move(kept));
        }
        store->backfillSessionKeywords();

        std::weak_ptr<AppStore> weak = store;
        store->startMainTask([weak](TaskHandle handle) { return reprovisionBases(weak, std::move(handle)); });
    }

    // Compares each project's linked worktrees with its stored chats and logs the differences.
    // Nothing is removed: a folder git lists without a chat may hold the user's own work, and a
    // chat whose folder went is brought back or given up by the user, not here.
    static asio::awaitable<void> reportOrphanedWorktrees(std::shared_ptr<AppStore> store,
                                                         std::vector<Session> stored) {
        std::shared_ptr<WorktreeManaging> manager = store->worktrees();
        if (!manager) co_return;
        for (const Project& project : store->projects()) {
            std::vector<Worktree> expected;
            for (const Session& session : stored) {
                if (session.projectID != project.id || !session.worktreePath) continue;
                std::error_code error;
                const bool present =
                    fs::symlink_status(*session.worktreePath, error).type() != fs::file_type::not_found;
                // An archived chat's folder is reclaimed on purpose; its branch keeps the work.
                if (session.archived && !present) continue;
                expected.push_back(Worktree{session.id, *session.worktreePath, session.branch.value_or(""),
                                            session.baseSHA.value_or(""), session.createdAt});
            }
            // The project's trunk is a linked worktree of its own, no chat's.
            if (project.skerrow) {
                std::error_code error;
                const std::string trunk = project.resolvedTrunkPath();
                if (fs::exists(trunk, error))
                    expected.push_back(
                        Worktree{SessionID(""), trunk, project.skerrow->trunkBranch, "", Date()});
            }
            std::vector<Orphan> orphans;
            try {
                auto compare = [manager, project, expected = std::move(expected)] {
                    return manager->reconcile(project, expected);
                };
                orphans = co_await onBlocking(store->blockingExecutor(), std::move(compare));
            } catch (...) {
                logDroppedError(LogCategory::git,
                                "Could not compare the worktrees of " + project.id.rawValue());
                continue;
            }
            std::set<std::string> missing;
            std::vector<std::string> described;
            for (const Orphan& orphan : orphans) {
                const std::string path = orphan.path.value_or("");
                if (orphan.kind == Orphan::Kind::inGitNotDB) {
                    logNotice(LogCategory::git, "Worktree " + path + " of project " + project.id.rawValue() +
                                                    " belongs to no stored chat");
                } else if (missing.insert(path).second) {
                    described.push_back(path + " (branch " + orphan.branch.value_or("") + ")");
                }
            }
            reportMissingWorktrees(*store, project.id, std::move(missing), described);
        }
    }

    // One line per project, when what it misses changed since it was last said: a start-up with
    // thousands of chats whose folders went would otherwise bury the log in a line per chat.
    static void reportMissingWorktrees(AppStore& store, const ProjectID& project,
                                       std::set<std::string> missing,
                                       const std::vector<std::string>& described) {
        auto& reported = store.reportedMissingWorktrees_;
        const auto known = reported.find(project);
        if (known == reported.end() ? missing.empty() : known->second == missing) return;
        if (missing.empty()) {
            reported.erase(project);
            logNotice(LogCategory::git, "No stored worktree of project " + project.rawValue() +
                                            " is missing from git any more");
            return;
        }
        constexpr std::size_t named = 5;
        std::string list;
        for (std::size_t i = 0; i < described.size() && i < named; ++i)
            list += (i ? ", " : "") + described[i];
        if (described.size() > named) list += " and " + std::to_string(described.size() - named) + " more";
        const std::size_t count = missing.size();
        logNotice(LogCategory::git, std::to_string(count) +
                                        (count == 1 ? " stored worktree" : " stored worktrees") +
                                        " of project " + project.rawValue() + (count == 1 ? " is" : " are") +
                                        " missing from git: " + list);
        reported[project] = std::move(missing);
    }

    static asio::awaitable<void> reprovisionBases(std::weak_ptr<AppStore> weak, TaskHandle) {
        if (auto store = weak.lock()) co_await store->guests().reprovisionStaleMacVMBasesIfNeeded();
    }
};

using StartupBodies = AppStoreStartupBodies;

// ---------------------------------------------------------------------------------------------
// Locks and trunks

void AppStore::beginStartupLockReconciliation() {
    if (startupLockReconciliation()) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    setStartupLockReconciliation(startMainTask(
        [weak](TaskHandle handle) { return StartupBodies::lockReconciliation(weak, std::move(handle)); }));
}

asio::awaitable<void> AppStore::reconcileSkerrowTrunks() {
    const auto all = projects();
    for (const auto& project : all) {
        if (!project.skerrowActive(isMorvaneControlled(project))) continue;
        std::shared_ptr<SkerrowTrunk> trunk = skerrowTrunk();
        co_await trunk->recover(project.rootPath, project.resolvedTrunkPath(), project.skerrow->trunkBranch,
                                project.defaultBranch.value);
        co_await shipping().refreshSkerrowPending(project.id);
    }
}

// ---------------------------------------------------------------------------------------------
// Sandboxes, orphaned workers, keywords

std::set<SessionID> AppStore::storedAfterWorkerSweep(const std::vector<Session>& stored) const {
    std::set<SessionID> deleted;
    for (const auto& orphan : orphanedWorkers(stored, controllers()))
        deleted.insert(orphan.id);
    std::set<SessionID> present;
    for (const auto& session : stored)
        if (!deleted.contains(session.id)) present.insert(session.id);
    return present;
}

asio::awaitable<void> AppStore::reconcileSessionEnvironments() {
    co_await reconcileSessionEnvironments(std::set<SessionID>{});
}

asio::awaitable<void> AppStore::reconcileSessionEnvironments(std::set<SessionID> storedSessions) {
    using namespace asio::experimental::awaitable_operators;
    for (const auto& [id, controller] : controllers())
        storedSessions.insert(id);
    std::vector<SessionID> active(storedSessions.begin(), storedSessions.end());
    auto containers =
        reconcileQuietly(containerManager(), active, "Could not clean up the chats' containers");
    auto guests = reconcileQuietly(macVMManager(), std::move(active), "Could not clean up the chats' guests");
    co_await (std::move(containers) && std::move(guests));
    guests_->startImageUpdateChecksIfNeeded();
}

asio::awaitable<void> AppStore::sweepOrphanedOrchestraWorkers(std::vector<Session> sessions) {
    const auto orphans = orphanedWorkers(sessions, controllers());
    for (const auto& orphan : orphans)
        co_await chats_->deleteSession(orphan.id);
}

void AppStore::backfillSessionKeywords() {
    const auto rows = summaries();
    for (const auto& row : rows) {
        if (row.keywords || row.movedTo || chats_->keywordedSessions().contains(row.id)) continue;
        chats_->scheduleSessionKeywords(row.id);
    }
}

// ---------------------------------------------------------------------------------------------
// Deferred maintenance

void AppStore::runDeferredStartupMaintenanceOnce() {
    if (startupMaintenance()) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    setStartupMaintenance(startMainTask(
        [weak](TaskHandle handle) { return StartupBodies::maintenance(weak, std::move(handle)); }));
}

void AppStore::sweepOrphanedScratchDirs() {
    sweepOrphanedScratchDirs(std::set<SessionID>{});
}

void AppStore::sweepOrphanedScratchDirs(const std::set<SessionID>& storedSessions) {
    const fs::path scratch = scratchDirectory(transcriptsDir());
    std::error_code ec;
    // The folder is ours; one that is a link leads somewhere that is not, and is left alone.
    if (fs::is_symlink(fs::symlink_status(scratch, ec))) {
        logError(LogCategory::store,
                 "Left the scratch folder " + scratch.string() + " alone: it is a symbolic link");
        return;
    }
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) return;

    // A chat's folder is named by the path component of its identifier (the same text for the
    // UUIDs chats have).
    std::set<std::string> keep;
    for (const auto& [id, controller] : controllers())
        keep.insert(safePathComponent(id.rawValue()));
    for (const auto& id : storedSessions)
        keep.insert(safePathComponent(id.rawValue()));
    for (const auto& entry : entries)
        if (!keep.contains(entry.filename().string())) removeScratchEntry(scratch, entry);
}

} // namespace morvane
