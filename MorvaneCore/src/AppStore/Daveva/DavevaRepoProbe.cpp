/*
 * Builds the pair of callbacks through which DavevaService learns a repository's transfer shape
 * and identity, each running its Git probe afresh on the root it is given.
 */
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"

#include <string>
#include <utility>

#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Transfer/TransferGitProbe.h"

namespace morvane {

DavevaService::RepoProbe davevaRepoProbe(GitRunner git) {
    DavevaService::RepoProbe probe;
    probe.shape = [git](const std::string& root) {
        const RepoTransferShape shape = TransferGitProbe{git}.repoShape(root);
        return DavevaService::RepoShape{.isShallow = shape.isShallow,
                                        .isPartialClone = shape.isPartialClone,
                                        .usesLFS = shape.usesLFS,
                                        .probeFailed = shape.probeFailed};
    };
    // This lambda moves the runner, so it has to come after the shape lambda, which copies it.
    probe.identity = [git = std::move(git)](const std::string& root) {
        return GitRepositoryProbe{git}.identity(root);
    };
    return probe;
}

} // namespace morvane
