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

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

// Puts the id into the UUID form that the lookups in this file compare, so matches hold only
// between values made by projectUUID.
DavevaService::ProjectInput projectInputOf(const Project& project) {
    return DavevaService::ProjectInput{DavevaService::projectUUID(project.id.rawValue()), project.rootPath,
                                       project.defaultBranch.value};
}

// The first ref that is set wins. With root main and parent feature the domain is main; with only
// the parent set it is feature; with neither it is the project's default branch. Chats stacked on
// one root thus share a domain.
std::string domainRef(const Session& session, const Project& project) {
    if (session.rootRef) return *session.rootRef;
    if (session.parentRef) return *session.parentRef;
    return project.defaultBranch.value;
}

// Says nothing about archiving, so a caller that wants live chats has to test that as well.
bool ended(SessionStatus status) {
    return status == SessionStatus::finished || status == SessionStatus::interrupted ||
           status == SessionStatus::error;
}

} // namespace

// No domain means that the chat's project is unknown or not controlled by Morvane. The domain is
// built from the ref alone, which is why lockLedgerProject has to search for the project behind
// one.
std::optional<LockDomain> AppStore::lockDomain(const Session& session) const {
    const auto found = projectsByID().find(session.projectID);
    if (found == projectsByID().end()) return std::nullopt;
    if (!isMorvaneControlled(found->second)) return std::nullopt;
    return LockDomain{domainRef(session, found->second)};
}

// Ids are converted before the comparison, since the caller has only the UUID form. An
// uncontrolled project is passed over even if its UUID matches.
std::optional<DavevaService::ProjectInput> AppStore::projectInput(const std::string& davevaUUID) const {
    for (const auto& project : projects()) {
        if (!isMorvaneControlled(project)) continue;
        DavevaService::ProjectInput input = projectInputOf(project);
        if (input.uuid == davevaUUID) return input;
    }
    return std::nullopt;
}

// Tries three sources in order: the record's local chat, its remote chat, then any chat whose
// domain has the record's ref.
asio::awaitable<std::optional<DavevaService::ProjectInput>>
AppStore::lockLedgerProject(DavevaLockLedgerRecord record) {
    auto self = shared_from_this();
    if (record.session) {
        const auto controller = controllers().find(*record.session);
        if (controller != controllers().end()) {
            // Holds the controller through the await, during which the map may drop it.
            std::shared_ptr<SessionController> held = controller->second;
            const SessionController::Snapshot snapshot = co_await held->snapshot();
            const auto project = projectsByID().find(snapshot.session.projectID);
            // A local chat settles the answer. If its project does not qualify, the search stops
            // here and does not fall through to a guess by ref.
            if (project == projectsByID().end() || !isMorvaneControlled(project->second))
                co_return std::nullopt;
            co_return projectInputOf(project->second);
        }
        const auto remote = remoteLockSessions().find(*record.session);
        // Final as well: a remote chat whose project is not found here gives no project.
        if (remote != remoteLockSessions().end()) co_return projectInput(remote->second.projectUUID);
    }
    // A copy: a chat removed while an earlier one is asked stays in this walk.
    const auto walk = controllers();
    for (const auto& [id, controller] : walk) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const auto project = projectsByID().find(snapshot.session.projectID);
        if (project == projectsByID().end() || !isMorvaneControlled(project->second)) continue;
        // The first match wins. This is reached only for a record without a chat, or with one that
        // is neither local nor remote.
        if (domainRef(snapshot.session, project->second) == record.domain.ref)
            co_return projectInputOf(project->second);
    }
    co_return std::nullopt;
}

// Only remote chats give a device id; a local chat and a record without a chat both give none.
std::optional<std::string> AppStore::lockLedgerSessionDevice(const std::optional<SessionID>& session) const {
    if (!session) return std::nullopt;
    const auto remote = remoteLockSessions().find(*session);
    if (remote == remoteLockSessions().end()) return std::nullopt;
    return remote->second.deviceID;
}

// Returns the first live chat on the branch, within the given project, that has a worktree of its
// own path. The excluded chat is never returned.
asio::awaitable<std::optional<DavevaService::SessionInput>>
AppStore::liveWorktreeSessionInput(std::string branch, DavevaService::ProjectInput project,
                                   SessionID excluding) {
    auto self = shared_from_this();
    const auto walk = controllers();
    for (const auto& [id, controller] : walk) {
        // Asked anew for each chat, so a transfer that began during an earlier await is noticed
        // even though the walk is a copy.
        if (id == excluding || transferringSessions().contains(id)) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        if (session.branch != branch) continue;
        if (ended(session.status) || session.archived) continue;
        if (!session.worktreePath || session.worktreePath->empty()) continue;
        const auto known = projectsByID().find(session.projectID);
        if (known == projectsByID().end()) continue;
        // Two projects can have branches of the same name, so the branch alone does not settle the
        // match.
        if (DavevaService::projectUUID(known->second.id.rawValue()) != project.uuid) continue;
        co_return DavevaService::SessionInput{
            id.rawValue(), *session.worktreePath, branch,      session.baseSHA,
            project,       std::nullopt,          std::nullopt};
    }
    co_return std::nullopt;
}

// Records which of the candidate paths already hold the chat's unmerged work; recordLockEvent
// takes them out again at release. Candidates are compared as they are, so they must already be in
// normalized form.
asio::awaitable<void> AppStore::seedMaterializedLockWork(SessionID id,
                                                         std::shared_ptr<SessionController> controller,
                                                         std::vector<std::string> candidates) {
    auto self = shared_from_this();
    if (!controller->hasWorktree()) co_return;
    std::shared_ptr<WorktreeManaging> manager = co_await controller->worktreeManager();
    const std::optional<Worktree> worktree = co_await controller->worktree();
    const std::optional<Project> project = co_await controller->project();
    std::set<std::string> unmerged;
    // If any of the three is missing, unmerged stays empty and nothing is recorded.
    if (manager && worktree && project) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        // The nearest parent is used here, not the root that domainRef prefers, as unmerged is
        // measured against the branch the chat merges into.
        const GitRef target =
            snapshot.session.parentRef ? GitRef(*snapshot.session.parentRef) : project->defaultBranch;
        std::vector<std::string> files;
        try {
            // Captures copies only, because the list is made on the blocking executor, away from
            // this one.
            auto list = [manager, tree = *worktree, project = *project, target] {
                return manager->unmergedFiles(tree, project, target);
            };
            files = co_await onBlocking(blockingExecutor(), std::move(list));
        } catch (...) {
            logNotice(LogCategory::locks, "LOCKTRACE seed unmerged-failed session=" + id.rawValue() +
                                              " error=" + describe(std::current_exception()));
            // On failure the stored entry stays as it was.
            co_return;
        }
        for (const auto& file : files) {
            // Brings the listed files into the form of the candidates. A name that normalizes to
            // nothing is left out.
            std::string path = ConflictDetector::normalize(file);
            if (!path.empty()) unmerged.insert(std::move(path));
        }
    }
    std::set<std::string> changed;
    // Keeps what is in both: candidates a.cpp and b.cpp against unmerged b.cpp and c.cpp leave
    // b.cpp.
    for (const auto& path : candidates)
        if (unmerged.contains(path)) changed.insert(path);
    // Without this, all[id] below would create an empty entry, while recordLockEvent removes
    // entries as soon as they are empty.
    if (changed.empty()) co_return;
    // Adds to paths stored by an earlier call and does not replace them.
    modifyMaterializedLockWork([&](auto& all) { all[id].insert(changed.begin(), changed.end()); });
}

} // namespace morvane
