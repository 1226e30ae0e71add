// What the open chat's detail column asks of the store beyond the chat operations: the
// container download it shows while a turn runs, and the chats whose token waits for a sign-in. The
// composer's typing presence is a domain of its own (AppStore/ComposerTyping).

#include <cstdint>
#include <map>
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

void OpenChat::signInWaitChanged(const SessionID& id, bool waiting) {
    requireMainThread(*state_.mainExecutor(), "signInWaitChanged");
    std::map<SessionID, std::int64_t> waits = table_.signInWaits();
    // The end of one call may come before the news of its beginning: the count passes through
    // below zero and comes back.
    const std::int64_t count = (waits[id] += waiting ? 1 : -1);
    if (count == 0) waits.erase(id);
    table_.setSignInWaits(std::move(waits));
}

bool OpenChat::waitsForSignIn(const SessionID& id) const {
    const auto found = table_.signInWaits().find(id);
    return found != table_.signInWaits().end() && found->second > 0;
}

} // namespace morvane
