// How a change of one chat's settings is made: by the controller of a local chat, then copied
// out to the open chat, the sidebar and the peers.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

boost::asio::awaitable<void> AppStore::mutateSession(SessionID id, SessionChange change) {
    auto found = controllers().find(id);
    if (found == controllers().end()) co_return;
    auto self = shared_from_this();
    std::shared_ptr<SessionController> controller = found->second;
    co_await change(*controller);
    // Taken after the change, so it holds whatever else the controller did meanwhile too.
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    // Another chat may have been opened while the change ran; its record stays.
    if (openSessionID() == id) setOpenSession(snapshot.session);
    upsertSummary(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    broadcast(
        HostBroadcast::sessionUpdated(openChat_->wireSummary(snapshot.session, snapshot.pendingApprovals)));
}

} // namespace morvane
