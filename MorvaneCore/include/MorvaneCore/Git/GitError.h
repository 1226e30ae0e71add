#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

namespace morvane {

// Why a git run, or a git operation built on runs, failed. Shared by everything that runs git.
// A non-zero exit status is not an error of the runner; operations that cannot accept one say
// so with `commandFailed`. Two errors are equal when their case and every payload are equal.
class GitError : public std::exception {
public:
    // git could not be started, or a redirection file could not be opened:
    // "<executable>: <the system's description>".
    struct SpawnFailed {
        std::string message;
        friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
    };
    // git ran and ended with a status the caller does not accept. `command` is a readable
    // label ("git " and the arguments, as a rule); `stderr` is untrimmed.
    struct CommandFailed {
        std::string command;
        std::int32_t status = 0;
        std::string stderr;
        friend bool operator==(const CommandFailed&, const CommandFailed&) = default;
    };
    // The time-out expired and git was terminated. `command` is the executable, one space and
    // the arguments joined with single spaces; `seconds` is the time-out that was given.
    struct TimedOut {
        std::string command;
        double seconds = 0;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    // A folder that is not inside a git repository.
    struct NotAGitRepo {
        std::string path;
        friend bool operator==(const NotAGitRepo&, const NotAGitRepo&) = default;
    };
    // A base reference could not be resolved to a commit.
    struct BaseResolutionFailed {
        std::string ref;
        std::string stderr;
        friend bool operator==(const BaseResolutionFailed&, const BaseResolutionFailed&) = default;
    };
    // A working tree has uncommitted changes where a clean one is required.
    struct DirtyTree {
        std::string path;
        friend bool operator==(const DirtyTree&, const DirtyTree&) = default;
    };
    // No free folder could be found for a new worktree.
    struct WorktreeExists {
        std::string path;
        friend bool operator==(const WorktreeExists&, const WorktreeExists&) = default;
    };

    // git has no name or e-mail address to make a commit with in `folder` (none configured, and
    // none it could work out): the message says what to set and where, instead of git's own.
    struct IdentityMissing {
        std::string folder;
        friend bool operator==(const IdentityMissing&, const IdentityMissing&) = default;
    };

    using Case = std::variant<SpawnFailed, CommandFailed, TimedOut, NotAGitRepo, BaseResolutionFailed,
                              DirtyTree, WorktreeExists, IdentityMissing>;

    static constexpr std::string_view identityMissingMessage =
        "Git has no name and email to make the commit with: set them in a terminal with "
        "git config --global user.name \"Your Name\" and git config --global user.email you@example.com, "
        "then try again.";

    explicit GitError(Case value);

    static GitError spawnFailed(std::string message) { return GitError(SpawnFailed{std::move(message)}); }
    static GitError commandFailed(std::string command, std::int32_t status, std::string stderr) {
        return GitError(CommandFailed{std::move(command), status, std::move(stderr)});
    }
    static GitError timedOut(std::string command, double seconds) {
        return GitError(TimedOut{std::move(command), seconds});
    }
    static GitError notAGitRepo(std::string path) { return GitError(NotAGitRepo{std::move(path)}); }
    static GitError baseResolutionFailed(std::string ref, std::string stderr) {
        return GitError(BaseResolutionFailed{std::move(ref), std::move(stderr)});
    }
    static GitError dirtyTree(std::string path) { return GitError(DirtyTree{std::move(path)}); }
    static GitError worktreeExists(std::string path) { return GitError(WorktreeExists{std::move(path)}); }
    static GitError identityMissing(std::string folder) {
        return GitError(IdentityMissing{std::move(folder)});
    }

    const Case& value() const { return value_; }
    // The payload when the error is of case T, else null: `if (auto* f = e.as<GitError::CommandFailed>())`.
    template <class T> const T* as() const { return std::get_if<T>(&value_); }

    // A line for logs, made from the case and its payload; the interface words its own message.
    // That of IdentityMissing is the sentence a user is shown.
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const GitError& a, const GitError& b) { return a.value_ == b.value_; }

private:
    Case value_;
    std::string message_;
};

// The caller's cancellation ended a git run (git and its process group were terminated).
class GitRunCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The git command was cancelled."; }
};

} // namespace morvane
