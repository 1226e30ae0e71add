#pragma once

// The client side of the Codex vendor's OAuth 2.0 authorization-code flow with PKCE (S256), with
// the fixed loopback redirect the Codex tool registers ("http://localhost:1455/auth/callback")
// and form-encoded token requests. Every token answer becomes the whole text of the tool's own
// login file (`.codex/auth.json`):
//   {"OPENAI_API_KEY": null,
//    "tokens": {"id_token", "access_token", "refresh_token", "account_id"?},
//    "last_refresh": "YYYY-MM-DDTHH:MM:SS.mmmZ"}
// Stateless besides its transport, clock and configuration; safe from any task. Token values
// never reach the log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/OAuthError.h"
#include "MorvaneCore/Credentials/OAuthPKCE.h"
#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane {

class SettingsStore;

class CodexOAuth {
public:
    using Transport = std::function<boost::asio::awaitable<HTTPClientResponse>(HTTPClientRequest)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The vendor's published values, each overridable by a settings key and an environment
    // variable (the variable wins), so that a changed value needs no new build and tests point
    // the client at a loopback stand-in.
    struct Configuration {
        std::string authorizeEndpoint; // full URL, path "/oauth/authorize"
        std::string tokenEndpoint;     // full URL, path "/oauth/token"
        std::string clientID;
        // Where the ID token's vendor claims sit.
        std::string claimsNamespace;
        std::chrono::milliseconds requestTimeout{60'000};

        static Configuration live();
        // `live()` with the settings' values, then the environment's, put over it.
        static Configuration fromSettings(const SettingsStore& settings);
        // Both endpoints on one origin ("http://127.0.0.1:<port>"), with the fixed paths.
        static Configuration onOrigin(const std::string& origin);
    };

    static constexpr std::string_view defaultAuthHost = "https://auth.openai.com";
    static constexpr std::string_view defaultClientID = "app_Mv7rQ2nK8pLx4TzW9bHc3DfJ";
    static constexpr std::string_view defaultClaimsNamespace = "https://api.openai.com/auth";

    static constexpr std::string_view authorizeEndpointKey = "morvane.codex.oauth.authorizeURL";
    static constexpr std::string_view tokenEndpointKey = "morvane.codex.oauth.tokenURL";
    static constexpr std::string_view clientIDKey = "morvane.codex.oauth.clientID";
    static constexpr std::string_view authorizeEndpointVariable = "MORVANE_CODEX_AUTHORIZE_URL";
    static constexpr std::string_view tokenEndpointVariable = "MORVANE_CODEX_TOKEN_URL";
    static constexpr std::string_view clientIDVariable = "MORVANE_CODEX_CLIENT_ID";

    static constexpr std::string_view redirectURI = "http://localhost:1455/auth/callback";
    static constexpr std::uint16_t loopbackPort = 1455;
    static constexpr std::string_view loopbackPath = "/auth/callback";
    // "openid", "profile", "email", "offline_access", in this order.
    static const std::vector<std::string>& scopes();

    using PKCE = OAuthPKCE;

    // The one error of both vendors' sign-ins.
    using OAuthError = morvane::OAuthError;

    CodexOAuth(Transport transport, Clock now, Configuration configuration = Configuration::live());

    const Configuration& configuration() const { return configuration_; }

    // The authorization endpoint with its ten query items in the vendor's order.
    std::string authorizeURL(const PKCE& pkce) const;
    // The login file's text; throws `OAuthError`.
    boost::asio::awaitable<std::string> exchange(std::string code, PKCE pkce) const;
    // The login file's text, or nothing on any failure. Never throws.
    boost::asio::awaitable<std::optional<std::string>> refresh(std::string refreshToken) const;

    std::optional<std::string> accountID(std::string_view idToken) const;
    static std::optional<std::string> accountID(std::string_view idToken, std::string_view claimsNamespace);
    static std::optional<std::string> authFileJSON(std::string_view responseBody,
                                                   std::chrono::system_clock::time_point now,
                                                   const std::optional<std::string>& fallbackRefresh,
                                                   std::string_view claimsNamespace = defaultClaimsNamespace);
    // Keys in ascending order; only letters, digits and "-._~" stay unencoded.
    static std::string formURLEncode(const std::map<std::string, std::string>& form);

    // The production transport: `client->send` with the request as built.
    static Transport liveTransport(std::shared_ptr<HTTPSClient> client);

private:
    boost::asio::awaitable<std::string> post(std::map<std::string, std::string> form) const;

    Transport transport_;
    Clock now_;
    Configuration configuration_;
};

} // namespace morvane
