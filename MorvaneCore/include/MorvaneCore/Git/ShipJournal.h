#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Where each project's integration stands, kept on disk so that one cut off by a crash (a kill,
// a power cut) can be settled at the next start: its detached integration worktree removed, a
// rebase of the session aborted, and a checkout of a target that had already moved brought up to
// it as the integrator does. Records of the integrations that worked in the user's checkout
// itself are undone as those did: a merge aborted, a squash dropped with "reset --merge", and
// the work set aside there popped back. The user's checkout is never reset hard.
//
// One file per project (its id through safePathComponent), mode 0600 in a folder of mode 0700,
// replaced whole by an atomic rename after an fsync; at most one integration per project runs
// at a time, so one record per project is enough.
//
// A chat's merge of its parent into its own worktree (the update when it is granted files) is
// kept the same way, one file per chat: a merge cut off after it stopped on conflicts and before
// it was undone would leave the chat's worktree in the middle of it, and its next ship failing.
//
// Threads: immutable; members may be called from any thread. `settle` must run before any
// integration of the process starts.
class ShipJournal {
public:
    // The step an integration is about to take; each is recorded before it runs.
    enum class Step {
        stash,    // setting aside the integration folder's own work
        checkout, // making the detached integration worktree (older records: switching the root)
        merge,    // merging the session branch into the target (a merge commit)
        squash,   // staging the squashed session branch in the integration worktree
        commit,   // committing the staged squash
        rebase,   // rebasing the session branch onto the target in the session worktree
        forward,  // moving the target (and its checkout's files) to the integrated commit
        pop,      // putting the set-aside work back
        resync,   // merging the target back into the session worktree
    };

    struct Entry {
        std::string folder;          // where the target is checked out
        std::string sessionWorktree; // the chat's worktree (rebase, resync)
        std::string target;          // the target branch
        Step step = Step::stash;
        // The set-aside work's stash commit, once there is one; before it, the stash's top as it
        // was, so that an entry pushed by a stash that was cut off can be told apart.
        std::optional<std::string> stashCommit;
        std::optional<std::string> stashTopBefore;
        // The integration folder's HEAD before anything was brought in; for an integration in a
        // detached worktree, the target's commit it started from.
        std::optional<std::string> headBefore;
        // The detached worktree the integration works in; none in records of the integrations
        // that worked in `folder` itself.
        std::optional<std::string> scratch;
        // The commit the target is being moved to, once there is one.
        std::optional<std::string> advancedTo;
        // False when a merge or rebase of someone else's was already stopped where the step runs:
        // it is then never aborted.
        bool undoable = true;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // What settling could not put right, for the store's `lastError`.
    struct Failure {
        ProjectID project;
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    // `folder` is made (0700, checked as the user's own) on the first record.
    explicit ShipJournal(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // Replaces the project's record; throws std::system_error (or UnsafePathError) when it
    // cannot be written, so that no step runs unrecorded.
    void record(const ProjectID& project, const Entry& entry) const;
    // Removes the project's record; a failure is logged.
    void clear(const ProjectID& project) const;
    // The project's record; none when there is none or it cannot be read.
    std::optional<Entry> read(const ProjectID& project) const;

    // A chat's merge of its parent, recorded before it runs.
    struct ParentMerge {
        std::string root;         // the project's repository, which records the worktree
        std::string worktree;     // the chat's worktree
        std::string headBefore;   // its HEAD before the merge
        std::string parentCommit; // the commit merged in
        friend bool operator==(const ParentMerge&, const ParentMerge&) = default;
    };

    // Replaces the chat's record, throwing as `record` does; `clearParentMerge` removes it.
    void recordParentMerge(const SessionID& session, const ParentMerge& merge) const;
    void clearParentMerge(const SessionID& session) const;

    // Settles every record in `folder` and removes it: undoes the step it names, pops the
    // set-aside work when it is still in the stash list, and answers what failed (a pop that
    // could not be made names the stash commit that keeps the work). Records that cannot be read
    // or that name a folder that is gone are removed and logged. A chat's merge of its parent is
    // aborted when the worktree is still in the middle of that very merge (its HEAD and
    // MERGE_HEAD the recorded ones), and left alone otherwise. A missing folder has nothing to
    // settle.
    static std::vector<Failure> settle(const std::filesystem::path& folder, const GitRunner& git);

    static std::string stepName(Step step);
    static std::optional<Step> stepNamed(std::string_view name);

private:
    std::filesystem::path fileFor(const ProjectID& project) const;
    std::filesystem::path parentMergeFileFor(const SessionID& session) const;
    void replaceFile(const std::filesystem::path& path, const std::string& data) const;
    void removeRecord(const std::filesystem::path& path, const std::string& what) const;

    std::filesystem::path folder_;
};

} // namespace morvane
