#include "MorvaneCore/AppStore/State/ProjectMatching.h"

#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

boost::asio::awaitable<std::optional<Project>> projectMatching(AppStoreState& state,
                                                               ProjectDescriptor descriptor) {
    if (auto found = state.projectsByID().find(descriptor.projectID);
        found != state.projectsByID().end() && !found->second.archivedAt)
        co_return found->second;
    // A descriptor that names no repository would match nothing anyway: no probing for it.
    if (!descriptor.rootCommitSHA && !descriptor.normalizedRemote) co_return std::nullopt;
    // One project after another: the list is the user's order, and the first match wins.
    const std::vector<Project> candidates = state.projects();
    for (const Project& project : candidates) {
        if (project.archivedAt) continue;
        auto probe = [root = project.rootPath] { return GitRepositoryProbe{}.identity(root); };
        RepositoryIdentity identity;
        try {
            identity = co_await callOn(state.blockingExecutor(), std::move(probe));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the repository of " + project.rootPath +
                                                    " to match another computer's project");
            continue;
        }
        if (identity.describing(project).matches(descriptor)) co_return project;
    }
    co_return std::nullopt;
}

} // namespace morvane
