#pragma once

// What the trunk's landing and recovery share: running blocking git work off the strand and
// the configuration every trunk commit is made with.

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane::skerrow {

// The body of a blocking call, spawned on the blocking executor; the awaiting body resumes on
// the strand when it returns.
template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> blocking(Work work) {
    co_return work();
}

// Agents' paths name files, never patterns: "*.c" is the file of that name.
inline const GitRunner::Environment literalPaths{{"GIT_LITERAL_PATHSPECS", "1"}};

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
