#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "MorvaneCore/Git/GitCommandResult.h"
#include "MorvaneCore/Git/GitError.h"

namespace morvane {

// The one way the engine runs git (and gh, for pull requests). Each run starts the program as
// a child in its own process group, with standard input from /dev/null and the application's
// environment plus GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0 (the caller's extra entries
// win over both), so git never prompts and takes no optional locks.
//
// Threads: a runner is an immutable value; every member may be called from any thread, any
// number of runs at once. The calls block the calling thread until git has ended; run them on
// a blocking-work executor, never on a strand that serves other work. Each call is bounded:
//   - by its time-out (seconds; 0 or less waits for git however long it takes): when it
//     expires, the process group gets SIGTERM, then SIGKILL once git has exited or 3 seconds
//     have passed, and the call throws GitError::TimedOut;
//   - by `cancel`: a stop request does the same and throws GitRunCancelled, also when the
//     token was already stopped before the call (git is started and ended at once);
//   - after git has exited, output still held open by a process git left behind is read for
//     at most 2 more seconds; after a kill the same 2 seconds bound the drain.
// A non-zero exit status is data, not an error: only a failed start, the time-out and the
// cancellation raise from `run` and `runRedirected`.
class GitRunner {
public:
    using Environment = std::map<std::string, std::string>;

    static constexpr double defaultTimeout = 120;

    // A name without "/" is looked up on the PATH of the child's environment, as execvp does
    // (a name that PATH does not find is left to /usr/bin/env, which reports it as status
    // 127); a text with "/" is the program's path.
    explicit GitRunner(std::string executable = "git") : executable(std::move(executable)) {}

    // A chat worktree's folders as the engine's records give them. Whoever can write the
    // worktree can rewrite its ".git" to name a git folder with configuration of their own
    // (core.fsmonitor, hooks) that a discovering git would run on the host; a confined run
    // never looks at it.
    struct Confinement {
        std::string workTree;  // the worktree's folder
        std::string gitDir;    // its private folder in the common folder's "worktrees"
        std::string commonDir; // the repository's common git folder
        friend bool operator==(const Confinement&, const Confinement&) = default;
    };

    std::string executable;
    // When set, every run whose folder is the work tree or lies inside it gets GIT_DIR,
    // GIT_WORK_TREE and GIT_COMMON_DIR from it (over the caller's entries), GIT_PAGER, GIT_EDITOR
    // and GIT_SEQUENCE_EDITOR that start nothing, and command-scope settings (appended to the
    // caller's GIT_CONFIG_COUNT entries) that turn core.fsmonitor off, point core.hooksPath where
    // no hook can be and keep status and diff out of submodules. Where the repository turns
    // worktree configuration on, the sandbox can write the worktree's own "config.worktree", so
    // the settings also set every command it could name (signing, credential helpers, the ssh
    // command and password prompt, and the filters, merge drivers and remote programs it
    // defines) back to what the other configuration says, as git resolves it with includes and
    // conditional includes; its other settings stay. Diffs the engine runs in a worktree pass
    // --no-ext-diff --no-textconv for the diff drivers. Through the environment, so that the git
    // a program such as gh starts is held the same way. Worktree configuration that names where
    // a remote lies or how it is reached (a remote's address, a URL rewrite, a proxy command, an
    // alternate refs command) cannot be set back, since git adds such values up, so a run under
    // it is refused with GitError::CommandFailed naming the keys; the "ext" and "fd" transports,
    // which run a command of the URL's own, are refused whenever that configuration is read. Runs
    // in other folders are unchanged.
    std::optional<Confinement> confinement;

    // Whether git reads worktrees' own "config.worktree" in the repository whose common folder is
    // `commonDir`: only when its configuration turns worktree configuration on, which no sandbox
    // can write. An unreadable configuration counts as turning it on.
    static bool readsWorktreeConfig(const std::string& commonDir);

    // This runner, confined to `worktree`.
    GitRunner confinedTo(Confinement worktree) const {
        GitRunner out = *this;
        out.confinement = std::move(worktree);
        return out;
    }

