/*
 * Plays the server side of an OAuth authorization code login with PKCE on the loopback interface.
 * An approved authorization mints a code bound to its challenge, redirect URI and state; the token
 * endpoint then trades that code, or later a refresh token, for a new pair of tokens. Tests can
 * script altered or broken token answers, and can hold token requests so that they are judged only
 * after a release. One mutex guards what the test's thread and the handlers share, apart from the
 * hold timers, which are touched only by work running on the server's io_context.
 */
#include "OAuthStandIn.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "LoopbackHTTPServer.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a cancelled
// timer or a closed socket is an ordinary result.
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Takes a full URL, as approve passes it, or the bare target of a request. Text that cannot be
// parsed gives an empty map, which the later checks treat as missing items.
std::map<std::string, std::string> queryItems(std::string_view target) {
    std::map<std::string, std::string> out;
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) return out;
    // params() yields decoded keys and values. A repeated key keeps its last value: a=1&a=2 gives
    // "2".
    for (const auto& param : parsed->params())
        out[std::string(param.key)] = param.has_value ? std::string(param.value) : std::string();
    return out;
}

// A missing item and an empty one read the same, so callers can only ask for a value that is not
// empty.
std::string itemOf(const std::map<std::string, std::string>& items, const std::string& name) {
    auto it = items.find(name);
    return it == items.end() ? std::string() : it->second;
}

// RFC 7636's S256, computed here on its own rather than through the code under test.
std::string s256(std::string_view verifier) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // SHA-256 gives 32 bytes, which Base64 turns into 44 characters ending in one "=". The steps
    // below swap the two characters that are special in URLs and drop the padding, leaving 43.
    std::string text = base64::encode(digest.data(), length);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

// Goes through the input once, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c.
std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

JSONValue oauthErrorBody(std::string_view error, std::string_view description) {
    return JSONValue::object({{"error", error}, {"error_description", description}});
}

// Null for a missing member and for one that is not a string, so the checks in grant refuse both
// alike. The pointer leads into the given JSON and lasts no longer than it.
const std::string* stringMember(const JSONValue& json, std::string_view key) {
    const JSONValue* value = json[key];
    return value ? value->stringValue() : nullptr;
}

} // namespace

// Sent as it stands without asking grant, so the code or refresh token in the request is not used
// up.
OAuthTokenAnswer OAuthTokenAnswer::withStatus(unsigned status, std::string body) {
    return {.kind = Kind::status, .status = status, .body = std::move(body), .missingFields = {}};
}

// Answers with status 200, so a client gets past its status check and fails only when it parses
// the body.
OAuthTokenAnswer OAuthTokenAnswer::malformedJSON() {
    return {.kind = Kind::malformedJSON, .status = 200, .body = "<html>not JSON</html>", .missingFields = {}};
}

// The grant itself goes through: the code or refresh token is spent and new tokens are issued
// before the named members are removed.
OAuthTokenAnswer OAuthTokenAnswer::withoutFields(std::vector<std::string> names) {
    return {.kind = Kind::fieldsMissing, .status = 200, .body = {}, .missingFields = std::move(names)};
}

OAuthTokenAnswer OAuthTokenAnswer::expiresInAsText() {
    return {.kind = Kind::expiresInAsText, .status = 200, .body = {}, .missingFields = {}};
}

// The status of 0 is never sent, since writeCutOff writes its own response head.
OAuthTokenAnswer OAuthTokenAnswer::droppedConnection() {
    return {.kind = Kind::dropConnection, .status = 0, .body = {}, .missingFields = {}};
}

struct OAuthStandIn::State {
    // Declared first so that it goes last: destroying it destroys the suspended connection
    // coroutines, whose sockets must not outlive it.
    LoopbackHTTPServer server{1 << 20};

    // What the authorization request promised and the token request must match. An entry stays
    // after use, so a second try is told "already used" and not "unknown".
    struct Grant {
        std::string challenge;
        std::string redirectURI;
        std::string state;
        bool used = false;
    };

    // Not recursive. authorize and tokenReply lock it themselves, while grant and issue run under
    // the lock of tokenReply and must not take it.
    mutable std::mutex mutex;
    double expiresIn = 3600;
    std::string scope = "org:create_api_key user:profile user:inference";
    // Without a value the member is left out of the token answer; an empty scope is left out in
    // the same way.
    std::optional<std::string> subscriptionType = "max";
    std::string clientID = std::string(ClaudeOAuth::defaultClientID);
    // Taken from the front, one for each token request of either grant type.
    std::deque<OAuthTokenAnswer> script;
    std::map<std::string, Grant> codes;
    std::map<std::string, bool> refreshTokens; // issued ones; true while not used up
    std::uint64_t nextCode = 1;
    std::uint64_t nextToken = 1;
    std::vector<OAuthStandInRequest> requests;
    bool holding = false;
    // The number of requests inside awaitRelease. It goes down only when a request has seen that
    // holding is off.
    std::size_t held = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> holdTimers; // touched on the stand-in's thread

