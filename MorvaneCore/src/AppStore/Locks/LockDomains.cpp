// Which chats take file locks and where: their lock domain, the project each lock change belongs
// to, the live chat that stands for a branch, and the granted paths that already carry a chat's
// own unmerged work.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The uuid is derived from the project's id rather than stored with it. Comparisons with uuids
// from records or other computers therefore have to go through DavevaService::projectUUID, as they
// do throughout these files.
DavevaService::ProjectInput projectInputOf(const Project& project) {
    return DavevaService::ProjectInput{DavevaService::projectUUID(project.id.rawValue()), project.rootPath,
                                       project.defaultBranch.value};
}

// The first ref that is set wins: rootRef, then parentRef, then the project's default branch. With
// no rootRef, parentRef "feature" and default "main", the result is "feature". Chats that arrive
// at the same ref get the same domain ref, and lockLedgerProject relies on this to match a record
// to a chat.
std::string domainRef(const Session& session, const Project& project) {
    if (session.rootRef) return *session.rootRef;
    if (session.parentRef) return *session.parentRef;
    return project.defaultBranch.value;
}

bool ended(SessionStatus status) {
    return status == SessionStatus::finished || status == SessionStatus::interrupted ||
           status == SessionStatus::error;
}

} // namespace

// nullopt means the chat has no lock domain, either because its project is unknown or because
// isMorvaneControlled rejects it. Callers have to treat that as a normal answer, not as an error.
std::optional<LockDomain> FileLocks::lockDomain(const Session& session) const {
    const auto found = state_.projectsByID().find(session.projectID);
    if (found == state_.projectsByID().end()) return std::nullopt;
    if (!isMorvaneControlled(found->second)) return std::nullopt;
    return LockDomain{domainRef(session, found->second)};
}

// Derives the uuid of each controlled project until one matches. A project that isn't controlled
// is skipped before the comparison, so its uuid gives nullopt just as an unknown one does.
std::optional<DavevaService::ProjectInput> FileLocks::projectInput(const std::string& davevaUUID) const {
    for (const auto& project : state_.projects()) {
        if (!isMorvaneControlled(project)) continue;
        DavevaService::ProjectInput input = projectInputOf(project);
        if (input.uuid == davevaUUID) return input;
    }
    return std::nullopt;
}

// Tries the most certain source first. A chat with a controller settles the answer through its own
// project, even when that answer is nullopt, and a remote chat settles it through the uuid noted
// for it. Only a record without a session, or with one known in neither place, is matched by
// domain ref, where the first chat in map order with that ref decides.
asio::awaitable<std::optional<DavevaService::ProjectInput>>
FileLocks::lockLedgerProject(DavevaLockLedgerRecord record) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (record.session) {
        const auto controller = state_.controllers().find(*record.session);
        if (controller != state_.controllers().end()) {
            std::shared_ptr<SessionController> held = controller->second;
            const SessionController::Snapshot snapshot = co_await held->snapshot();
            const auto project = state_.projectsByID().find(snapshot.session.projectID);
            if (project == state_.projectsByID().end() || !isMorvaneControlled(project->second))
                co_return std::nullopt;
            co_return projectInputOf(project->second);
        }
        const auto remote = state_.remoteLockSessions().find(*record.session);
        if (remote != state_.remoteLockSessions().end()) co_return projectInput(remote->second.projectUUID);
    }
    // A copy: a chat removed while an earlier one is asked stays in this walk.
    const auto walk = state_.controllers();
    for (const auto& [id, controller] : walk) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        // Looked up afresh after each snapshot, because the project table can change while this
        // coroutine is suspended. An iterator kept from an earlier round could be stale.
        const auto project = state_.projectsByID().find(snapshot.session.projectID);
        if (project == state_.projectsByID().end() || !isMorvaneControlled(project->second)) continue;
        if (domainRef(snapshot.session, project->second) == record.domain.ref)
            co_return projectInputOf(project->second);
    }
    co_return std::nullopt;
}

