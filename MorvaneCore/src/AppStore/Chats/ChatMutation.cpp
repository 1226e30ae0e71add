// How a change of one chat's settings is made: by the controller of a local chat, then copied
// out to the open chat, the sidebar and the peers; or, for another computer's open chat, as a command
// to that Mac.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

boost::asio::awaitable<void> Chats::mutateSession(SessionID id, SessionChange change) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto hold = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    co_await change(*controller);
    // Taken after the change, so it holds whatever else the controller did meanwhile too.
    SessionController::Snapshot snapshot = co_await controller->snapshot();
    // Another chat may have been opened while the change ran; its record stays.
    if (state_.openSessionID() == id) state_.setOpenSession(snapshot.session);
    state_.events().rowChanged(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    state_.events().broadcast(HostBroadcast::sessionUpdated(
        wireSummary(state_, remoteAccess_.pairedDevices(), snapshot.session, snapshot.pendingApprovals)));
}

boost::asio::awaitable<bool> Chats::commandOpenSessionOwner(ClientMsg message, std::string host,
                                                            std::optional<std::string> title) {
    auto hold = state_.sharedState();
    std::shared_ptr<PeerClient> client = state_.peerClient();
    bool sent = false;
    if (client) sent = co_await client->sendCommand(std::move(message), host);
    if (!sent) {
        // Dropping the user's change, answer or message without a word would leave them waiting
        // for a result that never comes.
        state_.setLastError(title.value_or("That chat") +
                            "\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.");
    }
    co_return sent;
}

boost::asio::awaitable<bool> Chats::sendToOpenSessionOwner(std::function<ClientMsg(const SessionID&)> message,
                                                           std::function<void(Session&)> onSent) {
    const std::optional<std::string> host = state_.openHostID();
    const std::optional<SessionID> id = state_.openSessionID();
    if (!host || !id) co_return false;
    auto hold = state_.sharedState();
    // Named from the chat the command is about, even when another one was opened meanwhile.
    std::optional<std::string> title;
    if (state_.openSession()) title = state_.openSession()->title;
    ClientMsg command = message(*id);
    const bool sent = co_await commandOpenSessionOwner(std::move(command), *host, std::move(title));
    if (!sent) co_return true;
    // The header shows the value at once; the owner's list brings what it really applied.
    if (state_.openSessionID() == id && state_.openHostID() == host && state_.openSession() && onSent) {
        state_.modifyOpenSession([&](std::optional<Session>& open) { onSent(*open); });
    }
    if (std::shared_ptr<PeerClient> still = state_.peerClient()) {
        ClientMsg list = ClientMsg::listSessions();
        co_await still->sendCommand(std::move(list), *host);
    }
    co_return true;
}

} // namespace morvane