    struct Reply {
        unsigned status = 200;
        std::string contentType = "application/json";
        std::string body;
        std::string location;
        // Overrides the rest: answer then cuts the connection off and looks at no other member.
        bool drop = false;
    };

    static Reply json(unsigned status, const JSONValue& body) {
        return {.status = status,
                .contentType = "application/json",
                .body = body.canonicalString(),
                .location = {}};
    }

    // What the authorization page decides: where the browser goes next, or which check failed.
    struct Authorization {
        std::string location;
        // Empty means success. Callers decide by this member and not by location.
        std::string failure;
    };

    static Authorization refused(std::string failure) {
        return {.location = {}, .failure = std::move(failure)};
    }

    // Runs for requests to the server and, through approve, on the test's own thread, so it does
    // its own locking.
    Authorization authorize(const std::map<std::string, std::string>& query) {
        const std::string redirectURI = itemOf(query, "redirect_uri");
        const std::string challenge = itemOf(query, "code_challenge");
        // Copies the client ID under a short lock that ends with the lambda, because the mutex is
        // locked again further down.
        const std::string known = [this] {
            std::lock_guard lock(mutex);
            return clientID;
        }();
        // The first failing check decides the answer, and none of them uses up a code number.
        if (itemOf(query, "client_id") != known) return refused("unknown client_id");
        if (itemOf(query, "response_type") != "code") return refused("response_type must be code");
        if (itemOf(query, "code_challenge_method") != "S256")
            return refused("code_challenge_method must be S256");
        if (challenge.empty()) return refused("code_challenge missing");
        // The parsed result is a view into redirectURI, so that string must stay alive and
        // unchanged until the location has been built. An empty string does not parse and is
        // refused here too.
        auto target = boost::urls::parse_absolute_uri(redirectURI);
        if (!target) return refused("redirect_uri missing or invalid");

        std::lock_guard lock(mutex);
        const std::string code = "code-" + std::to_string(nextCode++);
        const std::string state = itemOf(query, "state");
        // The redirect URI is kept exactly as sent. The token request is compared with it as text,
        // so another spelling of the same address does not match.
        codes[code] = {.challenge = challenge, .redirectURI = redirectURI, .state = state, .used = false};
        // An owning copy of the view, as a view cannot be changed. Appending keeps a query that is
        // already there: x=1 becomes x=1&code=code-1&state=s for the first code and the state "s".
        boost::urls::url location(*target);
        location.params().append({"code", code});
        location.params().append({"state", state});
        return {.location = std::string(location.buffer()), .failure = {}};
    }

    // A fresh pair of tokens in the vendor's answer, before any scripted change.
    JSONObject issue() {
        // The caller holds the mutex. One number serves both tokens, so A1 belongs with R1, and a
        // test can tell from the name which grant a token came from.
        const std::uint64_t number = nextToken++;
        const std::string refreshToken = "R" + std::to_string(number);
        // Only refresh tokens are remembered, because no endpoint here takes an access token.
        refreshTokens[refreshToken] = true;
        JSONObject answer{{"access_token", "A" + std::to_string(number)},
                          {"refresh_token", refreshToken},
                          {"expires_in", JSONValue(expiresIn)},
                          {"token_type", "Bearer"}};
        if (!scope.empty()) answer.set("scope", scope);
        if (subscriptionType) answer.set("subscriptionType", *subscriptionType);
        return answer;
    }

