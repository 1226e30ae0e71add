// The store's lines in the open chat, which the sign-ins and the chat's toolbar write.

#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::noteToOpenSession(std::string text, std::optional<std::string> icon) {
    const std::optional<SessionID> open = openSessionID();
    if (!open) co_return;
    const auto found = controllers().find(*open);
    if (found == controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->note(std::move(text), std::move(icon));
}

} // namespace morvane
