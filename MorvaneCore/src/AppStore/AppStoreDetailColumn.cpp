// What the open chat's detail column asks of the store beyond the chat operations: the
// container download it shows while a turn runs, and the composer's typing presence.

#include <string>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MainExecutor.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::refreshContainerDownload() {
    // The container manager reports no download progress yet, so there is never one to show;
    // a stale value would keep a finished download on screen.
    if (containerDownload()) setContainerDownload(std::nullopt);
    co_return;
}

void AppStore::composerDraftChanged(const SessionID&, const std::string&) {
    requireMainThread(*mainExecutor(), "composerDraftChanged");
}

void AppStore::composerDraftEnded(const SessionID&) {
    requireMainThread(*mainExecutor(), "composerDraftEnded");
}

} // namespace morvane
