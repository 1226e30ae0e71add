/*
 * Lets a test run a whole sign-in without a browser or a network. `broker` hands its OAuth client
 * a transport that calls `RemoteSignInTokenEndpoint::answer`, so token requests are answered in
 * this process, and logins go through one shared keychain object that `signedIn` reads back. The
 * exchange counter is shared between the test and every broker made by the same object.
 * `remoteSignInQueryItem` stands apart and takes single parameters out of a URL.
 */
#pragma once

// A real Claude credential broker for the tests of sign-ins a paired device drives: its login
// kept in a file keychain of the test, the vendor's token endpoint a script that answers every
// exchange with a fresh login and counts them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::testing {

struct RemoteSignInTokenEndpoint {
    int exchanges = 0;

    // `self` is taken by value so that the coroutine's frame keeps the counter alive while it is
    // suspended. The request is ignored and the tokens are the same every time, so only
    // `exchanges` tells a second exchange from the first.
    static boost::asio::awaitable<HTTPClientResponse> answer(std::shared_ptr<RemoteSignInTokenEndpoint> self,
                                                             HTTPClientRequest) {
        // One trip through the executor, as a network answer would take.
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        ++self->exchanges;
        co_return HTTPClientResponse{200,
                                     {{"Content-Type", "application/json"}},
                                     R"({"access_token":"tok-A","refresh_token":"tok-R","expires_in":3600,)"
                                     R"("scope":"user:inference user:profile","subscriptionType":"max"})"};
    }
};

// A decoded query item of a URL; empty when it has none of that name.
inline std::string remoteSignInQueryItem(const std::string& url, const std::string& name) {
    const auto query = url.find('?');
    // Without a '?' the view starts at the end of the URL and is empty, so the loop never runs.
    std::string_view rest = std::string_view(url).substr(query == std::string::npos ? url.size() : query + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto item = rest.substr(0, amp);
        const auto eq = item.find('=');
        if (item.substr(0, eq) == name) {
            std::string out;
            const std::string_view value = item.substr(eq + 1);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // An escape needs two characters after the '%', so a cut-off one is copied as it
                // stands: "a%3Ab+c%2" gives "a:b c%2".
                if (value[i] == '%' && i + 2 < value.size()) {
                    out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += value[i] == '+' ? ' ' : value[i];
                }
            }
            return out;
        }
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and repeat
        // the last item forever.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

class RemoteSignInClaude {
public:
    // `settings` must outlive this object.
    RemoteSignInClaude(boost::asio::any_io_executor executor, const SettingsStore& settings,
                       const std::filesystem::path& folder)
        : executor_(std::move(executor)), processHost_(executor_, settings),
          access_(std::make_shared<KeychainOwnedAccess>(nullptr, std::make_shared<FileKeychain>(folder))),
          logins_(std::make_shared<ClaudeLoginKeychain>(
              access_, [] { return std::chrono::system_clock::now(); }, false)) {}

    std::shared_ptr<ClaudeCredentialBroker>
    broker(std::uint64_t loginTimeoutNanos = ClaudeCredentialBroker::defaultLoginTimeoutNanos) {
        ClaudeCredentialBroker::Options options;
        // No page is opened and the report callback is dropped, so a test has to carry the sign-in
        // on itself.
        options.openURL = [](std::string, ClaudeCredentialBroker::PageReport) {};
        options.loginTimeoutNanos = loginTimeoutNanos;
        // The closure holds its own reference to the endpoint, so the counter stays valid even if
        // the broker outlives this object.
        ClaudeOAuth::Transport transport = [endpoint = endpoint](HTTPClientRequest request) {
            return RemoteSignInTokenEndpoint::answer(endpoint, std::move(request));
        };
        ClaudeOAuth oauth(
            std::move(transport), [] { return std::chrono::system_clock::now(); },
            ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
        return ClaudeCredentialBroker::create(executor_, std::move(oauth), logins_, processHost_,
                                              std::move(options));
    }

    // Whether the sign-in was stored.
    bool signedIn() { return logins_->read().has_value(); }

    std::shared_ptr<RemoteSignInTokenEndpoint> endpoint = std::make_shared<RemoteSignInTokenEndpoint>();

private:
    // Initialised in this order: `processHost_` is built from `executor_`, and `logins_` from
    // `access_`.
    boost::asio::any_io_executor executor_;
    ProcessHost processHost_;
    std::shared_ptr<KeychainOwnedAccess> access_;
    std::shared_ptr<ClaudeLoginKeychain> logins_;
};

} // namespace morvane::testing
