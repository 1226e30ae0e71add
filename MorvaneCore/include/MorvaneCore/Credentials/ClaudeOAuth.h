#pragma once

// The client side of the Claude vendor's OAuth 2.0 authorization-code flow with PKCE (S256):
// the browser's authorization URL, the code exchange, the refresh, and the login document
// (the credential JSON) every token answer becomes:
//   {"claudeAiOauth": {"accessToken", "refreshToken", "expiresAt" (ms since 1970, a double),
//                      "scopes": [...], "subscriptionType"?}}
// Stateless besides its transport, clock and configuration; safe from any task. Token values never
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

class SettingsStore;

class ClaudeOAuth {
public:
    using Transport = std::function<boost::asio::awaitable<HTTPClientResponse>(HTTPClientRequest)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Where the vendor's pages are: "/oauth/authorize" on the authorization host, "/v1/oauth/token"
    // and "/oauth/code/callback" on the token host, and the client identifier they know this
    // application by. The authorization and token URLs and the identifier can each be put over
    // the published values by a settings key and an environment variable (the variable wins), so
    // that a changed value needs no new build and tests point the sign-in at a stand-in.
    struct Configuration {
        std::string authorizeEndpoint; // full URL
        std::string tokenEndpoint;     // full URL
        std::string consoleRedirect;   // full URL of the page that shows the code
        std::string clientID;
        // Why the sign-in must not use this configuration (an endpoint that is neither https nor
        // http to this computer), for the user; while it is set nothing is sent anywhere.
        std::optional<std::string> refusal;

        static Configuration live();
        // `live()` with the settings' values, then the environment's, put over it.
        static Configuration fromSettings(const SettingsStore& settings);
        // All three on one origin ("http://127.0.0.1:<port>"), with the fixed paths.
        static Configuration onOrigin(const std::string& origin);
    };

    // A placeholder in the form of a public client identifier, not one the vendor issued: a
    // sign-in against the vendor's own pages completes only once `clientIDKey` (or
    // `clientIDVariable`) holds the real one, which the sign-in code prompt says while this
    // one is in use.
    static constexpr std::string_view defaultClientID = "6f0d5a3e-2c41-4b8e-9a7d-3e5c1b2f8d90";

    static constexpr std::string_view authorizeEndpointKey = "morvane.claude.oauth.authorizeURL";
    static constexpr std::string_view tokenEndpointKey = "morvane.claude.oauth.tokenURL";
    static constexpr std::string_view clientIDKey = "morvane.claude.oauth.clientID";
    static constexpr std::string_view authorizeEndpointVariable = "MORVANE_CLAUDE_AUTHORIZE_URL";
    static constexpr std::string_view tokenEndpointVariable = "MORVANE_CLAUDE_TOKEN_URL";
    static constexpr std::string_view clientIDVariable = "MORVANE_CLAUDE_CLIENT_ID";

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

    // A configuration whose endpoints the sign-in may not use is kept with its `refusal` set.
    ClaudeOAuth(Transport transport, Clock now, Configuration configuration = Configuration::live());

    const Configuration& configuration() const { return configuration_; }
    // The authorization endpoint with code, client_id, response_type, redirect_uri, scope,
    // code_challenge, code_challenge_method and state, in this order, percent-encoded.
    std::string authorizeURL(const std::string& redirectURI, const PKCE& pkce) const;
    // Throws `OAuthError` (a pasted "code#state" whose state differs: `stateMismatch`, before any
    // request; a refused configuration: `refusedConfiguration`, likewise).
    boost::asio::awaitable<std::string> exchange(std::string rawCode, PKCE pkce,
                                                 std::string redirectURI) const;
    // Never throws; a refused configuration is a `TransientFailure` that sent nothing.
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
    Configuration configuration_;
};

} // namespace morvane
