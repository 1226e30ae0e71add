/*
 * Runs the broker's interactive sign-in and reduces its result to one optional sentence: a Failed
 * result gives its message, and a result of another kind gives nullopt.
 */
#include "ClaudeLogin.h"

#include <variant>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"

namespace morvane {

boost::asio::awaitable<std::optional<std::string>> claudeLoginFailure(ClaudeCredentialBroker& broker,
                                                                      std::function<void()> noBrowser) {
    using PageNews = ClaudeCredentialBroker::PageNews;
    ClaudeCredentialBroker::PageReport progress = [noBrowser = std::move(noBrowser)](PageNews news) {
        // An empty callback is allowed: the news is then dropped, where calling it would throw.
        if (news == PageNews::addressShown && noBrowser) noBrowser();
    };
    ClaudeCredentialBroker::LoginResult result = co_await broker.loginInteractively(std::move(progress));
    if (const auto* failed = std::get_if<ClaudeCredentialBroker::Failed>(&result)) co_return failed->message;
    co_return std::nullopt;
}

} // namespace morvane
