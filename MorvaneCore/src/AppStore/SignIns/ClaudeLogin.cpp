#include "ClaudeLogin.h"

#include <variant>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"

namespace morvane {

boost::asio::awaitable<std::optional<std::string>> claudeLoginFailure(ClaudeCredentialBroker& broker) {
    ClaudeCredentialBroker::LoginResult result = co_await broker.loginInteractively();
    if (const auto* failed = std::get_if<ClaudeCredentialBroker::Failed>(&result)) co_return failed->message;
    co_return std::nullopt;
}

} // namespace morvane