    // Whether a run in the confined worktree takes place in the view of what the chat's sandbox can
    // reach (a mount namespace holding the worktree and the repository's git folder as a container
    // of the chat's has them, the system's programs read-only, no network and nothing of the
    // user's home): a link, a ".." or a folder swapped while git runs then leads only where the
    // sandbox could already read or write, and git's writes (logs, COMMIT_EDITMSG, the ref HEAD
    // names) land only there. The user's git settings come along in the command scope, signing
    // aside. Off only for a run that must reach a remote with the user's credentials (a push, gh),
    // which reads nothing of the worktree by name. A view that cannot be made fails the run with
    // GitError::SpawnFailed.
    bool inSandboxView = true;

    // This runner, its confined runs made outside the view.
    GitRunner outsideSandboxView() const {
        GitRunner out = *this;
        out.inSandboxView = false;
        return out;
    }

    // Worktrees of the engine's own in which the user's programs run, such as a ship's scratch
    // worktree: a run whose folder is one of them, or lies inside it, and not inside the confined
    // chat worktree, gets GIT_DIR, GIT_WORK_TREE and GIT_COMMON_DIR from it, so that git never
    // finds its folder through a ".git" someone else may have rewritten, and the worktree's own
    // configuration is held back as in a chat (its fsmonitor and hooks folder included), while
    // the user's hooks, fsmonitor, signing and filters run as they would in the user's checkout.
    std::vector<Confinement> pinnedTrees;

    // This runner, with `tree` pinned as well.
    GitRunner pinnedTo(Confinement tree) const {
        GitRunner out = *this;
        out.pinnedTrees.push_back(std::move(tree));
        return out;
    }

    // When set, every run outside the confined chat worktree takes its hooks from this folder
    // (core.hooksPath in the command scope, after every other entry): where the user keeps hooks
    // in the work tree, git would otherwise take them from whichever worktree it runs in, a
    // chat's branch included (see TrustedHooks).
    std::optional<std::string> hooksFolder;

    // This runner, with its hooks from `folder` (none leaves git to find them).
    GitRunner withHooksFrom(std::optional<std::string> folder) const {
        GitRunner out = *this;
        out.hooksFolder = std::move(folder);
        return out;
    }

    // The caller's entries with the settings a run in the confined worktree gets, but not its
    // folders: for a git that works on the worktree from the repository, such as `git worktree
    // remove`, whose own status runs in the worktree. `env` unchanged when not confined. Throws
    // as `run` when the worktree's settings cannot be listed.
    Environment worktreeSettings(const Environment& env = {}, std::stop_token cancel = {}) const;

    // Captures standard output and standard error. Throws GitError::SpawnFailed
    // ("<executable>: <reason>", e.g. for a working folder that does not exist),
    // GitError::TimedOut or GitRunCancelled.
    GitCommandResult run(const std::vector<std::string>& arguments, const std::string& folder,
                         const Environment& env = {}, double timeout = defaultTimeout,
                         std::stop_token cancel = {}) const;

    // Standard input from `stdinFile` (else /dev/null), standard output into `stdoutFile`
    // (created empty, replacing an existing file; else the application's own standard
    // output). Only standard error is captured; the result's `stdout` is empty. A file that
    // cannot be opened throws GitError::SpawnFailed. Otherwise throws as `run`.
    GitCommandResult runRedirected(const std::vector<std::string>& arguments, const std::string& folder,
                                   const Environment& env,
                                   const std::optional<std::filesystem::path>& stdinFile,
                                   const std::optional<std::filesystem::path>& stdoutFile,
                                   double timeout = defaultTimeout, std::stop_token cancel = {}) const;

    // `run` with standard output handed to `onOutput` piece by piece, in order, as git writes it,
    // and never kept: for output of any size (a bundle written to "-"). `onOutput` runs on the
    // calling thread and must not raise. The result's `stdout` is empty; throws as `run`.
    GitCommandResult runStreaming(const std::vector<std::string>& arguments, const std::string& folder,
                                  const Environment& env,
                                  const std::function<void(std::span<const char>)>& onOutput,
                                  double timeout = defaultTimeout, std::stop_token cancel = {}) const;

    // `run`, then the standard output trimmed of white space and line ends when the status is
    // in `acceptStatuses`; otherwise GitError::CommandFailed labelled "git " and the arguments
    // joined with single spaces, with git's untrimmed standard error.
    std::string checked(const std::vector<std::string>& arguments, const std::string& folder,
                        const Environment& env = {}, const std::set<std::int32_t>& acceptStatuses = {0},
                        double timeout = defaultTimeout, std::stop_token cancel = {}) const;

    friend bool operator==(const GitRunner&, const GitRunner&) = default;
};

} // namespace morvane
