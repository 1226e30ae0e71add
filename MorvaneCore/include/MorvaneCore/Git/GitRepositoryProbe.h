#pragma once

// What the engine asks git about a folder before it moves a chat, hands one to another computer
// or makes a project: whether it is a repository and where its top level is, its HEAD commit
// and branch, its remotes, whether its tree is clean, and its identity across computers.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"

namespace morvane {

// Holds nothing but its runner; every query runs git afresh in `folder` with no extra
// environment, each run bounded by `timeout` seconds. The queries block on git: call them from
// a blocking-work executor. Any number may run at once on any folders.
//
// A query answers what git answers and never raises for git's sake: a folder that is no
// repository, git that cannot start or that runs out of time, and a status git does not give
// for an answer all leave the answer absent (or empty, or false as each says). Only a stop
// request on `cancel` raises, with GitRunCancelled.
struct GitRepositoryProbe {
    GitRunner git{"git"};
    double timeout = GitRunner::defaultTimeout;

    // The repository's top level folder as git prints it; none for a folder outside every work
    // tree (no repository, a bare one, or a ".git" folder itself).
    std::optional<std::string> topLevel(const std::string& folder, std::stop_token cancel = {}) const;

    // The commit HEAD names; none before the first commit.
    std::optional<std::string> headCommit(const std::string& folder, std::stop_token cancel = {}) const;

    // The branch HEAD is on ("main"), also before its first commit; none for a detached HEAD.
    std::optional<std::string> branch(const std::string& folder, std::stop_token cancel = {}) const;

    // The names of the configured remotes, in git's order.
    std::vector<std::string> remoteNames(const std::string& folder, std::stop_token cancel = {}) const;

    // The URL git fetches `remote` from ("remote get-url": insteadOf rules applied), trimmed;
    // none for a remote that is not configured or an empty URL. May hold credentials: see
    // RemoteURLCredentials before it is shown or sent.
    std::optional<std::string> remoteURL(const std::string& folder, const std::string& remote,
                                         std::stop_token cancel = {}) const;

    // Whether the work tree and the index match HEAD, with no untracked file that is not
    // ignored; none when git cannot tell (no repository).
    std::optional<bool> isClean(const std::string& folder, std::stop_token cancel = {}) const;

    // The smallest root commit of HEAD's history, so that every computer names the same one of
    // a history with several; none before the first commit.
    std::optional<std::string> rootCommit(const std::string& folder, std::stop_token cancel = {}) const;

    // The root commit and the normalised URL of "origin" (RepositoryIdentity::normalizedRemoteOf);
    // both are asked, the second also when the first has no answer.
    RepositoryIdentity identity(const std::string& folder, std::stop_token cancel = {}) const;
};

} // namespace morvane
