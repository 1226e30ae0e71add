/*
 * Turns each kind of git failure into text while the error is being built, so the message is ready
 * before it is asked for and stays beside the case it came from.
 */
#include "MorvaneCore/Git/GitError.h"

#include <type_traits>

namespace morvane {

GitError::GitError(Case value) : value_(std::move(value)) {
    // Visits value_ and not value, which the initialiser has already moved from.
    message_ = std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // The branch is picked at compile time for each alternative; one added without a
            // branch here still compiles and gets the identity-missing text.
            if constexpr (std::is_same_v<T, SpawnFailed>)
                return "spawnFailed: " + c.message;
            else if constexpr (std::is_same_v<T, CommandFailed>)
                return "commandFailed: " + c.command + " (status " + std::to_string(c.status) +
                       "): " + c.stderr;
            else if constexpr (std::is_same_v<T, TimedOut>)
                return "timedOut: " + c.command + " after " + std::to_string(c.seconds) + " s";
            else if constexpr (std::is_same_v<T, NotAGitRepo>)
                return "notAGitRepo: " + c.path;
            else if constexpr (std::is_same_v<T, BaseResolutionFailed>)
                return "baseResolutionFailed: " + c.ref + ": " + c.stderr;
            else if constexpr (std::is_same_v<T, DirtyTree>)
                return "dirtyTree: " + c.path;
            else if constexpr (std::is_same_v<T, WorktreeExists>)
                return "worktreeExists: " + c.path;
            else
                return std::string(identityMissingMessage);
        },
        value_);
}

} // namespace morvane
