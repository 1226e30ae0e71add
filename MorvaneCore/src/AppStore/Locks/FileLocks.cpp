// The locks' start-up: the arbiter and the lock manager's callbacks handed out, and the locks of
// the live chats rebuilt from their unmerged files before the reconciliation loop takes over.

#include "MorvaneCore/AppStore/Locks/FileLocks.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

FileLocks::FileLocks(AppStoreState& state, const RemoteAccess& remoteAccess, Hooks hooks)
    : state_(state), remoteAccess_(remoteAccess), table_(state.mainExecutor()), hooks_(std::move(hooks)),
      main_(state.mainExecutor()->asioExecutor()) {}

void FileLocks::forgetChat(const SessionID& id) {
    if (table_.editToolUseByPath().contains(id))
        table_.modifyEditToolUseByPath([&](auto& all) { all.erase(id); });
    if (table_.materializedLockWork().contains(id))
        table_.modifyMaterializedLockWork([&](auto& all) { all.erase(id); });
}

asio::awaitable<void> FileLocks::activateConflictArbitration() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // >>> arbiter: the approval servers' edits and reports reach the store from now on.
    if (std::shared_ptr<ConflictCoordinator> coordinator = state_.conflictCoordinator()) {
        std::weak_ptr<ConflictArbiter> arbiter = hooks_.arbiter();
        co_await coordinator->setArbiter(std::move(arbiter));
    }
    // <<< arbiter
    co_await state_.events().conflictArbitrationOn();
}

asio::awaitable<void> FileLocks::reconstructLocks() {
    // A copy: a chat deleted while an earlier one is asked stays in this walk, harmlessly.
    const auto walk = state_.controllers();
    std::vector<PersistedLock> locks;
    // Each project's authority, read once for all its chats.
    std::map<std::string, std::optional<std::string>> authorities;
    for (const auto& [id, controller] : walk) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        if (isTerminal(session.status) || session.archived) continue;
        const std::optional<Worktree> worktree = co_await controller->worktree();
        if (!worktree) continue;
        const auto known = state_.projectsByID().find(session.projectID);
        if (known == state_.projectsByID().end() || !isMorvaneControlled(known->second)) continue;
        const Project project = known->second;

        const std::string domain = session.rootRef     ? *session.rootRef
                                   : session.parentRef ? *session.parentRef
                                                       : project.defaultBranch.value;
        // That computer arbitrates the project's locks, and holds them. The project's identity in
        // the lock ledger is its identifier when that is a UUID, else the UUID every computer
        // derives.
        const std::string projectUUID = DavevaService::projectUUID(project.id.rawValue());
        auto decided = authorities.find(projectUUID);
        if (decided == authorities.end()) {
            std::optional<std::string> authority = co_await remoteLockAuthority(projectUUID);
            decided = authorities.emplace(projectUUID, std::move(authority)).first;
        }
        // Nor does a computer removed from the mesh hold anything of a project it gave up: no lock
        // it took back could be told apart from one the computers that removed it have since
        // granted to another chat.
        if (decided->second || givenUpAuthority(projectUUID)) continue;

        std::vector<std::string> files;
        std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
        std::optional<Project> ownProject = co_await controller->project();
        if (manager && ownProject) {
            const GitRef target = session.parentRef ? GitRef(*session.parentRef) : ownProject->defaultBranch;
            try {
                auto list = [manager, tree = *worktree, project = *ownProject, target] {
                    return manager->unmergedFiles(tree, project, target);
                };
                files = co_await callOn(state_.blockingExecutor(), std::move(list));
            } catch (...) {
                logDroppedError(LogCategory::locks, "Could not list the unmerged files of " + id.rawValue());
            }
        }
        for (const auto& file : files) {
            std::string path = ConflictDetector::normalize(file);
            if (path.empty()) continue;
            locks.push_back(PersistedLock{domain, std::move(path), id});
        }
    }
    if (locks.empty()) co_return;
    std::shared_ptr<DavevaLockManager> manager = state_.lockManager();
    co_await manager->restore(std::move(locks));
    startLockReconcileIfNeeded();
}

} // namespace morvane
