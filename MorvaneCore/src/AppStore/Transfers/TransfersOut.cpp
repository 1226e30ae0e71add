// Moving a chat of this computer to another one: the chat leaves the live tables, is checked,
// its uncommitted work is committed, its transcripts are staged, and the coordinator carries it
// over the peer client's transfer channel. Before the commit every failure puts the chat back as
// it was, the snapshot commit undone, the index as it was before it, and no staging left behind.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Git/CommitOption.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferCoordinator.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"
#include "MorvaneCore/Transfer/TransferClassifier.h"
#include "MorvaneCore/Transfer/TransferGitProbe.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "TransferRollbacks.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct TransfersOutBodies {
    // What a move took out of the store, to put back when it fails before the commit.
    struct Detached {
        SessionID id;
        std::shared_ptr<SessionController> controller;
        std::optional<SessionSummary> row;
        bool wasOpen = false;
    };

    static SessionTransferError rejected(TransferRejectReason reason,
                                         std::optional<std::string> message = {}) {
        std::string text = message ? std::move(*message) : reason.message();
        return SessionTransferError(SessionTransferError::Rejected{reason.rawValue(), std::move(text)});
    }
    static SessionTransferError disconnected(std::string message) {
        return SessionTransferError(SessionTransferError::Disconnected{std::move(message)});
    }

    static void restore(Transfers& transfers, Detached& detached) {
        AppStoreState& state = transfers.state_;
        state.modifyTransferringSessions([&](auto& ids) { ids.erase(detached.id); });
        state.modifyControllers([&](auto& all) { all[detached.id] = detached.controller; });
        transfers.hooks_.observe(detached.controller, detached.id);
        if (detached.row) transfers.state_.events().rowChanged(*detached.row);
        if (detached.wasOpen) state.setOpenSessionID(detached.id);
        transfers.chats_.broadcastSessionListChanged();
    }

    // Git in the chat's worktree, held to the folders the repository records for it: a sandbox
    // that rewrote the worktree's ".git" cannot make these runs start programs of its own.
    static std::optional<GitRunner> worktreeGit(const Project& project, const std::string& worktreePath) {
        if (GitDirResolver::standardised(worktreePath) == GitDirResolver::standardised(project.rootPath))
            return GitRunner("git");
        auto confinement = GitDirResolver::worktreeConfinement(project.rootPath, worktreePath);
        if (!confinement) return std::nullopt;
        return GitRunner("git").confinedTo(std::move(*confinement));
    }

    // One line of git's output, trimmed; none when git fails or says nothing.
    static std::optional<std::string> gitLine(const std::optional<GitRunner>& git,
                                              const std::string& worktreePath,
                                              const std::vector<std::string>& arguments) {
        if (!git) return std::nullopt;
        try {
            const GitCommandResult result = git->run(arguments, worktreePath, {}, 120);
            if (!result.ok()) return std::nullopt;
            const std::string& text = result.stdout;
            const auto first = text.find_first_not_of(" \t\r\n");
            const auto last = text.find_last_not_of(" \t\r\n");
            if (first == std::string::npos) return std::nullopt;
            return text.substr(first, last - first + 1);
        } catch (...) {
            return std::nullopt;
        }
    }
    static std::optional<std::string> head(const std::optional<GitRunner>& git,
                                           const std::string& worktreePath) {
        if (!git) return std::nullopt;
        return GitRepositoryProbe{*git}.headCommit(worktreePath);
    }
    // The tree the index holds; none while it holds a conflict.
    static std::optional<std::string> indexTree(const std::optional<GitRunner>& git,
                                                const std::string& worktreePath) {
        return gitLine(git, worktreePath, {"write-tree"});
    }

    static constexpr const char* snapshotMessage = "morvane: transfer snapshot";

    // The chat's worktree as the move found it, before its snapshot commit staged everything.
    struct Rollback {
        SessionID session;
        std::string head;
        std::optional<std::string> indexTree;
    };

    static fs::path rollbackRoot(const fs::path& transcriptsDir) {
        return transferStagingRoot(transcriptsDir).parent_path() / "transfer-rollbacks";
    }
    static bool isObjectName(const std::string& text) {
        return text.size() >= 40 && text.size() <= 64 &&
               text.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    // The record, on disk before the commit is made: a crash after it finds it at the next launch.
    static bool writeRollback(const fs::path& root, const std::string& transferID, const Rollback& rollback) {
        if (!SessionTransferImporter::isSafePathComponent(transferID)) return false;
        const std::string text = rollback.session.rawValue() + "\n" + rollback.head + "\n" +
                                 rollback.indexTree.value_or("") + "\n";
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return false;
        const fs::path file = root / transferID;
        const fs::path partial = root / (transferID + ".partial");
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        const bool synced = written == text.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (!synced) {
            fs::remove(partial, ec);
            return false;
        }
        fs::rename(partial, file, ec);
        if (ec) {
            fs::remove(partial, ec);
            return false;
        }
        if (const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    static std::optional<Rollback> readRollback(const fs::path& file) {
        std::ifstream in(file);
        std::string session;
        std::string headLine;
        std::string tree;
        if (!std::getline(in, session) || !std::getline(in, headLine) || !std::getline(in, tree))
            return std::nullopt;
        if (session.empty() || !isObjectName(headLine) || (!tree.empty() && !isObjectName(tree)))
            return std::nullopt;
        Rollback out{SessionID(session), headLine, std::nullopt};
        if (!tree.empty()) out.indexTree = tree;
        return out;
    }
    static void removeRollback(const fs::path& root, const std::string& transferID) {
        if (!SessionTransferImporter::isSafePathComponent(transferID)) return;
        std::error_code ec;
        fs::remove(root / transferID, ec);
    }

    // Whether `commit` is a move's snapshot commit made on top of `before`.
    static bool isSnapshotOf(const std::optional<GitRunner>& git, const std::string& worktreePath,
                             const std::string& commit, const std::string& before) {
        const std::optional<std::string> parents =
            gitLine(git, worktreePath, {"show", "-s", "--format=%P", commit, "--"});
        const std::optional<std::string> subject =
            gitLine(git, worktreePath, {"show", "-s", "--format=%s", commit, "--"});
        return parents == before && subject == std::string(snapshotMessage);
    }

    // Gives the worktree back its head and its index as the record has them: the snapshot
    // commit undone (`snapshot`, or when not known, a commit that is plainly the move's) and
    // the index read back from its recorded tree, so that what was staged is staged again and
    // what was untracked is untracked again. Nothing is done once something else was committed.
    static void giveBack(const std::optional<GitRunner>& git, const std::string& worktreePath,
                         const Rollback& rollback, const std::optional<std::string>& snapshot) {
        const std::optional<std::string> current = head(git, worktreePath);
        if (!current) return;
        try {
            if (*current != rollback.head) {
                const bool ours = snapshot ? *current == *snapshot
                                           : isSnapshotOf(git, worktreePath, *current, rollback.head);
                if (!ours) return;
                const GitCommandResult reset =
                    git->run({"reset", "--soft", rollback.head, "--"}, worktreePath, {}, 120);
                if (!reset.ok()) {
                    logError(LogCategory::git, "Could not undo a move's snapshot commit: " + reset.stderr);
                    return;
                }
            }
            if (!rollback.indexTree || indexTree(git, worktreePath) == rollback.indexTree) return;
            const GitCommandResult read = git->run({"read-tree", *rollback.indexTree}, worktreePath, {}, 120);
            if (!read.ok())
                logError(LogCategory::git, "Could not give a moving chat its index back: " + read.stderr);
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not undo a move's snapshot commit");
        }
    }

    // The records of moves cut short: each whose move never reached its commit gives its chat's
    // work back; the others only go.
    static asio::awaitable<void> giveBackInterrupted(AppStoreState& state,
                                                     std::vector<SessionTransferLock> locks) {
        const fs::path root = rollbackRoot(state.transcriptsDir());
        auto list = [root] {
            std::vector<std::pair<std::string, std::optional<Rollback>>> out;
            std::error_code ec;
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.ends_with(".partial")) {
                    std::error_code ignored;
                    fs::remove(it->path(), ignored);
                    continue;
                }
                if (!SessionTransferImporter::isSafePathComponent(name)) continue;
                out.emplace_back(name, readRollback(it->path()));
            }
            return out;
        };
        const auto records = co_await callOn(state.blockingExecutor(), std::move(list));
        std::shared_ptr<SessionMetadataStore> database = state.database();
        for (const auto& [transferID, rollback] : records) {
            if (!rollback) {
                removeRollback(root, transferID);
                continue;
            }
            // A move under way keeps its own record.
            if (state.transferringSessions().contains(rollback->session)) continue;
            const auto lock = std::find_if(locks.begin(), locks.end(), [&](const SessionTransferLock& l) {
                return l.transferID == transferID;
            });
            const bool committing = lock != locks.end() && lock->state != SessionTransferState::offering &&
                                    lock->state != SessionTransferState::streaming &&
                                    lock->state != SessionTransferState::awaitingReady;
            std::optional<Session> row;
            if (!committing && database) {
                try {
                    auto load = [database, id = rollback->session] { return database->loadSession(id); };
                    row = co_await callOn(state.blockingExecutor(), std::move(load));
                } catch (...) {
                    logDroppedError(LogCategory::store, "Could not read a moving chat back");
                    continue;
                }
            }
            const bool stays = row && !row->movedToDeviceID && row->worktreePath;
            std::optional<Project> project;
            if (stays)
                if (auto found = state.projectsByID().find(row->projectID);
                    found != state.projectsByID().end())
                    project = found->second;
            // Its project not loaded (yet): the record waits for a later recovery.
            if (stays && !project) continue;
            auto settle = [root, transferID, rollback = *rollback, row, project] {
                if (row && project)
                    giveBack(worktreeGit(*project, *row->worktreePath), *row->worktreePath, rollback,
                             std::nullopt);
                removeRollback(root, transferID);
            };
            co_await callOn(state.blockingExecutor(), std::move(settle));
        }
    }

    static std::string quoted(const std::string& title) { return "\"" + title + "\""; }
};

