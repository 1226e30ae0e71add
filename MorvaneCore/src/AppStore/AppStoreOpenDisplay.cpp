// The open chat's display, copied from its controller as its events are folded.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

boost::asio::awaitable<void>
AppStore::refreshOpenDisplayThrottled(SessionID id, std::shared_ptr<SessionController> controller) {
    co_await refreshOpenDisplayNow(std::move(id), std::move(controller));
}

boost::asio::awaitable<void> AppStore::refreshOpenDisplayNow(SessionID, std::shared_ptr<SessionController>) {
    co_return;
}

bool AppStore::applyOpenTranscript(const std::vector<SharedAgentEvent>& events, const SessionID& id) {
    if (openSessionID() != id || events.size() < openTranscript().size()) return false;
    setOpenTranscript(events);
    setOpenTranscriptVersion(openTranscriptVersion() + 1);
    return false;
}

} // namespace morvane
