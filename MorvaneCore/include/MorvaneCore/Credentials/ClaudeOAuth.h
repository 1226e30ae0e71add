#pragma once

// The client side of the Claude vendor's OAuth 2.0 authorization-code flow with PKCE (S256):
// the browser's authorization URL, the code exchange, the refresh, and the login document
// (the credential JSON) every token answer becomes:
//   {"claudeAiOauth": {"accessToken", "refreshToken", "expiresAt" (ms since 1970, a double),
//                      "scopes": [...], "subscriptionType"?}}
// Stateless besides its transport, clock and endpoints; safe from any task. Token values never
// reach the log.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/OAuthError.h"
#include "MorvaneCore/Credentials/OAuthPKCE.h"
#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane {

class ClaudeOAuth {
public:
    using Transport = std::function<boost::asio::awaitable<HTTPClientResponse>(HTTPClientRequest)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Where the vendor's pages are: "/oauth/authorize" on the authorization host, "/v1/oauth/token"
    // and "/oauth/code/callback" on the token host. Values of the constructor, so that tests
    // point them at a stand-in.
    struct Endpoints {
        std::string authorizeEndpoint; // full URL
        std::string tokenEndpoint;     // full URL
        std::string consoleRedirect;   // full URL of the page that shows the code

        static Endpoints live();
        // All three on one origin ("http://127.0.0.1:<port>"), with the fixed paths.
        static Endpoints onOrigin(const std::string& origin);
    };

    // This application's public client identifier with the vendor (a configuration constant).
    static constexpr std::string_view clientID = "6f0d5a3e-2c41-4b8e-9a7d-3e5c1b2f8d90";
    // "org:create_api_key", "user:profile", "user:inference", in this order.
    static const std::vector<std::string>& scopes();

    using PKCE = OAuthPKCE;

    // The one error of both vendors' sign-ins.
    using OAuthError = morvane::OAuthError;

    struct Refreshed {
        std::string credentialJSON;
        bool operator==(const Refreshed&) const = default;
    };
    struct InvalidGrant {
        bool operator==(const InvalidGrant&) const = default;
    };
    struct TransientFailure {
        bool operator==(const TransientFailure&) const = default;
    };
    using RefreshOutcome = std::variant<Refreshed, InvalidGrant, TransientFailure>;

    ClaudeOAuth(Transport transport, Clock now, Endpoints endpoints = Endpoints::live());

    const Endpoints& endpoints() const { return endpoints_; }
    // The authorization endpoint with code, client_id, response_type, redirect_uri, scope,
    // code_challenge, code_challenge_method and state, in this order, percent-encoded.
    std::string authorizeURL(const std::string& redirectURI, const PKCE& pkce) const;
    // Throws `OAuthError` (a pasted "code#state" whose state differs: `stateMismatch`, before any
    // request).
    boost::asio::awaitable<std::string> exchange(std::string rawCode, PKCE pkce,
                                                 std::string redirectURI) const;
    // Never throws.
    boost::asio::awaitable<RefreshOutcome> refresh(std::string refreshToken) const;

    static std::optional<std::string> credentialJSON(std::string_view responseBody,
                                                     const std::vector<std::string>& requestedScopes,
                                                     std::chrono::system_clock::time_point now,
                                                     const std::optional<std::string>& fallbackRefreshToken);
    static std::string tokenErrorSummary(std::string_view body);

    // The production transport: `client->send` with the request as built.
    static Transport liveTransport(std::shared_ptr<HTTPSClient> client);

private:
    boost::asio::awaitable<std::string> post(std::string jsonBody) const;

    Transport transport_;
    Clock now_;
    Endpoints endpoints_;
};

} // namespace morvane