using OutBodies = TransfersOutBodies;

asio::awaitable<void> giveBackInterruptedSnapshots(AppStoreState& state,
                                                   std::vector<SessionTransferLock> locks) {
    co_await OutBodies::giveBackInterrupted(state, std::move(locks));
}

asio::awaitable<void> Transfers::transferSession(SessionSummary row, TransferDestination destination) {
    if (row.hostID) {
        ClientMsg request = ClientMsg::requestSessionTransfer(row.id, destination.deviceID);
        co_await sendToPeer(state_, std::move(request), *row.hostID, row.title);
        co_return;
    }
    co_await moveSessionToPeer(row.id, destination.deviceID, destination.label);
}

asio::awaitable<void> Transfers::moveSessionToPeer(SessionID session, std::string destination,
                                                   std::string label) {
    std::exception_ptr error;
    try {
        co_await moveSession(std::move(session), std::move(destination));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) state_.setLastError(transferErrorMessage(error, label));
}

asio::awaitable<void> Transfers::transferSession(SessionID session, std::string destination) {
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                     "transfer requested by peer \u2192 " +
                                         remoteAccess_.meshHostLabel(destination),
                                     "session " + session.rawValue().substr(0, 8), state_.now()());
    co_await moveSession(std::move(session), std::move(destination));
}

