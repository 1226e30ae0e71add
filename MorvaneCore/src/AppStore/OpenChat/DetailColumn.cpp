// What the open chat's detail column asks of the store beyond the chat operations: the
// container download it shows while a turn runs. The composer's typing presence is a domain of
// its own (AppStore/ComposerTyping).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> OpenChat::refreshContainerDownload() {
    requireMainThread(*state_.mainExecutor(), "refreshContainerDownload");
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    std::optional<ContainerDownloadProgress> progress;
    if (manager) {
        auto keep = state_.sharedState();
        try {
            progress = co_await manager->controlDownloadProgress();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the container download's progress");
        }
    }
    // No download is an answer too: a stale value would keep a finished download on screen.
    table_.setContainerDownload(std::move(progress));
}

} // namespace morvane
