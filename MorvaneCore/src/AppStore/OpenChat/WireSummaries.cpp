// What paired devices see of this computer's chats, and the one way a command about another computer's
// chat leaves this one.

#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

wire::SessionSummary OpenChat::wireSummary(const Session& session,
                                           const std::vector<ApprovalRequest>& pendingApprovals) const {
    return morvane::wireSummary(state_, remoteAccess_.pairedDevices(), session, pendingApprovals);
}

boost::asio::awaitable<void> OpenChat::sendToPeer(ClientMsg message, std::string host, std::string title) {
    return morvane::sendToPeer(state_, std::move(message), std::move(host), std::move(title));
}

} // namespace morvane