// Gives a device only for a chat listed as remote. nullopt covers both a record without a session
// and a chat that isn't in the remote table.
std::optional<std::string> FileLocks::lockLedgerSessionDevice(const std::optional<SessionID>& session) const {
    if (!session) return std::nullopt;
    const auto remote = state_.remoteLockSessions().find(*session);
    if (remote == state_.remoteLockSessions().end()) return std::nullopt;
    return remote->second.deviceID;
}

asio::awaitable<std::optional<DavevaService::SessionInput>>
FileLocks::liveWorktreeSessionInput(std::string branch, DavevaService::ProjectInput project,
                                    SessionID excluding) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const auto walk = state_.controllers();
    for (const auto& [id, controller] : walk) {
        // Tested before the snapshot, so excluded and moving chats cost no await. The set of
        // transferring chats is read anew for each chat, since it can change during the awaits of
        // this walk.
        if (id == excluding || state_.transferringSessions().contains(id)) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        if (session.branch != branch) continue;
        if (ended(session.status) || session.archived) continue;
        if (!session.worktreePath || session.worktreePath->empty()) continue;
        const auto known = state_.projectsByID().find(session.projectID);
        if (known == state_.projectsByID().end()) continue;
        // A branch name alone doesn't identify a chat's project, as two repositories can both have
        // a branch "feature". The derived uuid settles which one is meant.
        if (DavevaService::projectUUID(known->second.id.rawValue()) != project.uuid) continue;
        co_return DavevaService::SessionInput{
            id.rawValue(), *session.worktreePath, branch,       session.baseSHA,
            project,       std::nullopt,          std::nullopt, std::nullopt};
    }
    co_return std::nullopt;
}

// Records which of the candidate paths already carry unmerged work. With candidates {a, b} and
// unmerged files {b, c}, only b is recorded: a has no work yet, and c wasn't asked about. If the
// manager, worktree or project is missing, the unmerged set stays empty and nothing is recorded.
asio::awaitable<void> FileLocks::seedMaterializedLockWork(SessionID id,
                                                          std::shared_ptr<SessionController> controller,
                                                          std::vector<std::string> candidates) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!controller->hasWorktree()) co_return;
    std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
    const std::optional<Worktree> worktree = co_await controller->worktree();
    const std::optional<Project> project = co_await controller->project();
    std::set<std::string> unmerged;
    if (manager && worktree && project) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        // The comparison is against the direct parent, or the default branch without one. rootRef
        // plays no part here, unlike in domainRef, because the question is what the parent still
        // lacks and not which domain the lock belongs to.
        const GitRef target =
            snapshot.session.parentRef ? GitRef(*snapshot.session.parentRef) : project->defaultBranch;
        std::vector<std::string> files;
        try {
            // Everything is captured by value because the listing runs on the blocking executor.
            // The captured shared pointer keeps the manager alive there.
            auto list = [manager, tree = *worktree, project = *project, target] {
                return manager->unmergedFiles(tree, project, target);
            };
            files = co_await callOn(state_.blockingExecutor(), std::move(list));
        } catch (...) {
            logNotice(LogCategory::locks, "LOCKTRACE seed unmerged-failed session=" + id.rawValue() +
                                              " error=" + describe(std::current_exception()));
            co_return;
        }
        for (const auto& file : files) {
            // Git's paths are normalized, but the candidates are compared as they arrive, so
            // callers must pass them already normalized or a match is missed. Paths that normalize
            // to nothing are dropped.
            std::string path = ConflictDetector::normalize(file);
            if (!path.empty()) unmerged.insert(std::move(path));
        }
    }
    std::set<std::string> changed;
    for (const auto& path : candidates)
        if (unmerged.contains(path)) changed.insert(path);
    if (changed.empty()) co_return;
    // Adds to what is recorded and never replaces it, so paths from earlier grants stay until a
    // release or the reconcile pass takes them out.
    table_.modifyMaterializedLockWork([&](auto& all) { all[id].insert(changed.begin(), changed.end()); });
}

} // namespace morvane
