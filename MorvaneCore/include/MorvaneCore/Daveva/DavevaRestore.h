#pragma once

// Brings what the snapshotter stored back into working state on this computer, from the local
// content store only (whatever replication already brought here):
//   - a session's uncommitted work as a new worktree of the project's repository: the session's
//     branch at the commit the snapshot was based on, the files as they were, the index as it
//     was staged;
//   - a session's native agent transcript, and the chat's own, rebuilt from their segments;
//   - the git pack of one manifest, imported into a repository (also the lock fence's import).
//
// Effects on the repository stay when a later step fails: imported packs, a created branch, an
// added worktree. Only the temporary pack files are always removed; they live in a private
// folder (0700) of their own under the system's temporary folder. Branch names and object names
// taken from manifests, which may come from other computers, are checked before they reach
// git's command line, and every git operand follows "--end-of-options".
//
// An immutable value: copies share the store; every operation may run from any task. Git and
// file work runs on the blocking executor given at construction, store calls on the store's own
// strand, and each operation awaits one step at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {

class DavevaShardStore;

class DavevaRestore {
public:
    // What a worktree restore made.
    struct RestoredSession {
        std::string branch;       // short name, checked out in the new worktree
        std::string branchTipSHA; // the commit the branch points at
        std::optional<std::string> baseSHA;
        std::string worktreePath; // the path given
        bool indexUnavailable = false;
        friend bool operator==(const RestoredSession&, const RestoredSession&) = default;
    };

    // One manifest of a chain with the ID it is stored under.
    struct ChainLink {
        std::string id;
        DavevaManifest manifest;
    };

    // `executor` is a blocking pool's: git's runs and file writes occupy it while they last.
    DavevaRestore(boost::asio::any_io_executor executor, GitRunner git,
                  std::shared_ptr<DavevaShardStore> store, DavevaKeyProvider keyProvider);

    // Rebuilds the session's worktree at `at` from the snapshot `manifestID` (any stored
    // manifest, used as given), or from the session's worktree snapshot head. Imports the
    // project's base-branch history, the session's branch history and the worktree chain, in
    // that order and each oldest first, into `projectRepoPath`; makes the branch at the
    // snapshot's tip unless it is there already; adds the worktree and moves its files, then its
    // index, to the snapshot's. Raises DavevaRestoreError: KeyMissing before anything is read;
    // NoSnapshotForSession; MissingManifest for a gap in a chain, or a tip that lacks (or
    // garbles) its branch, tip or tree; InvalidRef for a branch that is no valid name, before
    // anything is imported; MissingManifest too when the histories imported do not bring the
    // commit the snapshot stands on (its history has not arrived), before the worktree chain is
    // imported; MissingShard, PackApplyFailed;
    // BranchCollision when the branch is at another commit; WorktreeExists.
    // GitError::CommandFailed for a failing "branch", "worktree add" or "read-tree"; what the
    // store, opening and the runner raise. std::invalid_argument for a project that is no UUID.
    boost::asio::awaitable<RestoredSession>
    materializeWorktree(std::string projectRepoPath, std::string projectUUID, std::string sessionID,
                        std::string at, std::optional<std::string> manifestID = {}) const;

    // Writes the session's native transcript, its segments joined from the oldest, to `to`
    // (its folder made as needed, an existing file replaced); answers the newest manifest's
    // backendSessionID. Nothing, and no file touched, when the session has no transcript
    // stream. Raises KeyMissing first, MissingManifest, MissingShard, what opening raises and
    // the file system's errors.
    boost::asio::awaitable<std::optional<std::string>>
    restoreNativeTranscript(std::string projectUUID, std::string sessionID, std::filesystem::path to) const;

    // Writes the chat's own transcript, header and events as the chat's transcript stream holds
    // them (`davevaChatTranscriptStream`), to `to`, as restoreNativeTranscript writes the
    // agent's; true when there was such a stream. Raises as restoreNativeTranscript.
    boost::asio::awaitable<bool> restoreChatTranscript(std::string projectUUID, std::string sessionID,
                                                       std::filesystem::path to) const;

    // Imports the manifest's git pack into the repository at `repoPath`, completing a thin pack
    // from the objects there. Nothing for a manifest that carries no git pack, no shards or an
    // empty payload. Raises MissingShard, PackApplyFailed with git's standard error, what
    // opening, the temporary file and the runner raise; packs imported before stay.
    boost::asio::awaitable<void> apply(DavevaManifest manifest, DavevaCrypto crypto,
                                       std::string repoPath) const;

    // A full hexadecimal object name (40 or 64 lowercase hexadecimal digits): the only form
    // an object name from a manifest is handed to git in.
    static bool isObjectName(const std::string& text);

private:
    struct Bodies;

    boost::asio::any_io_executor executor_;
    GitRunner git_;
    std::shared_ptr<DavevaShardStore> store_;
    DavevaKeyProvider keyProvider_;
};

} // namespace morvane