    // The token endpoint's checks and answer; under the lock.
    Reply grant(const OAuthStandInRequest& request) {
        if (!request.json || !request.json->objectValue())
            return json(400, oauthErrorBody("invalid_request", "the body is not a JSON object"));
        const JSONValue& body = *request.json;
        const std::string* sentClientID = stringMember(body, "client_id");
        // Checked before the grant, so a request with the wrong client ID does not spend the code
        // or refresh token it carries.
        if (!sentClientID || *sentClientID != clientID)
            return json(401, oauthErrorBody("invalid_client", "unknown client_id"));
        if (request.grantType == "authorization_code") {
            const std::string* code = stringMember(body, "code");
            // A missing code, or one that is not a string, is treated like an unknown one.
            auto it = code ? codes.find(*code) : codes.end();
            if (it == codes.end())
                return json(400, oauthErrorBody("invalid_grant", "unknown authorization code"));
            Grant& granted = it->second;
            if (granted.used)
                return json(400, oauthErrorBody("invalid_grant", "authorization code already used"));
            // Spent on its first presentation, whatever follows, as a code that leaked must
            // not be tried twice.
            granted.used = true;
            // From here on a mismatch leaves the code spent, so the client has to go through
            // authorization again even after correcting its request.
            const std::string* redirectURI = stringMember(body, "redirect_uri");
            if (!redirectURI || *redirectURI != granted.redirectURI)
                return json(400, oauthErrorBody("invalid_grant",
                                                "redirect_uri does not match the authorization request"));
            const std::string* verifier = stringMember(body, "code_verifier");
            // Proves that the sender also began the login: hashing the verifier must give the
            // challenge stored by authorize.
            if (!verifier || s256(*verifier) != granted.challenge)
                return json(400,
                            oauthErrorBody("invalid_grant", "code_verifier does not match the challenge"));
            const std::string* state = stringMember(body, "state");
            // A state is demanded only if the authorization request carried one.
            if (!granted.state.empty() && (!state || *state != granted.state))
                return json(
                    400, oauthErrorBody("invalid_grant", "state does not match the authorization request"));
            return json(200, JSONValue(issue()));
        }
        if (request.grantType == "refresh_token") {
            const std::string* token = stringMember(body, "refresh_token");
            auto it = token ? refreshTokens.find(*token) : refreshTokens.end();
            // Tokens never issued and tokens already used get the same answer.
            if (it == refreshTokens.end() || !it->second)
                return json(400, oauthErrorBody("invalid_grant", "refresh token is invalid or already used"));
            // A refresh token works once. If the login gave A1 and R1, refreshing with R1 turns
            // its entry to false and gives A2 and R2; sending R1 again then gets a 400.
            it->second = false;
            return json(200, JSONValue(issue()));
        }
        // A request without a grant type ends here as well.
        return json(400, oauthErrorBody("unsupported_grant_type",
                                        "grant_type must be authorization_code or refresh_token"));
    }

    Reply tokenReply(const OAuthStandInRequest& request) {
        // Held for the whole decision, so of two requests that present the same code at once only
        // one can succeed.
        std::lock_guard lock(mutex);
        std::optional<OAuthTokenAnswer> scripted;
        // The scripted answer is removed first, so it is used up even when grant then refuses the
        // request.
        if (!script.empty()) {
            scripted = std::move(script.front());
            script.pop_front();
        }
        // This kind and the next two return before grant runs. The client's code or refresh token
        // stays unspent, and a retry with it can still succeed.
        if (scripted && scripted->kind == OAuthTokenAnswer::Kind::dropConnection)
            return {.status = 0, .contentType = {}, .body = {}, .location = {}, .drop = true};
        if (scripted && scripted->kind == OAuthTokenAnswer::Kind::status)
            return {.status = scripted->status,
                    .contentType = "application/json",
                    .body = scripted->body,
                    .location = {}};
        if (scripted && scripted->kind == OAuthTokenAnswer::Kind::malformedJSON)
            return {.status = scripted->status,
                    .contentType = "text/html",
                    .body = scripted->body,
                    .location = {}};
        Reply reply = grant(request);
        // Scripted changes apply to a successful answer only; an error from grant goes out
        // unaltered.
        if (!scripted || reply.status != 200) return reply;
        // With status 200 the body is an object made by issue, so mutableObject has one to return.
        JSONValue answer = JSONValue::parse(reply.body);
        JSONObject& members = *answer.mutableObject();
        if (scripted->kind == OAuthTokenAnswer::Kind::fieldsMissing)
            for (const auto& name : scripted->missingFields)
                members.erase(name);
        if (scripted->kind == OAuthTokenAnswer::Kind::expiresInAsText) {
            const JSONValue* expires = members.find("expires_in");
            // The text is copied before set replaces the member it is read from. The member then
            // holds the same digits as a JSON string instead of a number.
            const std::string text = expires ? expires->canonicalString() : "0";
            members.set("expires_in", text);
        }
        reply.body = answer.canonicalString();
        return reply;
    }

