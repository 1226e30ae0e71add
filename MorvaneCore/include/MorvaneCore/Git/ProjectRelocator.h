#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {

class MonotonicClock;
class MoveLog;
class UbiquityService;

// The file and git steps of moving a project's repository folder to another place on this
// computer. Chat worktrees live inside the project folder and travel with the copy; git's
// links between the repository and its worktrees hold absolute paths, so they are re-linked
// after the copy. The move job (phases, progress, roll-back) is the store's; it calls, in this
// order: `linkedWorktrees` and `rewrite` on the old root, `prepareICloud` on the old root,
// `copyTree` (while `directoryAllocatedSize` of the destination shows progress), `repairGit`
// and `verify` with the new worktree paths, and last `remove` of the old root. Until that last
// step nothing here changes the old tree, whatever fails; only a worktree outside the project
// folder, which cannot travel with the copy, is re-linked to the copy by git's repair.
//
// Threads: a value without mutable state; its operations may run at once from any thread. Git
// runs block (see GitRunner) for at most 120 seconds each, and `cancel` ends one early with
// GitRunCancelled; the file operations block on the file system.
class ProjectRelocator {
public:
    // How the files standing for not-yet-downloaded placeholders stand; the counts add up to
    // the number of files classified.
    struct PendingStatus {
        int notDownloaded = 0; // no error, and the drive says "not downloaded"
        int errored = 0;       // the drive reports a download error
        int other = 0;         // downloading or here already, no status, or nothing readable
        // "<file name>: <error>" for the first five errored files, in order.
        std::vector<std::string> errorSamples;
        friend bool operator==(const PendingStatus&, const PendingStatus&) = default;
    };
    using Progress = std::function<void(double)>;

    static constexpr double pollSeconds = 0.5;
    static constexpr double ceilingSeconds = 60;
    static constexpr double idleLimitSeconds = 30;
    static constexpr double erroredIdleLimitSeconds = 6;

    // Without a drive service this computer's (LinuxUbiquityService); without a clock the
    // steady one.
    explicit ProjectRelocator(GitRunner git, std::shared_ptr<MoveLog> log = nullptr,
                              std::shared_ptr<UbiquityService> ubiquity = nullptr,
                              std::shared_ptr<MonotonicClock> clock = nullptr);

    GitRunner git;
    // The diagnostic log of the current move, written by the folder preparation.
    std::shared_ptr<MoveLog> log;
    std::shared_ptr<UbiquityService> ubiquity;
    std::shared_ptr<MonotonicClock> clock;

    // The linked worktrees git lists for the repository at `root` (not the root itself):
    // canonical paths in ascending text order. Throws GitError::CommandFailed "git worktree
    // list --porcelain" when git fails, and runner errors.
    std::vector<std::string> linkedWorktrees(const std::string& root, std::stop_token cancel = {}) const;

    // Where `path` lands when the folder `oldRoot` becomes `newRoot`: `newRoot` for the old root
    // itself, `newRoot` joined with the rest for a path inside it (both compared canonical, so
    // through symbolic links too), and `path` as given for anything else, a sibling whose name
    // merely begins with the old root's included.
    static std::string rewrite(std::string_view path, std::string_view oldRoot, std::string_view newRoot);

    // Copies the folder `source` names (a symbolic link at the top is followed) to
    // `destination`, the whole tree with its `.git`: symbolic links inside are copied as
    // links, permissions and modification times kept. Raises std::filesystem::filesystem_error
    // naming the paths when the destination exists already (a dangling link counts), lies
    // inside the source, the source is no folder, or the copy fails (no space, permissions, a
    // file that cannot be copied). The source is only read; a partly written destination is
    // left for the caller to remove.
    void copyTree(const std::string& source, const std::string& destination) const;

    // Re-links the copied repository at `newRoot` with its worktrees at `worktreePaths` in both
    // directions, then prunes records of worktrees that are gone. A worktree inside the new
    // root is pointed at the new root's own record of it before git repairs the rest, so the
    // old repository and its worktrees are never rewritten. Throws GitError::CommandFailed
    // labelled "git worktree repair" and the paths when git's repair fails, or when a worktree's
    // `.git` file is missing or of a shape that names no worktree record (its stderr is a
    // sentence naming the file and what is wrong; nothing has been written then); runner errors.
    void repairGit(const std::string& newRoot, const std::vector<std::string>& worktreePaths,
                   std::stop_token cancel = {}) const;

    // Proves the moved repository works: `newRoot` is a working repository, and each worktree
    // path is linked to it and git works inside it. Throws GitError::CommandFailed "git
    // rev-parse --show-toplevel", "git worktree list --porcelain", "git status --porcelain", or
    // "git worktree verify" with status 1 and "worktree not linked after move: <path>" (the path
    // as given) for the first worktree git does not list; runner errors.
    void verify(const std::string& newRoot, const std::vector<std::string>& worktreePaths,
                std::stop_token cancel = {}) const;

    // Removes the item at `path`, a folder with everything in it; a symbolic link itself, not
    // what it names. Raises std::filesystem::filesystem_error.
    void remove(const std::string& path) const;

    // The bytes the file system has allocated to the folder and everything in it (as `du -sB1`
    // counts them: no link followed, a file with several hard links once), for a tree that may
    // still be growing. Never fails: 0 for a missing folder, 0 for anything unreadable.
    static std::int64_t directoryAllocatedSize(const std::string& folder);

    // Makes a folder that a cloud drive keeps in sync ready to be copied: asks the drive for
    // every placeholder under it and waits, polling every half second, until they have arrived,
    // at most 60 seconds in all, 30 seconds without one arriving, or 6 seconds when every
    // missing file reports an error; then resolves every conflict by keeping the current
    // version. Reports its progress (0 to 1; the download wait fills the first 85 %) through
    // `progress` and what it does to `log`. Never fails; a cancellation of the calling coroutine
    // ends it. The folder walks block: run it where blocking work may run. The relocator is
    // copied, so it need not outlive the wait.
    boost::asio::awaitable<void> prepareICloud(std::string folder, Progress progress = {}) const;

    // The real files of the placeholders under `folder` (".name.icloud" stands for "name"),
    // hidden files included, in walking order; a placeholder whose file is here already is
    // stale and left out.
    static std::vector<std::string> placeholderRealURLs(const std::string& folder);

    // What the drive says of each file.
    PendingStatus classifyPending(const std::vector<std::string>& files) const;
};

} // namespace morvane
