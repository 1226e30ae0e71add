// The open chat's settings one at a time: its model, effort, approvals, shipping and archive
// flag. Another computer's chat is changed by its owner, so the value goes there unchanged as a
// command and the owner's rules decide what the chat finally holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> OpenChat::changeOpenSession(std::function<ClientMsg(const SessionID&)> message,
                                                  std::function<void(Session&)> onSent,
                                                  SessionChange change) {
    auto keep = state_.sharedState();
    const std::optional<SessionID> open = state_.openSessionID();
    const bool dealtWith = co_await sendToOpenSessionOwner(std::move(message), std::move(onSent));
    if (dealtWith || !open) co_return;
    co_await chats_.mutateSession(*open, std::move(change));
}

asio::awaitable<void> OpenChat::setOpenSessionModel(std::optional<std::string> model) {
    std::function<ClientMsg(const SessionID&)> message = [model](const SessionID& id) {
        return ClientMsg::setSessionModel(id, model);
    };
    std::function<void(Session&)> onSent = [model](Session& open) { open.model = model; };
    SessionChange change = [model](SessionController& controller) { return controller.setModel(model); };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> OpenChat::setOpenSessionEffort(std::optional<std::string> effort) {
    std::function<ClientMsg(const SessionID&)> message = [effort](const SessionID& id) {
        return ClientMsg::setSessionEffort(id, effort);
    };
    std::function<void(Session&)> onSent = [effort](Session& open) { open.effort = effort; };
    SessionChange change = [effort](SessionController& controller) { return controller.setEffort(effort); };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> OpenChat::setOpenSessionAuto(bool enabled) {
    std::function<ClientMsg(const SessionID&)> message = [enabled](const SessionID& id) {
        return ClientMsg::setSessionAuto(id, enabled);
    };
    std::function<void(Session&)> onSent = [enabled](Session& open) { open.auto_ = enabled; };
    SessionChange change = [enabled](SessionController& controller) { return controller.setAuto(enabled); };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> OpenChat::setOpenSessionAutoShip(bool enabled) {
    std::function<ClientMsg(const SessionID&)> message = [enabled](const SessionID& id) {
        return ClientMsg::setSessionAutoShip(id, enabled);
    };
    // Only the one field: what else the owner turns on with it arrives with its list.
    std::function<void(Session&)> onSent = [enabled](Session& open) { open.autoShip = enabled; };
    SessionChange change = [enabled](SessionController& controller) {
        return controller.setAutoShip(enabled);
    };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> OpenChat::setOpenSessionShipBranch(std::optional<std::string> branch) {
    std::function<ClientMsg(const SessionID&)> message = [branch](const SessionID& id) {
        return ClientMsg::setSessionShipBranch(id, branch);
    };
    std::function<void(Session&)> onSent = [branch](Session& open) { open.shipBranch = branch; };
    SessionChange change = [branch](SessionController& controller) {
        return controller.setShipBranch(branch);
    };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> OpenChat::setOpenSessionArchived(bool archived) {
    auto keep = state_.sharedState();
    const std::optional<SessionID> open = state_.openSessionID();
    std::function<ClientMsg(const SessionID&)> message = [archived](const SessionID& id) {
        return ClientMsg::setArchived(id, archived);
    };
    std::function<void(Session&)> onSent = [archived](Session& record) { record.archived = archived; };
    const bool dealtWith = co_await sendToOpenSessionOwner(std::move(message), std::move(onSent));
    if (dealtWith || !open) co_return;
    // The whole archive, sandboxes and spawned chats included, not only the flag.
    co_await chats_.setSessionArchived(*open, archived);
}

boost::asio::awaitable<bool> OpenChat::commandOpenSessionOwner(ClientMsg message, std::string host,
                                                               std::optional<std::string> title) {
    auto keep = state_.sharedState();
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

boost::asio::awaitable<bool>
OpenChat::sendToOpenSessionOwner(std::function<ClientMsg(const SessionID&)> message,
                                 std::function<void(Session&)> onSent) {
    const std::optional<std::string> host = state_.openHostID();
    const std::optional<SessionID> id = state_.openSessionID();
    if (!host || !id) co_return false;
    auto keep = state_.sharedState();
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