asio::awaitable<void> Transfers::moveSession(SessionID id, std::string destination) {
    // The move outlives any caller's hold on the store: a rollback must find it.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    AppStoreState& state = state_;
    if (state.transferringSessions().contains(id) || chats_.deletingSessions().contains(id) ||
        !state.controllers().contains(id))
        throw OutBodies::rejected(TransferRejectReason::internalError(),
                                  "Session not found or already moving.");

    // Detach with no suspension since the guard: a second move, or a delete, sees the flag.
    OutBodies::Detached detached;
    detached.id = id;
    detached.controller = state.controllers().at(id);
    state.modifyTransferringSessions([&](auto& ids) { ids.insert(id); });
    for (const SessionSummary& row : state.summaries())
        if (row.id == id) {
            detached.row = row;
            break;
        }
    detached.wasOpen = state.openSessionID() == id;
    if (auto observer = state.observers().find(id); observer != state.observers().end()) {
        observer->second.cancel();
        state.modifyObservers([&](auto& all) { all.erase(id); });
    }
    if (state.projectors().contains(id)) state.modifyProjectors([&](auto& all) { all.erase(id); });
    state.modifyControllers([&](auto& all) { all.erase(id); });
    state.modifySummaries(
        [&](auto& rows) { std::erase_if(rows, [&](const SessionSummary& r) { return r.id == id; }); });
    if (detached.wasOpen) state.setOpenSessionID(std::nullopt);
    // Every way out of the move below says it ended (`noteMoveEnded`), exactly once.
    movingTo_.insert(destination);
    bool endNoted = false;

    std::optional<GitRunner> git;
    std::optional<OutBodies::Rollback> snapshotBefore;
    std::optional<std::string> snapshotCommit;
    const fs::path rollbackRoot = OutBodies::rollbackRoot(state.transcriptsDir());
    // Named before the snapshot commit, so that its record of the worktree goes by the move's name.
    const std::string transferID = makeUUIDString();
    std::string worktreePath;
    std::shared_ptr<SessionDavevaCopy> package;
    bool channelOpen = false;
    bool pastCommit = false;
    std::string title;

    // Everything a failure before the commit undoes, in reverse order of doing it.
    auto rollBack = [&]() -> asio::awaitable<void> {
        if (package) {
            auto cleanup = [package] { package->cleanup(); };
            co_await callOn(state.blockingExecutor(), std::move(cleanup));
        }
        if (snapshotBefore) {
            auto undo = [git, worktreePath, rollbackRoot, transferID, before = *snapshotBefore,
                         commit = snapshotCommit] {
                OutBodies::giveBack(git, worktreePath, before, commit);
                OutBodies::removeRollback(rollbackRoot, transferID);
            };
            co_await callOn(state.blockingExecutor(), std::move(undo));
        }
        if (channelOpen) co_await closeTransferChannelTo(destination);
        OutBodies::restore(*this, detached);
    };

    std::exception_ptr failure;
    try {
        const SessionController::Snapshot snapshot = co_await detached.controller->snapshot();
        const Session session = snapshot.session;
        title = session.title;
        const auto projectIt = state.projectsByID().find(session.projectID);
        if (projectIt == state.projectsByID().end())
            throw OutBodies::rejected(TransferRejectReason::internalError(), "Project not found.");
        const Project project = projectIt->second;

        const bool parent = co_await isParentOfLiveChild(id);
        if (auto reason = TransferClassifier::sessionReject(session, project, parent))
            throw OutBodies::rejected(*reason);

        auto shapeProbe = [root = project.rootPath] { return TransferGitProbe{}.repoShape(root); };
        const RepoTransferShape shape = co_await callOn(state.blockingExecutor(), std::move(shapeProbe));
        // A repository whose shape could not be told is not moved: a shallow or partial clone
        // would arrive unusable, so an unknown shape refuses like a known bad one.
        if (auto reason = shape.rejectReason()) throw OutBodies::rejected(*reason);

        if (!co_await canTransferTo(destination))
            throw OutBodies::disconnected("The other computer isn't connected or can't receive transfers.");
        std::shared_ptr<TransferChannel> channel = co_await openTransferChannelTo(destination);
        if (!channel) throw OutBodies::disconnected("The other computer isn't connected.");
        channelOpen = true;

        if (!session.worktreePath || !session.branch || !session.baseSHA)
            throw OutBodies::rejected(TransferRejectReason::noWorktree());
        worktreePath = *session.worktreePath;
        const Worktree worktree{id, worktreePath, *session.branch, *session.baseSHA, session.createdAt};

        // The snapshot commit stages everything and commits it. The head and the index's tree
        // before it, recorded on disk first, let a move that does not go through give the
        // user's work back exactly as it was: staged what was staged, untracked what was not
        // tracked, also after a crash.
        std::shared_ptr<WorktreeManaging> manager = state.worktrees();
        struct Committed {
            std::optional<GitRunner> git;
            std::optional<OutBodies::Rollback> before;
            std::optional<std::string> after;
            bool unrecorded = false;
        };
        auto commit = [manager, worktree, project, rollbackRoot, transferID] {
            Committed out;
            out.git = OutBodies::worktreeGit(project, worktree.path);
            if (std::optional<std::string> head = OutBodies::head(out.git, worktree.path)) {
                out.before = OutBodies::Rollback{worktree.sessionID, *head,
                                                 OutBodies::indexTree(out.git, worktree.path)};
                if (!OutBodies::writeRollback(rollbackRoot, transferID, *out.before)) {
                    out.unrecorded = true;
                    out.before.reset();
                    return out;
                }
            }
            try {
                if (manager)
                    manager->finalize(worktree, project,
                                      CommitOption::autoCommit(OutBodies::snapshotMessage));
            } catch (...) {
                logDroppedError(LogCategory::git, "Could not commit a moving chat's work");
            }
            out.after = OutBodies::head(out.git, worktree.path);
            return out;
        };
        Committed committed = co_await callOn(state.blockingExecutor(), std::move(commit));
        if (committed.unrecorded)
            throw OutBodies::rejected(TransferRejectReason::internalError(),
                                      "Couldn't record the session's work before moving it.");
        git = committed.git;
        snapshotBefore = committed.before;
        if (committed.before && committed.after && committed.before->head != *committed.after)
            snapshotCommit = committed.after;
        const std::string headSHA = committed.after.value_or(*session.baseSHA);

        auto identityProbe = [root = project.rootPath] { return GitRepositoryProbe{}.identity(root); };
        const RepositoryIdentity identity =
            co_await callOn(state.blockingExecutor(), std::move(identityProbe));
        const ProjectDescriptor descriptor = identity.describing(project);
        const std::optional<fs::path> native = co_await detached.controller->locateNativeTranscript();

        SessionDavevaCopy::Preparation preparation{
            .transferID = transferID,
            .session = session,
            .project = project,
            .projectDescriptor = descriptor,
            .worktree = worktree,
            .transcriptURL = session.transcriptPath,
            .nativeTranscriptURL = native,
            .branchTipSHA = headSHA,
            .transcriptHeaderVersion = 1,
            .stagingRoot = transferStagingRoot(state.transcriptsDir()),
            .worktrees = manager,
        };
        const fs::path stagingDir = preparation.stagingRoot / preparation.transferID;
        auto prepare = [preparation = std::move(preparation)]() mutable {
            return SessionDavevaCopy::prepare(std::move(preparation));
        };
        std::optional<std::string> packagingFailure;
        try {
            package = co_await callOn(state.blockingExecutor(), std::move(prepare));
        } catch (...) {
            packagingFailure = describe(std::current_exception());
        }
        if (packagingFailure) {
            // The copies made before the failure go with their folder.
            auto remove = [stagingDir] {
                std::error_code ec;
                fs::remove_all(stagingDir, ec);
            };
            co_await callOn(state.blockingExecutor(), std::move(remove));
            throw OutBodies::rejected(TransferRejectReason::internalError(),
                                      "Couldn't package the session: " + *packagingFailure);
        }

        state.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                        "transfer out: " + OutBodies::quoted(title) + " \u2192 " +
                                            remoteAccess_.meshHostLabel(destination),
                                        std::nullopt, state.now()());
        SessionTransferCoordinator::Config config;
        config.window = transferTiming_.window;
        config.acceptTimeout = transferTiming_.acceptTimeout;
        config.chunkAckTimeout = transferTiming_.chunkAckTimeout;
        config.readyTimeout = transferTiming_.readyTimeout;
        config.commitTimeout = transferTiming_.commitTimeout;
        auto coordinator = SessionTransferCoordinator::create(
            state.engineExecutor(), state.blockingExecutor(),
            SessionTransferCoordinator::Arguments{session, project, worktree, destination, package, channel,
                                                  state.database(), manager, config});

        std::exception_ptr runError;
        try {
            const Date started = state.now()();
            co_await coordinator->run(started);
        } catch (...) {
            runError = std::current_exception();
        }
        const bool unconfirmed = isCommittedButUnconfirmed(runError);
        if (!runError || unconfirmed) {
            if (!runError)
                state.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                                "transfer out: " + OutBodies::quoted(title) +
                                                    " committed to " +
                                                    remoteAccess_.meshHostLabel(destination),
                                                std::nullopt, state.now()());
            else
                state.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer,
                                                MeshDiagnosticsLevel::warning,
                                                "transfer out: " + OutBodies::quoted(title) +
                                                    " committed but unconfirmed \u2014 recovery finishes it",
                                                std::nullopt, state.now()());
            pastCommit = true;
            // The chat is the other computer's from here: its work is never given back.
            auto forget = [rollbackRoot, transferID] { OutBodies::removeRollback(rollbackRoot, transferID); };
            co_await callOn(state.blockingExecutor(), std::move(forget));
            co_await closeTransferChannelTo(destination);
            co_await noteTransferLanding(id, destination, project.id);
            co_await finalizeMovedTeardown(id, detached.controller);
            // An unconfirmed commit is sent again at once when the receiver is still linked,
            // else as its link comes back.
            endNoted = true;
            noteMoveEnded(destination, unconfirmed);
            if (runError) std::rethrow_exception(runError);
            co_return;
        }
        // The coordinator's cancel went over a link that may already be gone.
        noteOwedTransferCancel(package->transferID(), destination);
        state.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::error,
                                        "transfer out: " + OutBodies::quoted(title) +
                                            " failed pre-tombstone \u2014 session stays",
                                        describe(runError), state.now()());
        std::rethrow_exception(runError);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only before the commit (the committed paths returned or raised above, after the
    // teardown had already taken the chat away).
    if (pastCommit) {
        // The commit was sent: whatever went wrong since, the lock says tombstoned still.
        if (!endNoted) noteMoveEnded(destination, true);
        std::rethrow_exception(failure);
    }
    std::exception_ptr rollBackFailure;
    try {
        co_await rollBack();
    } catch (...) {
        rollBackFailure = std::current_exception();
    }
    // Only once the move's channel is closed: a resent commit that waited opens its own.
    noteMoveEnded(destination, false);
    if (rollBackFailure) std::rethrow_exception(rollBackFailure);
    std::rethrow_exception(failure);
}

} // namespace morvane
