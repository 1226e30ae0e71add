// One setting of a chat at a time: the open chat's model, effort, approvals, shipping and archive
// flag, and any sidebar row's favourite mark. Another Mac's chat is changed by its owner, so the
// value goes there unchanged and the owner's rules decide what the chat finally holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

// Offers a setting to the open chat's owner first and applies `change` through the local
// controller only when that call reports it did not deal with it. With no chat open, nothing
// changes here. The setters below differ only in the three callables they pass in.
asio::awaitable<void> Chats::changeOpenSession(std::function<ClientMsg(const SessionID&)> message,
                                               std::function<void(Session&)> onSent, SessionChange change) {
    // Held until the coroutine ends, so the state behind `state_` outlives both waits.
    auto hold = state_.sharedState();
    // Copied before the first wait: if the user opens another chat while the send is pending, the
    // local change still goes to the chat that was open when the call began.
    const std::optional<SessionID> open = state_.openSessionID();
    const bool dealtWith = co_await sendToOpenSessionOwner(std::move(message), std::move(onSent));
    if (dealtWith || !open) co_return;
    co_await mutateSession(*open, std::move(change));
}

// The value is captured by copy in three callables: one builds the message for the owner, one
// edits the `Session` record it is given, one changes the local controller. An absent model is
// passed on as absent in all three; no default is filled in here.
asio::awaitable<void> Chats::setOpenSessionModel(std::optional<std::string> model) {
    std::function<ClientMsg(const SessionID&)> message = [model](const SessionID& id) {
        return ClientMsg::setSessionModel(id, model);
    };
    std::function<void(Session&)> onSent = [model](Session& open) { open.model = model; };
    SessionChange change = [model](SessionController& controller) { return controller.setModel(model); };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> Chats::setOpenSessionEffort(std::optional<std::string> effort) {
    std::function<ClientMsg(const SessionID&)> message = [effort](const SessionID& id) {
        return ClientMsg::setSessionEffort(id, effort);
    };
    std::function<void(Session&)> onSent = [effort](Session& open) { open.effort = effort; };
    SessionChange change = [effort](SessionController& controller) { return controller.setEffort(effort); };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> Chats::setOpenSessionAuto(bool enabled) {
    std::function<ClientMsg(const SessionID&)> message = [enabled](const SessionID& id) {
        return ClientMsg::setSessionAuto(id, enabled);
    };
    // The trailing underscore is needed because `auto` is a C++ keyword.
    std::function<void(Session&)> onSent = [enabled](Session& open) { open.auto_ = enabled; };
    SessionChange change = [enabled](SessionController& controller) { return controller.setAuto(enabled); };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

asio::awaitable<void> Chats::setOpenSessionAutoShip(bool enabled) {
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

// An absent branch stays absent on both routes, so clearing the setting uses this same call.
asio::awaitable<void> Chats::setOpenSessionShipBranch(std::optional<std::string> branch) {
    std::function<ClientMsg(const SessionID&)> message = [branch](const SessionID& id) {
        return ClientMsg::setSessionShipBranch(id, branch);
    };
    std::function<void(Session&)> onSent = [branch](Session& open) { open.shipBranch = branch; };
    SessionChange change = [branch](SessionController& controller) {
        return controller.setShipBranch(branch);
    };
    co_await changeOpenSession(std::move(message), std::move(onSent), std::move(change));
}

// Repeats the steps of `changeOpenSession` instead of calling it, because its local route is a
// whole operation, `setSessionArchived`, and not a change to one controller. The id is again taken
// before the wait, so the archive cannot slip to a chat opened meanwhile.
asio::awaitable<void> Chats::setOpenSessionArchived(bool archived) {
    auto hold = state_.sharedState();
    const std::optional<SessionID> open = state_.openSessionID();
    std::function<ClientMsg(const SessionID&)> message = [archived](const SessionID& id) {
        return ClientMsg::setArchived(id, archived);
    };
    std::function<void(Session&)> onSent = [archived](Session& record) { record.archived = archived; };
    const bool dealtWith = co_await sendToOpenSessionOwner(std::move(message), std::move(onSent));
    if (dealtWith || !open) co_return;
    // The whole archive, sandboxes and spawned chats included, not only the flag.
    co_await setSessionArchived(*open, archived);
}

// Goes straight to `mutateSession` without asking for an owner, so a caller holding another
// computer's row must use the overload below.
asio::awaitable<void> Chats::setSessionFavorite(SessionID id, bool favorite) {
    auto hold = state_.sharedState();
    SessionChange change = [favorite](SessionController& controller) {
        return controller.setFavorite(favorite);
    };
    co_await mutateSession(std::move(id), std::move(change));
}

// Picks the route by `hostID`: a row without one is changed here through the id overload, a row
// with one becomes a message to that host. The row is taken by value, so its fields stay valid
// across the waits.
asio::awaitable<void> Chats::setSessionFavorite(SessionSummary row, bool favorite) {
    auto hold = state_.sharedState();
    if (!row.hostID) {
        co_await setSessionFavorite(row.id, favorite);
        co_return;
    }
    ClientMsg command = ClientMsg::setFavorite(row.id, favorite);
    std::string host = *row.hostID;
    std::string title = row.title;
    co_await sendToPeer(state_, std::move(command), std::move(host), std::move(title));
}

} // namespace morvane
