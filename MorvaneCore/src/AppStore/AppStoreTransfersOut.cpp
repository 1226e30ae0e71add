// Moving a chat of this computer to another one: the chat leaves the live tables, is checked,
// its uncommitted work is committed, its transcripts are staged, and the coordinator carries it
// over the peer client's transfer channel. Before the commit every failure puts the chat back as
// it was, the snapshot commit undone into uncommitted changes again and no staging left behind.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Git/CommitOption.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferCoordinator.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneCore/Transfer/TransferClassifier.h"
#include "MorvaneCore/Transfer/TransferGitProbe.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_store_work::onBlocking;

// Takes a chat out of the live store, hands it to another computer and then either finishes its
// removal or puts it back. moveSession does the work in a fixed order: detach, open a channel,
// commit and package the worktree, run the coordinator, then tear down or roll back. The helpers
// of this struct serve that path with error building, git calls and the restoring of what was
// detached. Blocking git and file work goes through onBlocking, so the store can change at each of
// those waits; the transferring mark set at the detach keeps a second move of the same chat out
// meanwhile.
struct AppStoreTransfersOutBodies {
    // What a move took out of the store, to put back when it fails before the commit.
    struct Detached {
        // The ID stays in the store's transferring set from the detach on; on a rollback, restore
        // takes it out.
        SessionID id;
        // Keeps the controller alive while the store's map has no entry for it; the move still
        // asks it for its snapshot and its transcript.
        std::shared_ptr<SessionController> controller;
        // Empty when the list had no row for the chat at the detach; restore then puts none back.
        std::optional<SessionSummary> row;
        bool wasOpen = false;
    };

    // Builds the error for a move that is refused before the coordinator runs. Without a message
    // of the caller's, the reason's own text is used.
    static SessionTransferError rejected(TransferRejectReason reason,
                                         std::optional<std::string> message = {}) {
        std::string text = message ? std::move(*message) : reason.message();
        return SessionTransferError(SessionTransferError::Rejected{reason.rawValue(), std::move(text)});
    }
    static SessionTransferError disconnected(std::string message) {
        return SessionTransferError(SessionTransferError::Disconnected{std::move(message)});
    }

    // Puts back what the detach removed. It never waits, so no other coroutine on the store's
    // thread sees the chat half restored. observe is needed because the detach cancelled the old
    // observer, and the broadcast comes last so that listeners find the controller, the row and
    // the selection in place.
    static void restore(AppStore& store, Detached& detached) {
        store.modifyTransferringSessions([&](auto& ids) { ids.erase(detached.id); });
        store.modifyControllers([&](auto& all) { all[detached.id] = detached.controller; });
        store.observe(detached.controller, detached.id);
        if (detached.row) store.upsertSummary(*detached.row);
        if (detached.wasOpen) store.setOpenSessionID(detached.id);
        store.broadcastSessionListChanged();
    }

    // Git in the chat's worktree, held to the folders the repository records for it: a sandbox
    // that rewrote the worktree's ".git" cannot make these runs start programs of its own.
    static std::optional<GitRunner> worktreeGit(const Project& project, const std::string& worktreePath) {
        // A chat whose path is the project's root gets plain git with no confinement. Both sides
        // are standardised, so that a mere difference in spelling doesn't make the root look like
        // a separate worktree.
        if (GitDirResolver::standardised(worktreePath) == GitDirResolver::standardised(project.rootPath))
            return GitRunner("git");
        auto confinement = GitDirResolver::worktreeConfinement(project.rootPath, worktreePath);
        // Without a confinement there is no runner at all, not an unconfined one. head then gives
        // nothing and undoSnapshot does nothing.
        if (!confinement) return std::nullopt;
        return GitRunner("git").confinedTo(std::move(*confinement));
    }

    // Reads the commit the worktree is on. A missing runner, a failed run, blank output and an
    // exception all give nullopt, so callers have a single "unknown" case to handle.
    static std::optional<std::string> head(const std::optional<GitRunner>& git,
                                           const std::string& worktreePath) {
        if (!git) return std::nullopt;
        try {
            const GitCommandResult result = git->run({"rev-parse", "HEAD"}, worktreePath, {}, 120);
            if (!result.ok()) return std::nullopt;
            std::string sha = result.stdout;
            const auto first = sha.find_first_not_of(" \t\r\n");
            const auto last = sha.find_last_not_of(" \t\r\n");
            // Blank output names no commit, and returning here also keeps npos out of the
            // arithmetic below.
            if (first == std::string::npos) return std::nullopt;
            // Drops the line end git prints: for "4f2a\n" first is 0 and last is 3, so 4
            // characters are kept.
            return sha.substr(first, last - first + 1);
        } catch (...) {
            return std::nullopt;
        }
    }

