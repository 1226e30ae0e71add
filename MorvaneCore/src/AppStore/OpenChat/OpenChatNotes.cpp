// The store's lines in the open chat, which the sign-ins and the chat's toolbar write.

#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> OpenChat::noteToOpenSession(std::string text, std::optional<std::string> icon) {
    const std::optional<SessionID> open = state_.openSessionID();
    if (!open) co_return;
    const auto found = state_.controllers().find(*open);
    if (found == state_.controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    co_await controller->note(std::move(text), std::move(icon));
}

} // namespace morvane
