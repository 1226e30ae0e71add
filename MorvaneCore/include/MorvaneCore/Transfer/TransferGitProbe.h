#pragma once

// Which repositories a chat's move can carry, and the identity by which two computers recognise
// that two checkouts are the same repository (see Git/RepositoryIdentity.h).

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneProtocol/TransferMessages.h"

namespace morvane {

// The traits of a repository that the transfer's git bundle cannot carry.
struct RepoTransferShape {
    bool isShallow = false;
    bool isPartialClone = false;
    bool hasSubmodules = false;
    bool usesLFS = false;
    // A query that should always answer (git could not start, timed out, or the folder is no
    // repository) did not: the traits above are unknown, and a move is refused rather than
    // risked on a repository we could not look at.
    bool probeFailed = false;

    // The first of probe failure, shallow, partial clone, submodules, large files that holds.
    std::optional<TransferRejectReason> rejectReason() const;
    // The sentence for `rejectReason` (the reason's own, or one for a failed probe).
    std::optional<std::string> rejectMessage() const;

    friend bool operator==(const RepoTransferShape&, const RepoTransferShape&) = default;
};

// Code of a refusal because the repository could not be inspected.
TransferRejectReason repoProbeFailedReason();

// A repository's identity across computers, as the Git area finds it.
using RepoIdentity = RepositoryIdentity;

// Holds nothing but its runner; every query runs git afresh in the repository's root folder
// with no extra environment. The queries block on git (each run bounded by `timeout` seconds):
// call them from a blocking-work executor. Several probes may run at once on any folders.
struct TransferGitProbe {
    GitRunner git{"git"};
    double timeout = GitRunner::defaultTimeout;

    // GitRepositoryProbe::identity with this runner and time-out. Never raises: a failed query
    // makes its half absent (a repository without commits has no root commit, one without
    // "origin" no remote).
    RepoIdentity repoIdentity(const std::string& rootPath) const;

    // Shallow ("rev-parse --is-shallow-repository" says "true"), partial clone (a
    // partialclonefilter on origin, else any "remote.<name>.promisor" setting, whatever its
    // value), submodules (".gitmodules" in the root folder) and large files ("filter=lfs" in the
    // root's ".gitattributes"). Never raises; a shallowness query that fails sets `probeFailed`.
    RepoTransferShape repoShape(const std::string& rootPath) const;

    // RepositoryIdentity::normalizedRemoteOf: clones of one repository compare equal. Pure.
    static std::string normalizeRemote(std::string_view remote);
};

} // namespace morvane