    // Called without the lock, which authorize and tokenReply take for themselves.
    Reply replyTo(const OAuthStandInRequest& request) {
        if (request.method == "GET" && request.path == "/oauth/authorize") {
            Authorization result = authorize(request.query);
            if (!result.failure.empty())
                return {.status = 400, .contentType = "text/plain", .body = result.failure, .location = {}};
            return {.status = 302, .contentType = "text/plain", .body = {}, .location = result.location};
        }
        if (request.method == "GET" && request.path == "/oauth/code/callback") {
            // Serves a login in which the user copies the code by hand. The page shows what the
            // query holds and does not look the code up; a wrong one is refused only at the token
            // endpoint.
            const std::string code = itemOf(request.query, "code");
            if (code.empty())
                return {.status = 400,
                        .contentType = "text/html",
                        .body = "<html><body>No code</body></html>",
                        .location = {}};
            // Code and state are joined into one text to paste, such as code-1#abc.
            const std::string shown = code + "#" + itemOf(request.query, "state");
            return {.status = 200,
                    .contentType = "text/html; charset=utf-8",
                    .body = "<html><body><p>Paste this code into the application:</p><pre>" +
                            htmlEscaped(shown) + "</pre></body></html>",
                    .location = {}};
        }
        if (request.method == "POST" && request.path == "/v1/oauth/token") return tokenReply(request);
        return json(404, oauthErrorBody("not_found", "The stand-in does not serve " + request.method + " " +
                                                         request.path));
    }

    // Waits (on the stand-in's thread) while token requests are held.
    static asio::awaitable<void> awaitRelease(State* self) {
        // Set to the latest possible time, so in practice only a cancel ends the wait. The
        // coroutine and the list share ownership of the timer.
        auto timer =
            std::make_shared<asio::steady_timer>(self->server.io(), asio::steady_timer::time_point::max());
        self->holdTimers.push_back(timer);
        {
            std::lock_guard lock(self->mutex);
            ++self->held;
        }
        // The release cancels the timer, posted to this thread, so never before the wait began.
        for (;;) {
            {
                // The lock ends with this block, before the co_await. Kept across the wait, it
                // would block releaseTokenRequests, and the release could never come.
                std::lock_guard lock(self->mutex);
                if (!self->holding) {
                    --self->held;
                    break;
                }
            }
            // The error is dropped because waking up proves nothing: the flag is read again, and
            // if a new hold has begun in the meantime the request goes on waiting.
            auto [error] = co_await timer->async_wait(noThrow);
            (void)error;
        }
        std::erase(self->holdTimers, timer);
    }

    // Kept apart from the wait, so the lock is gone before answer suspends.
    bool holdsTokenRequests() {
        std::lock_guard lock(mutex);
        return holding;
    }

    static OAuthStandInRequest recorded(http::request<http::string_body>& message) {
        OAuthStandInRequest request;
        recordRequest(message, request);
        request.query = queryItems(request.target);
        // Read at once and not in grant, so that the grant type of a request is on record even if
        // it is later refused or dropped.
        if (request.json)
            if (const std::string* grantType = stringMember(*request.json, "grant_type"))
                request.grantType = *grantType;
        return request;
    }

    static asio::awaitable<bool> answer(State* self, http::request<http::string_body>& message,
                                        asio::ip::tcp::socket& socket) {
        OAuthStandInRequest request = recorded(message);
        {
            std::lock_guard lock(self->mutex);
            // Recorded before any hold, so a test can see the request while it is still waiting.
            self->requests.push_back(request);
        }
        const bool isToken = request.method == "POST" && request.path == "/v1/oauth/token";
        if (isToken && self->holdsTokenRequests()) co_await awaitRelease(self);

        // Judged only now, after a possible hold, so settings and scripted answers changed during
        // the hold still apply to it.
        const Reply reply = self->replyTo(request);
        if (reply.drop) {
            co_await writeCutOff(socket);
            // False ends the connection, which is what turns the partial response into a broken
            // one.
            co_return false;
        }
        const bool keepAlive = message.keep_alive();
        const bool wrote = co_await write(socket, reply, message.version(), keepAlive);
        co_return wrote&& keepAlive;
    }

    static asio::awaitable<void> writeCutOff(asio::ip::tcp::socket& socket) {
        // Announces 200 bytes of body but sends 12, so the client has good headers and then loses
        // the connection in the middle of the JSON. Being static, the text also outlives the
        // suspended write.
        static constexpr std::string_view partial = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                    "Content-Length: 200\r\n\r\n{\"access_tok";
        auto [error, bytes] = co_await asio::async_write(socket, asio::buffer(partial), noThrow);
        (void)error;
        (void)bytes;
    }