    // Undoes the move's snapshot commit, keeping its changes in the index and the worktree, as
    // long as nothing was committed on top of it meanwhile.
    static void undoSnapshot(const std::optional<GitRunner>& git, const std::string& worktreePath,
                             const std::string& before, const std::string& snapshot) {
        // An unreadable head stops the undo too, since an empty optional never equals a string.
        // With a newer commit on top, a reset to `before` would take that commit off the branch as
        // well.
        if (!git || head(git, worktreePath) != snapshot) return;
        try {
            // A soft reset moves only the branch, so the snapshot's content shows up as staged
            // changes. The closing "--" makes git read `before` as a revision and not as a path.
            const GitCommandResult result =
                git->run({"reset", "--soft", before, "--"}, worktreePath, {}, 120);
            // A failed reset is logged and not raised, so that the rollback still goes on to close
            // the channel and restore the chat.
            if (!result.ok())
                logError(LogCategory::git, "Could not undo a move's snapshot commit: " + result.stderr);
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not undo a move's snapshot commit");
        }
    }

    static std::string quoted(const std::string& title) { return "\"" + title + "\""; }
};

using OutBodies = AppStoreTransfersOutBodies;

// When transferLinks_ is set it answers in place of the peer client. A peer client that is null or
// not a MeshPeerClient counts as "cannot transfer".
asio::awaitable<bool> AppStore::canTransferTo(std::string deviceID) {
    if (transferLinks_) co_return co_await transferLinks_->canTransfer(std::move(deviceID));
    auto peers = std::dynamic_pointer_cast<MeshPeerClient>(peerClient());
    if (!peers) co_return false;
    co_return co_await peers->canTransfer(std::move(deviceID));
}

// Gives null when no channel can be had; moveSession turns that into a disconnected error.
asio::awaitable<std::shared_ptr<TransferChannel>> AppStore::openTransferChannelTo(std::string deviceID) {
    if (transferLinks_) co_return co_await transferLinks_->open(std::move(deviceID));
    auto peers = std::dynamic_pointer_cast<MeshPeerClient>(peerClient());
    if (!peers) co_return nullptr;
    std::optional<PeerClientTransferChannel> opened =
        co_await peers->openTransferChannel(std::move(deviceID));
    if (!opened) co_return nullptr;
    // The peer client hands the channel over by value; it is moved into a shared object so that it
    // can be passed on as a TransferChannel.
    co_return std::make_shared<PeerClientTransferChannel>(std::move(*opened));
}

// Closing goes by device ID, not by channel object. moveSession calls it once, either after a
// commit or in the rollback.
asio::awaitable<void> AppStore::closeTransferChannelTo(std::string deviceID) {
    if (transferLinks_) {
        co_await transferLinks_->close(std::move(deviceID));
        co_return;
    }
    auto peers = std::dynamic_pointer_cast<MeshPeerClient>(peerClient());
    if (peers) co_await peers->closeTransferChannel(std::move(deviceID));
}

// A row with a host ID belongs to a chat on another computer. That host is asked to do the move,
// and nothing is detached from this store.
asio::awaitable<void> AppStore::transferSession(SessionSummary row, TransferDestination destination) {
    if (row.hostID) {
        ClientMsg request = ClientMsg::requestSessionTransfer(row.id, destination.deviceID);
        co_await sendToPeer(std::move(request), *row.hostID, row.title);
        co_return;
    }
    co_await moveSessionToPeer(row.id, destination.deviceID, destination.label);
}

// Turns a failed move into the store's last error, worded with the destination's label, so the
// failure isn't raised to the caller.
asio::awaitable<void> AppStore::moveSessionToPeer(SessionID session, std::string destination,
                                                  std::string label) {
    std::exception_ptr error;
    try {
        co_await moveSession(std::move(session), std::move(destination));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) setLastError(transferErrorMessage(error, label));
}

