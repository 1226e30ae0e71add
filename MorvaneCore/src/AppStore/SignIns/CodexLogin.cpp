/*
 * Awaits the broker's interactive sign-in and reduces its result to an optional sentence: the
 * message of a Failed result, or nullopt otherwise.
 */
#include "CodexLogin.h"

#include <variant>

#include "MorvaneCore/Credentials/CodexCredentialBroker.h"

namespace morvane {

boost::asio::awaitable<std::optional<std::string>> codexLoginFailure(CodexCredentialBroker& broker) {
    CodexCredentialBroker::LoginResult result = co_await broker.loginInteractively();
    if (const auto* failed = std::get_if<CodexCredentialBroker::Failed>(&result)) co_return failed->message;
    co_return std::nullopt;
}

} // namespace morvane