    static asio::awaitable<bool> write(asio::ip::tcp::socket& socket, const Reply& reply, unsigned version,
                                       bool keepAlive) {
        http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
        response.set(http::field::content_type, reply.contentType);
        response.set(http::field::cache_control, "no-store");
        if (!reply.location.empty()) response.set(http::field::location, reply.location);
        response.keep_alive(keepAlive);
        response.body() = reply.body;
        // Sets the Content-Length from the body, so it has to come after the body is assigned. The
        // response is a local of the coroutine and lives until the write has finished.
        response.prepare_payload();
        auto [error, bytes] = co_await http::async_write(socket, response, noThrow);
        (void)bytes;
        // A failed write is reported as false, and answer then does not keep the connection.
        co_return !error;
    }
};

OAuthStandIn::OAuthStandIn() : state_(std::make_shared<State>()) {
    // The handler holds a raw pointer to State, which is why the destructor stops the server
    // before state_ goes away.
    state_->server.start(
        [state = state_.get()](http::request<http::string_body>& message, asio::ip::tcp::socket& socket) {
            return State::answer(state, message, socket);
        });
}

OAuthStandIn::~OAuthStandIn() {
    state_->server.stop();
}

std::uint16_t OAuthStandIn::port() const {
    return state_->server.port();
}

std::string OAuthStandIn::origin() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

// Applies to tokens issued from now on; answers already sent keep their lifetime.
void OAuthStandIn::setExpiresIn(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->expiresIn = seconds;
}

void OAuthStandIn::setScope(std::string scope) {
    std::lock_guard lock(state_->mutex);
    state_->scope = std::move(scope);
}

void OAuthStandIn::setSubscriptionType(std::optional<std::string> subscriptionType) {
    std::lock_guard lock(state_->mutex);
    state_->subscriptionType = std::move(subscriptionType);
}

// Both endpoints compare with the current value. Changing it between authorization and exchange
// makes the exchange fail with invalid_client, and the code stays unspent.
void OAuthStandIn::setClientID(std::string clientID) {
    std::lock_guard lock(state_->mutex);
    state_->clientID = std::move(clientID);
}

void OAuthStandIn::scriptTokenAnswer(OAuthTokenAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(answer));
}

// Affects token requests that arrive from now on. Authorization and callback requests are answered
// as usual.
void OAuthStandIn::holdTokenRequests() {
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
}

void OAuthStandIn::releaseTokenRequests() {
    {
        std::lock_guard lock(state_->mutex);
        // Has to be off before the timers are cancelled; otherwise a woken request would still see
        // the hold and wait again.
        state_->holding = false;
    }
    // Posted because the timer list belongs to the io_context's thread, as do the timers
    // themselves. A cancel only queues the end of a wait, so no coroutine erases its timer from
    // the list during this loop.
    asio::post(state_->server.io(), [state = state_.get()] {
        for (auto& timer : state->holdTimers)
            timer->cancel();
    });
}

// May stay above zero for a moment after a release, until the waiting coroutines have run again.
std::size_t OAuthStandIn::heldTokenRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

// Does the browser's part without HTTP. Only the query of the URL is looked at, not its host or
// path, and a refusal loses its reason.
std::optional<std::string> OAuthStandIn::approve(std::string_view authorizeURL) {
    State::Authorization result = state_->authorize(queryItems(authorizeURL));
    if (!result.failure.empty()) return std::nullopt;
    return result.location;
}

// False for a token that has been used and for one that was never issued.
bool OAuthStandIn::isLiveRefreshToken(std::string_view refreshToken) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->refreshTokens.find(std::string(refreshToken));
    return it != state_->refreshTokens.end() && it->second;
}

std::vector<OAuthStandInRequest> OAuthStandIn::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<OAuthStandInRequest> OAuthStandIn::tokenRequests() const {
    std::vector<OAuthStandInRequest> out;
    for (auto& request : requests())
        if (request.method == "POST" && request.path == "/v1/oauth/token") out.push_back(std::move(request));
    return out;
}

// Includes requests that were refused, dropped or are still held, since recording comes before the
// answer.
std::size_t OAuthStandIn::tokenRequestCount() const {
    return tokenRequests().size();
}

// In order of arrival. A request whose body named no grant type still has an entry, so the list is
// as long as tokenRequestCount if nothing arrives in between.
std::vector<std::string> OAuthStandIn::grantTypes() const {
    std::vector<std::string> out;
    for (const auto& request : tokenRequests())
        out.push_back(request.grantType);
    return out;
}

} // namespace morvane::testing
