#pragma once

// What the trunk's parts share: running blocking git work off the strand, git runs whose
// failure to run is an answer, and the configuration every trunk commit is made with.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane::skerrow {

// A git command line after "git".
using Arguments = std::vector<std::string>;

// The body of a blocking call, spawned on the blocking executor; the awaiting body resumes on
// the strand when it returns.
template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> blocking(Work work) {
    co_return work();
}

// One git run; none when git could not be started, timed out or was cancelled, which the caller
// treats as "could not run" rather than letting it escape to the store.
inline std::optional<GitCommandResult> tryRun(const GitRunner& git, const std::vector<std::string>& arguments,
                                              const std::string& folder,
                                              const GitRunner::Environment& env = {}) {
    try {
        return git.run(arguments, folder, env);
    } catch (const GitError&) {
    } catch (const GitRunCancelled&) {
    }
    return std::nullopt;
}

inline bool ranWithStatusZero(const std::optional<GitCommandResult>& result) {
    return result && result->ok();
}

// Agents' paths name files, never patterns: "*.c" is the file of that name.
inline const GitRunner::Environment literalPaths{{"GIT_LITERAL_PATHSPECS", "1"}};

// The promotion's own detached worktree (`promote` beside the trunk) put back on its commit with
// nothing staged, no file of ours left over and no squash or merge message: a promotion killed
// between its squash and its commit leaves SQUASH_MSG and a staged index, which the next
// promotion would otherwise start on. True when the worktree is there and settled, or not there.
bool settlePromoteWorktree(const GitRunner& git, const std::filesystem::path& promotePath);

// The identity and signing of one commit: options before "commit", its extra environment and
// the removal of any key material written for it, run once whatever the commit's outcome.
class CommitConfiguration {
public:
    // The configured credentials; without a usable signing key the commit is explicitly
    // unsigned, whatever the user's git configuration says.
    explicit CommitConfiguration(const ProjectCloner::Credentials& credentials);
    CommitConfiguration(const CommitConfiguration&) = delete;
    CommitConfiguration& operator=(const CommitConfiguration&) = delete;
    ~CommitConfiguration();

    std::vector<std::string> arguments(const std::vector<std::string>& command) const;
    GitRunner::Environment environment(const GitRunner::Environment& extra) const;

private:
    ProjectCloner::CommitCredentials credentials_;
};

} // namespace morvane::skerrow
