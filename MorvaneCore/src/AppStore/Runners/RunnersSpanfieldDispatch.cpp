// What the mesh dispatch asks of the store around a chat it hands to another host: settling a
// parked dispatch once it started somewhere, and the URL that host clones the project from.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Git/RemoteURLCredentials.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

void Runners::resolvePendingSpanfield(const std::string& recordID, const std::string&,
                                      const SessionID& landedSession) {
    const bool wasOpen = state_.openPendingSpanfield() && state_.openPendingSpanfield()->id == recordID;
    state_.modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == recordID; });
    });
    if (!wasOpen) return;
    state_.setOpenPendingSpanfield(std::nullopt);
    state_.setOpenSessionID(landedSession);
}

boost::asio::awaitable<std::optional<std::string>> Runners::projectCloneURL(Project project) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    auto ask = [root = project.rootPath] { return GitRepositoryProbe{}.remoteURL(root, "origin"); };
    std::optional<std::string> url;
    try {
        url = co_await callOn(state_.blockingExecutor(), std::move(ask));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not ask git for the origin of " + project.rootPath);
        co_return std::nullopt;
    }
    // A repository without an origin, or a folder git cannot read, has nothing another host
    // could clone.
    if (!url) co_return std::nullopt;
    // The URL goes to another host: it keeps what ssh needs and nothing that authenticates.
    co_return RemoteURLCredentials::withoutSecret(*url);
}

} // namespace morvane
