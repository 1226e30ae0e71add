// Giving back a chat's locks once its work has landed: the fence the release carries, and where
// the release goes (this computer's lock manager, or the Mac that arbitrates the project's locks).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SyncClient.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

// Yields at most one head, the landing branch's, for publishLockRelease to attach as the release's
// fence. An empty vector means no fence, and it is also the answer when the chat or its project is
// unknown, the project isn't Morvane controlled, or no history could be produced, so callers can't
// tell these cases apart.
asio::awaitable<std::vector<DavevaHead>> FileLocks::landedRequiredHeads(SessionID id) {
    // state_ is only a reference; this shared pointer keeps the store alive across every
    // suspension below.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Heads exist only where this computer produces history; without that production nothing
    // could ever satisfy a fence, so the release stays unfenced.
    if (!state_.davevaTicker()) co_return std::vector<DavevaHead>{};
    const auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return std::vector<DavevaHead>{};
    // Owning the controller here keeps it valid if the chat leaves the map while the snapshot is
    // awaited.
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session session = snapshot.session;
    const auto project = state_.projectsByID().find(session.projectID);
    if (project == state_.projectsByID().end() || !isMorvaneControlled(project->second))
        co_return std::vector<DavevaHead>{};
    // Copied because the awaits below may let the project map change, which could leave the
    // iterator dangling.
    const Project known = project->second;
    const DavevaService::ProjectInput input{DavevaService::projectUUID(known.id.rawValue()), known.rootPath,
                                            known.defaultBranch.value};
    // The branch the work landed on. A chat whose worktree is the project's trunk checkout uses
    // the trunk branch, with the built-in default name if the project has no skerrow. Any other
    // chat uses its parent, or the default branch without one: parentRef "feature/a" gives
    // "feature/a", no parentRef and default "main" gives "main".
    std::string branch;
    if (session.worktreePath && *session.worktreePath == known.resolvedTrunkPath())
        branch = known.skerrow ? known.skerrow->trunkBranch : std::string(ProjectSkerrow::defaultTrunkBranch);
    else
        branch = session.parentRef.value_or(known.defaultBranch.value);

    std::shared_ptr<DavevaService> daveva = state_.davevaService();
    // A live checkout of the landing branch shows what the next holder of the paths starts
    // from; without one the branch's committed history does.
    std::optional<DavevaService::SessionInput> live = co_await liveWorktreeSessionInput(branch, input, id);
    // A live checkout that yields no head isn't final: control falls through to the committed
    // history.
    if (live) {
        std::optional<DavevaHead> head = co_await daveva->produceSessionHistoryNow(std::move(*live));
        if (head) co_return std::vector<DavevaHead>{std::move(*head)};
    }
    std::optional<DavevaHead> head = co_await daveva->produceBaseHistoryNow(input, branch);
    if (!head) co_return std::vector<DavevaHead>{};
    co_return std::vector<DavevaHead>{std::move(*head)};
}

// Without paths, every lock of the chat is released; an empty list is different and still takes
// the by-path route. The release goes either to the remote authority or to the local manager,
// never to both after a successful send.
asio::awaitable<void> FileLocks::publishLockRelease(SessionID id,
                                                    std::optional<std::vector<std::string>> paths,
                                                    std::vector<DavevaHead> requiredHeads) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::optional<DavevaLockRequest> remote;
    std::optional<std::string> authority;
    const auto found = state_.controllers().find(id);
    // A chat no longer in the map leaves authority and remote unset, so its release still reaches
    // the local manager.
    if (found != state_.controllers().end()) {
        std::shared_ptr<SessionController> controller = found->second;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session session = snapshot.session;
        const auto project = state_.projectsByID().find(session.projectID);
        if (project != state_.projectsByID().end()) {
            const std::string projectUUID = DavevaService::projectUUID(project->second.id.rawValue());
            if (const std::optional<LockDomain> domain = lockDomain(session)) {
                authority = co_await remoteLockAuthority(projectUUID);
                // Paths and heads are copied into the request, not moved, since the local release
                // below needs them if the send fails.
                if (authority)
                    remote = lockReleaseRequest(id, projectUUID, domain->ref, paths, requiredHeads);
            }
        }
    }
    // A project without an authority elsewhere, or whose authority cannot be reached, has its
    // locks here.
    if (authority && remote) {
        const bool sent = co_await proxyLockRelease(*authority, std::move(*remote));
        // Returning here keeps the local manager out of a release already handed to the authority.
        if (sent) co_return;
    }
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    if (paths) {
        co_await locks->release(std::move(id), std::move(*paths), std::move(requiredHeads));
    } else {
        co_await locks->releaseAll(std::move(id), std::move(requiredHeads));
    }
}

DavevaLockRequest FileLocks::lockReleaseRequest(const SessionID& id, std::string projectUUID,
                                                std::string domainRef,
                                                std::optional<std::vector<std::string>> paths,
                                                const std::vector<DavevaHead>& requiredHeads) {
    // Each call makes a new request ID, so two releases for the same chat and paths remain
    // distinct requests.
    DavevaLockRequest request{.requestID = makeUUIDString(),
                              .projectUUID = std::move(projectUUID),
                              .domainRef = std::move(domainRef),
                              .sessionID = id.rawValue(),
                              .paths = std::move(paths),
                              .requiredHeads = std::nullopt,
                              .formatVersion = DavevaFormat::version};
    // An unfenced release leaves the field absent instead of sending an empty list.
    if (!requiredHeads.empty()) request.requiredHeads = requiredHeads;
    return request;
}

// True means the request was sent over the authority's link, not that the locks are free. False
// means nothing was sent, and publishLockRelease then releases locally.
asio::awaitable<bool> FileLocks::proxyLockRelease(std::string authority, DavevaLockRequest request) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (std::shared_ptr<PeerClient> client = state_.peerClient()) {
        const std::map<std::string, std::shared_ptr<SyncClient>> links = co_await client->liveClients();
        const std::map<std::string, WireCapabilities> announced = co_await client->peerCapabilities();
        const auto link = links.find(authority);
        const auto capabilities = announced.find(authority);
        // Links and capabilities come from two separate awaits, so a peer may appear in one map
        // and not the other; both must vouch for it, and the link must be non-null.
        if (link != links.end() && link->second && capabilities != announced.end() &&
            capabilities->second.canServeDaveva) {
            // The authority answers no release; what it does with it is its own to report.
            std::shared_ptr<SyncClient> sync = link->second;
            ClientMsg message = ClientMsg::davevaLockRelease(std::move(request));
            co_await sync->send(std::move(message));
            co_return true;
        }
    }
    // Reached only when the request wasn't moved into a message, so its sessionID is still intact
    // for the log.
    logNotice(LogCategory::locks,
              "LOCKTRACE proxy-release unreachable authority=" + authority + " session=" + request.sessionID);
    co_return false;
}

} // namespace morvane
