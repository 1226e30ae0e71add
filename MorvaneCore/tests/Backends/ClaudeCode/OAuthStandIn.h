#pragma once

// A loopback stand-in for the Claude vendor's OAuth server, so that tests run the whole sign-in
// (the browser's authorization page, the hosted page that shows the code, the token endpoint)
// without the vendor, and can assert what reached it and what did not.
//
// It is stricter than a generic mock server on purpose, because the faults worth catching are
// the ones a lax server lets through: the token endpoint checks the client identifier, that the
// redirect URI equals the one of the authorization request, that a code is used once, and the
// S256 challenge against the verifier; refresh tokens rotate, so a refresh token once used is
// refused ("invalid_grant") from then on.
//
// Serves on 127.0.0.1 (an ephemeral port) from its own thread until destroyed; HTTP/1.1 with
// keep-alive, any number of connections:
// - GET "/oauth/authorize" with the query items of the authorization URL answers 302 to the
//   redirect URI with "code" and "state" added; the code remembers the challenge, the redirect
//   URI and the state. A request failing a check gets 400 and a text that names the check.
// - GET "/oauth/code/callback?code=…&state=…" answers a page whose body shows "code#state" (what
//   the hosted page shows the user to copy).
// - POST "/v1/oauth/token" takes a JSON body ("authorization_code" or "refresh_token" grant)
//   and answers the vendor's JSON: access tokens "A1", "A2", …, refresh tokens "R1", "R2", …,
//   `expires_in`, "scope", "subscriptionType", "token_type". Errors are {"error",
//   "error_description"} with 400 (or 401 for an unknown client).
// Every request is recorded before it is answered.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// One request as the stand-in received it.
struct OAuthStandInRequest {
    std::string method;
    std::string target;                         // as sent, query included
    std::string path;                           // without the query
    std::map<std::string, std::string> query;   // decoded query items (the last of a repeated name)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::optional<JSONValue> json; // the body, when it parsed as JSON
    std::string grantType;         // the token request's "grant_type", else ""
};

// How the token endpoint answers its next request instead of (or on top of) its own answer.
struct OAuthTokenAnswer {
    enum class Kind {
        status,          // `status` with `body`, the request neither checked nor used
        malformedJSON,   // 200 with a body that is not JSON, the request neither checked nor used
        fieldsMissing,   // the request is checked and served, and `missingFields` left out
        expiresInAsText, // the request is checked and served, `expires_in` written as a text
        // The answer's head and the start of its body, then the connection closes: a connection
        // lost mid-answer. (One closed before any byte of an answer would be tried again by a
        // client on a fresh connection, and reach the next scripted answer.)
        dropConnection,
    };
    Kind kind = Kind::status;
    unsigned status = 500;
    std::string body;
    std::vector<std::string> missingFields;

    static OAuthTokenAnswer withStatus(unsigned status, std::string body);
    static OAuthTokenAnswer malformedJSON();
    static OAuthTokenAnswer withoutFields(std::vector<std::string> names);
    static OAuthTokenAnswer expiresInAsText();
    static OAuthTokenAnswer droppedConnection();
};

class OAuthStandIn {
public:
    OAuthStandIn();
    ~OAuthStandIn();
    OAuthStandIn(const OAuthStandIn&) = delete;
    OAuthStandIn& operator=(const OAuthStandIn&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>": `ClaudeOAuth::Configuration::onOrigin(origin())`.
    std::string origin() const;

    // What the token answers carry from now on: `expires_in` in seconds (default 3600), the
    // "scope" text (default the three scopes the sign-in asks for, space-separated; empty
    // leaves the member out) and "subscriptionType" (default "max"; nothing leaves it out).
    void setExpiresIn(double seconds);
    void setScope(std::string scope);
    void setSubscriptionType(std::optional<std::string> subscriptionType);
    // The client identifier both pages know (default `ClaudeOAuth::defaultClientID`).
    void setClientID(std::string clientID);

    // Answers queued for the token endpoint's next requests, used in order, one per request.
    void scriptTokenAnswer(OAuthTokenAnswer answer);

    // While held, token requests are recorded on arrival but answered only at the release, so
    // that a test can line several callers up behind one refresh.
    void holdTokenRequests();
    void releaseTokenRequests();
    // How many token requests wait at the hold.
    std::size_t heldTokenRequests() const;

    // What GET "/oauth/authorize" does with that URL (the one `ClaudeOAuth::authorizeURL`
    // built), without a request: the URL the browser is redirected to, with code and state, or
    // nothing when a check fails.
    std::optional<std::string> approve(std::string_view authorizeURL);

    // Whether a refresh token was issued and is not used up.
    bool isLiveRefreshToken(std::string_view refreshToken) const;

    // Every request so far, in arrival order.
    std::vector<OAuthStandInRequest> requests() const;
    // Only those to POST "/v1/oauth/token".
    std::vector<OAuthStandInRequest> tokenRequests() const;
    std::size_t tokenRequestCount() const;
    // The "grant_type" of each token request, in order.
    std::vector<std::string> grantTypes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane::testing