// Serves a move that a peer asked for. The request is recorded before anything can be refused, and
// a failure is raised to the caller instead of becoming the last error.
asio::awaitable<void> AppStore::transferSession(SessionID session, std::string destination) {
    meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                              "transfer requested by peer \u2192 " + meshHostLabel(destination),
                              "session " + session.rawValue().substr(0, 8), now()());
    co_await moveSession(std::move(session), std::move(destination));
}

// Runs a whole move. From the controller's snapshot up to the coordinator's result, anything
// raised leads to the rollback and is then raised again. Once the result is a commit the chat is
// not put back, because it then belongs to the other computer. A commit without confirmation is
// raised as well, but only after the local teardown.
asio::awaitable<void> AppStore::moveSession(SessionID id, std::string destination) {
    // The move outlives any caller's hold on the store: a rollback must find it.
    auto self = shared_from_this();
    // Only a chat with a live controller that is neither moving nor being deleted gets through.
    // Nothing has been changed yet, so this refusal needs no rollback.
    if (transferringSessions().contains(id) || deletingSessions().contains(id) || !controllers().contains(id))
        throw OutBodies::rejected(TransferRejectReason::internalError(),
                                  "Session not found or already moving.");

    // Detach with no suspension since the guard: a second move, or a delete, sees the flag.
    OutBodies::Detached detached;
    detached.id = id;
    detached.controller = controllers().at(id);
    modifyTransferringSessions([&](auto& ids) { ids.insert(id); });
    for (const SessionSummary& row : summaries())
        if (row.id == id) {
            // The row is copied, since the original is erased from the list a few steps below.
            detached.row = row;
            break;
        }
    detached.wasOpen = openSessionID() == id;
    // Left running, the old observer would go on following a chat the store no longer lists. A
    // rollback starts a fresh one.
    if (auto observer = observers().find(id); observer != observers().end()) {
        observer->second.cancel();
        modifyObservers([&](auto& all) { all.erase(id); });
    }
    if (projectors().contains(id)) modifyProjectors([&](auto& all) { all.erase(id); });
    modifyControllers([&](auto& all) { all.erase(id); });
    modifySummaries(
        [&](auto& rows) { std::erase_if(rows, [&](const SessionSummary& r) { return r.id == id; }); });
    // wasOpen had to be read earlier, because the selection is lost here.
    if (detached.wasOpen) setOpenSessionID(std::nullopt);

    // These stand outside the try because rollBack captures them by reference and reads from them
    // how far the move got. package, snapshotCommit and channelOpen are set only once their step
    // has succeeded, so an unset one means there is nothing to undo.
    std::optional<GitRunner> git;
    std::optional<std::string> snapshotBefore;
    std::optional<std::string> snapshotCommit;
    std::string worktreePath;
    std::shared_ptr<SessionDavevaCopy> package;
    bool channelOpen = false;
    bool pastCommit = false;
    std::string title;

    // Everything a failure before the commit undoes, in reverse order of doing it.
    auto rollBack = [&]() -> asio::awaitable<void> {
        if (package) {
            // The closure holds its own reference to the package, because it runs on the blocking
            // executor.
            auto cleanup = [package] { package->cleanup(); };
            co_await onBlocking(blockingExecutor(), std::move(cleanup));
        }
        if (snapshotBefore && snapshotCommit) {
            // The values are copied in, so the blocking call reads none of the move's own
            // variables.
            auto undo = [git, worktreePath, before = *snapshotBefore, commit = *snapshotCommit] {
                OutBodies::undoSnapshot(git, worktreePath, before, commit);
            };
            co_await onBlocking(blockingExecutor(), std::move(undo));
        }
        if (channelOpen) co_await closeTransferChannelTo(destination);
        // This comes last because the chat can be used or moved again as soon as it is back; by
        // then its snapshot commit must be undone.
        OutBodies::restore(*this, detached);
    };

    // A catch handler can't contain co_await, so the error is kept here and the rollback runs
    // after the try block.
    std::exception_ptr failure;
    try {
        const SessionController::Snapshot snapshot = co_await detached.controller->snapshot();
        const Session session = snapshot.session;
        title = session.title;
        const auto projectIt = projectsByID().find(session.projectID);
        if (projectIt == projectsByID().end())
            throw OutBodies::rejected(TransferRejectReason::internalError(), "Project not found.");
        // A copy, because the iterator might not survive changes to the project map during the
        // waits that follow.
        const Project project = projectIt->second;

        const bool parent = co_await isParentOfLiveChild(id);
        if (auto reason = TransferClassifier::sessionReject(session, project, parent))
            throw OutBodies::rejected(*reason);

        auto shapeProbe = [root = project.rootPath] { return TransferGitProbe{}.repoShape(root); };
        const RepoTransferShape shape = co_await onBlocking(blockingExecutor(), std::move(shapeProbe));
        // A repository whose shape could not be told is not moved: a shallow or partial clone
        // would arrive unusable, so an unknown shape refuses like a known bad one.
        if (auto reason = shape.rejectReason()) throw OutBodies::rejected(*reason);

        // Asked before the channel is opened, the work committed or any file staged, so that an
        // unreachable device ends the move with little to undo.
        if (!co_await canTransferTo(destination))
            throw OutBodies::disconnected("The other computer isn't connected or can't receive transfers.");
        std::shared_ptr<TransferChannel> channel = co_await openTransferChannelTo(destination);
        if (!channel) throw OutBodies::disconnected("The other computer isn't connected.");
        // From here on a failure has a channel to close.
        channelOpen = true;

        // All three are dereferenced below, so a chat that lacks any of them is refused. The
        // channel is already open at this point, and the rollback closes it.
        if (!session.worktreePath || !session.branch || !session.baseSHA)
            throw OutBodies::rejected(TransferRejectReason::noWorktree());
        worktreePath = *session.worktreePath;
        const Worktree worktree{id, worktreePath, *session.branch, *session.baseSHA, session.createdAt};

        // The snapshot commit; its head before and after tell whether it made one, so that a
        // rolled-back move can give the user's work back uncommitted.
        std::shared_ptr<WorktreeManaging> manager = worktrees();
        // git is empty when the worktree could not be confined, and either head is empty when it
        // could not be read.
        struct Committed {
            std::optional<GitRunner> git;
            std::optional<std::string> before;
            std::optional<std::string> after;
        };
        // Both head readings and the commit run in one blocking call, with no return to the
        // store's thread between them.
        auto commit = [manager, worktree, project] {
            Committed out;
            out.git = OutBodies::worktreeGit(project, worktree.path);
            out.before = OutBodies::head(out.git, worktree.path);
            try {
                if (manager)
                    manager->finalize(worktree, project,
                                      CommitOption::autoCommit("morvane: transfer snapshot"));
            } catch (...) {
                // Raising nothing here lets the second head reading run, so a commit made before
                // the failure is still noticed.
                logDroppedError(LogCategory::git, "Could not commit a moving chat's work");
            }
            out.after = OutBodies::head(out.git, worktree.path);
            return out;
        };
        Committed committed = co_await onBlocking(blockingExecutor(), std::move(commit));
        git = committed.git;
        // Equal heads mean that no commit was made. With a1 before and b2 after, both are kept and
        // a rollback resets from b2 to a1; with a1 both times they stay empty and the undo is
        // skipped.
        if (committed.before && committed.after && *committed.before != *committed.after) {
            snapshotBefore = committed.before;
            snapshotCommit = committed.after;
        }
        const std::string headSHA = committed.after.value_or(*session.baseSHA);

        auto identityProbe = [root = project.rootPath] { return TransferGitProbe{}.repoIdentity(root); };
        const RepoIdentity identity = co_await onBlocking(blockingExecutor(), std::move(identityProbe));
        // Describes the project by root commit and normalized remote besides its ID and name, with
        // no local path in it.
        const ProjectDescriptor descriptor{project.id, project.name, identity.rootCommitSHA,
                                           identity.normalizedRemote, project.defaultBranch.value};
        const std::optional<fs::path> native = co_await detached.controller->locateNativeTranscript();

        SessionDavevaCopy::Preparation preparation{
            .transferID = makeUUIDString(),
            .session = session,
            .project = project,
            .projectDescriptor = descriptor,
            .worktree = worktree,
            .transcriptURL = session.transcriptPath,
            .nativeTranscriptURL = native,
            .branchTipSHA = headSHA,
            .transcriptHeaderVersion = 1,
            .stagingRoot = transferStagingRoot(transcriptsDir()),
            .worktrees = manager,
        };
        // Worked out before the preparation is moved into the closure: if packaging fails there is
        // no package object to ask. The folder is named by a fresh UUID, so removing it touches no
        // other move's copies.
        const fs::path stagingDir = preparation.stagingRoot / preparation.transferID;
        // The closure must be mutable to move its captured preparation out, and for the same
        // reason it can be run only once.
        auto prepare = [preparation = std::move(preparation)]() mutable {
            return SessionDavevaCopy::prepare(std::move(preparation));
        };
        std::optional<std::string> packagingFailure;
        try {
            package = co_await onBlocking(blockingExecutor(), std::move(prepare));
        } catch (...) {
            packagingFailure = describe(std::current_exception());
        }
        if (packagingFailure) {
            // The copies made before the failure go with their folder.
            auto remove = [stagingDir] {
                // With an error code, a failed deletion doesn't replace the packaging error that
                // is about to be raised.
                std::error_code ec;
                fs::remove_all(stagingDir, ec);
            };
            co_await onBlocking(blockingExecutor(), std::move(remove));
            // package is still null here, so the rollback skips its cleanup and goes on with the
            // commit, the channel and the chat.
            throw OutBodies::rejected(TransferRejectReason::internalError(),
                                      "Couldn't package the session: " + *packagingFailure);
        }

        meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                  "transfer out: " + OutBodies::quoted(title) + " \u2192 " +
                                      meshHostLabel(destination),
                                  std::nullopt, now()());
        SessionTransferCoordinator::Config config;
        config.window = transferTiming_.window;
        config.acceptTimeout = transferTiming_.acceptTimeout;
        config.chunkAckTimeout = transferTiming_.chunkAckTimeout;
        config.readyTimeout = transferTiming_.readyTimeout;
        config.commitTimeout = transferTiming_.commitTimeout;
        auto coordinator = SessionTransferCoordinator::create(
            engineExecutor(), blockingExecutor(),
            SessionTransferCoordinator::Arguments{session, project, worktree, destination, package, channel,
                                                  database(), manager, config});

        std::exception_ptr runError;
        try {
            const Date started = now()();
            co_await coordinator->run(started);
        } catch (...) {
            runError = std::current_exception();
        }
        // CommittedButUnconfirmed is an error whose outcome is still a commit: the chat has moved
        // and only the confirmation is missing. Rolling it back would leave the chat on both
        // computers.
        bool unconfirmed = false;
        if (runError) {
            try {
                // Rethrowing is the way to look at the type of a stored exception. Errors of other
                // types leave unconfirmed false and so count as not committed.
                std::rethrow_exception(runError);
            } catch (const SessionTransferError& error) {
                unconfirmed =
                    std::holds_alternative<SessionTransferError::CommittedButUnconfirmed>(error.which());
            } catch (...) {
            }
        }
        if (!runError || unconfirmed) {
            if (!runError)
                meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                          "transfer out: " + OutBodies::quoted(title) + " committed to " +
                                              meshHostLabel(destination),
                                          std::nullopt, now()());
            else
                meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::warning,
                                          "transfer out: " + OutBodies::quoted(title) +
                                              " committed but unconfirmed \u2014 recovery finishes it",
                                          std::nullopt, now()());
            // Set before the remaining waits, so that an error from the closing, the landing note
            // or the teardown is passed on and doesn't bring the chat back.
            pastCommit = true;
            co_await closeTransferChannelTo(destination);
            co_await noteTransferLanding(id, destination, project.id);
            co_await finalizeMovedTeardown(id, detached.controller);
            // The caller still learns that the confirmation is missing. The outer handler catches
            // this and, with pastCommit set, raises it again without a rollback.
            if (runError) std::rethrow_exception(runError);
            co_return;
        }
        // The coordinator's cancel went over a link that may already be gone.
        noteOwedTransferCancel(package->transferID(), destination);
        meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::error,
                                  "transfer out: " + OutBodies::quoted(title) +
                                      " failed pre-tombstone \u2014 session stays",
                                  describe(runError), now()());
        std::rethrow_exception(runError);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only before the commit (the committed paths returned or raised above, after the
    // teardown had already taken the chat away).
    if (pastCommit) std::rethrow_exception(failure);
    co_await rollBack();
    // Raised only after the rollback, so a caller that reacts to the error finds the chat back in
    // the store.
    std::rethrow_exception(failure);
}

} // namespace morvane
