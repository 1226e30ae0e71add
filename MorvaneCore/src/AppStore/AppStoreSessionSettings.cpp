// A sidebar row's favourite mark. Another Mac's chat is changed by its owner, so the value goes
// there unchanged and the owner's rules decide what the chat finally holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::setSessionFavorite(SessionID id, bool favorite) {
    auto self = shared_from_this();
    SessionChange change = [favorite](SessionController& controller) {
        return controller.setFavorite(favorite);
    };
    co_await mutateSession(std::move(id), std::move(change));
}

asio::awaitable<void> AppStore::setSessionFavorite(SessionSummary row, bool favorite) {
    auto self = shared_from_this();
    if (!row.hostID) {
        co_await setSessionFavorite(row.id, favorite);
        co_return;
    }
    ClientMsg command = ClientMsg::setFavorite(row.id, favorite);
    std::string host = *row.hostID;
    std::string title = row.title;
    co_await openChat_->sendToPeer(std::move(command), std::move(host), std::move(title));
}

} // namespace morvane
