/*
 * Handles the OAuth exchange for Codex: it builds the authorize URL, trades a code or a refresh
 * token for new tokens, and turns the token response into the auth file's JSON text. Both token
 * requests go through post, which sends a form over the injected transport, and then through
 * authFileJSON, which also looks up the account id inside the id token. They differ on failure:
 * exchange throws an OAuthError, while refresh returns nullopt. Writing the text to disk is left
 * to the caller.
 */
#include "MorvaneCore/Credentials/CodexOAuth.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/url.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"
#include "OAuthText.h"

namespace morvane {

// Named rather than anonymous: the Claude client's file, built in the same batch, has helpers of
// the same names.
namespace codexoauth {

// Malformed JSON and valid JSON whose top level is not an object both give nullopt. The object is
// returned as a copy because the parsed value ends with this function.
std::optional<JSONObject> parsedObject(std::string_view body) {
    try {
        JSONValue value = JSONValue::parse(body);
        if (const JSONObject* object = value.objectValue()) return *object;
    } catch (const JSONError&) {
    }
    return std::nullopt;
}

// A missing key, a value of another type and an empty string all give null. The pointer refers
// into the object, so it must not outlive it.
const std::string* nonEmptyString(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    const std::string* text = value ? value->stringValue() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

// Rethrowing is how the stored exception's type is recovered. The pointer must not be null, since
// rethrowing a null exception_ptr is undefined.
std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "unknown error";
    }
}

// Removes all of them, so "host//" becomes "host" and an appended "/oauth/token" does not start
// with a double slash.
std::string withoutTrailingSlashes(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    return std::string(origin);
}

// The environment first, then the settings; empty values count as unset.
void override(std::string& value, const SettingsStore& settings, std::string_view key,
              std::string_view variable) {
    // The setting is applied first and the variable second, so the variable wins by overwriting.
    // If both are blank, the value passed in stays as the default.
    if (std::optional<std::string> stored = settings.stringValue(key))
        if (std::string trimmed = text::trimmed(*stored); !trimmed.empty()) value = std::move(trimmed);
    if (const char* set = std::getenv(std::string(variable).c_str()))
        if (std::string trimmed = text::trimmed(set); !trimmed.empty()) value = std::move(trimmed);
}

// Formats UTC with exactly three fraction digits and a trailing Z.
std::string internetDateTime(std::chrono::system_clock::time_point when) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Rounds down for times before 1970 too, so the fraction stays within 0 to 999. For -1 ms, (-1
    // - 999) / 1000 is -1 and the fraction is -1 + 1000 = 999, giving 23:59:59.999 on the last day
    // of 1969; plain division would give second 0 and fraction -1.
    const auto seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    const long long fraction = millis - static_cast<long long>(seconds) * 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// Taking the client by value puts a shared_ptr in the coroutine frame, which keeps the client
// alive until the response arrives.
boost::asio::awaitable<HTTPClientResponse> sendThrough(std::shared_ptr<HTTPSClient> client,
                                                       HTTPClientRequest request) {
    HTTPClientResponse response = co_await client->send(std::move(request));
    co_return response;
}

} // namespace codexoauth

CodexOAuth::Configuration CodexOAuth::Configuration::live() {
    Configuration configuration = onOrigin(std::string(defaultAuthHost));
    return configuration;
}

// Places both endpoints under one origin; the client id and claims namespace stay at their
// defaults.
CodexOAuth::Configuration CodexOAuth::Configuration::onOrigin(const std::string& origin) {
    const std::string base = codexoauth::withoutTrailingSlashes(origin);
    return {.authorizeEndpoint = base + "/oauth/authorize",
            .tokenEndpoint = base + "/oauth/token",
            .clientID = std::string(defaultClientID),
            .claimsNamespace = std::string(defaultClaimsNamespace)};
}

// Each endpoint is replaced whole and on its own, so overriding the authorize endpoint does not
// move the token endpoint. The claims namespace cannot be overridden here.
CodexOAuth::Configuration CodexOAuth::Configuration::fromSettings(const SettingsStore& settings) {
    Configuration configuration = live();
    codexoauth::override(configuration.authorizeEndpoint, settings, authorizeEndpointKey,
                         authorizeEndpointVariable);
    codexoauth::override(configuration.tokenEndpoint, settings, tokenEndpointKey, tokenEndpointVariable);
    codexoauth::override(configuration.clientID, settings, clientIDKey, clientIDVariable);
    return configuration;
}

// In OpenID Connect, offline_access is the request for a refresh token, and authFileJSON refuses a
// first login without one.
const std::vector<std::string>& CodexOAuth::scopes() {
    static const std::vector<std::string> requested{"openid", "profile", "email", "offline_access"};
    return requested;
}

CodexOAuth::CodexOAuth(Transport transport, Clock now, Configuration configuration)
    : transport_(std::move(transport)), now_(std::move(now)), configuration_(std::move(configuration)) {
    // An empty clock falls back to the system clock. The transport has no such fallback, so the
    // caller must supply a callable one.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Carries the PKCE challenge and state but not the verifier, which is sent later by exchange. The
// URL constructor throws if the configured endpoint cannot be parsed.
std::string CodexOAuth::authorizeURL(const PKCE& pkce) const {
    boost::urls::url url(configuration_.authorizeEndpoint);
    // A space is "%20", never "+".
    auto query = url.params(boost::urls::encoding_opts(false, false, false));
    // The query is a view that edits url in place. Clearing it drops any parameters the configured
    // endpoint came with.
    query.clear();
    query.append({"response_type", "code"});
    query.append({"client_id", configuration_.clientID});
    // OAuth requires the same redirect URI here and in the token request, so exchange sends this
    // constant too.
    query.append({"redirect_uri", redirectURI});
    query.append({"scope", text::joined(scopes(), " ")});
    query.append({"code_challenge", pkce.challenge});
    query.append({"code_challenge_method", "S256"});
    query.append({"id_token_add_organizations", "true"});
    query.append({"codex_cli_simplified_flow", "true"});
    query.append({"originator", "codex_cli_rs"});
    query.append({"state", pkce.state});
    return std::string(url.buffer());
}

boost::asio::awaitable<std::string> CodexOAuth::exchange(std::string code, PKCE pkce) const {
    // The code is trimmed because stray whitespace around it would be percent-encoded and sent as
    // part of it. The verifier lets the server match this request to the challenge in the
    // authorize URL.
    std::map<std::string, std::string> form{{"grant_type", "authorization_code"},
                                            {"code", text::trimmed(code)},
                                            {"redirect_uri", std::string(redirectURI)},
                                            {"client_id", configuration_.clientID},
                                            {"code_verifier", pkce.verifier}};
    const std::string body = co_await post(std::move(form));
    // No fallback refresh token is passed, so a response without one counts as malformed.
    std::optional<std::string> login =
        authFileJSON(body, now_(), std::nullopt, configuration_.claimsNamespace);
    if (!login) throw OAuthError::malformedResponse();
    co_return *login;
}

// Returns nullopt both when the request fails and when the response cannot be used; only the first
// case is logged here.
boost::asio::awaitable<std::optional<std::string>> CodexOAuth::refresh(std::string refreshToken) const {
    // The token is copied into the form, not moved, because it is needed again below.
    std::map<std::string, std::string> form{{"grant_type", "refresh_token"},
                                            {"refresh_token", refreshToken},
                                            {"client_id", configuration_.clientID},
                                            {"scope", text::joined(scopes(), " ")}};
    std::optional<std::string> body;
    try {
        std::string answered = co_await post(std::move(form));
        body = std::move(answered);
    } catch (...) {
        // The caller keeps the sign-in it has; why the refresh failed goes to the log.
        logDroppedError(LogCategory::backend, "Could not refresh the Codex sign-in");
    }
    if (!body) co_return std::nullopt;
    // A server may omit the refresh token when it has not changed; the old one is then carried
    // into the new text.
    co_return authFileJSON(*body, now_(), refreshToken, configuration_.claimsNamespace);
}

// Whatever the transport throws is rethrown as OAuthError::network with its text, so callers see
// one error type for transport and status failures.
boost::asio::awaitable<std::string> CodexOAuth::post(std::map<std::string, std::string> form) const {
    HTTPClientRequest request{
        .method = "POST",
        .url = configuration_.tokenEndpoint,
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
        .body = formURLEncode(form),
        .timeout = configuration_.requestTimeout};
    std::optional<HTTPClientResponse> response;
    std::exception_ptr failure;
    try {
        HTTPClientResponse answered = co_await transport_(std::move(request));
        response = std::move(answered);
    } catch (...) {
        failure = std::current_exception();
    }
    // An empty response means the catch block ran, so failure is set whenever it is read here.
    if (!response) throw OAuthError::network(codexoauth::failureText(failure));
    // Any status from 200 to 299 passes, even with an empty body, which then fails to parse in
    // authFileJSON. A redirect such as 302 is an error.
    if (response->status < 200 || response->status > 299)
        throw OAuthError::httpStatus(response->status, text::repairedUTF8(response->body));
    co_return std::move(response->body);
}

std::optional<std::string> CodexOAuth::accountID(std::string_view idToken) const {
    return accountID(idToken, configuration_.claimsNamespace);
}

// Reads the claims from the second dot-separated piece of a JWT. Each failure along the way gives
// nullopt, which the auth file treats as having no account id.
std::optional<std::string> CodexOAuth::accountID(std::string_view idToken, std::string_view claimsNamespace) {
    std::vector<std::string_view> pieces;
    // Splits on dots and drops empty pieces. "ab.cd.ef" gives three; after the last one start
    // becomes 9, past the size of 8, and the loop ends.
    for (std::size_t start = 0; start <= idToken.size();) {
        std::size_t dot = idToken.find('.', start);
        if (dot == std::string_view::npos) dot = idToken.size();
        if (dot > start) pieces.push_back(idToken.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    std::string payload(pieces[1]);
    // JWTs use the URL form of Base64, so its two special characters are mapped back to the
    // standard alphabet.
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // JWTs also leave out the padding: a payload of 10 characters gets two "=" and becomes 12.
    while (payload.size() % 4 != 0)
        payload += '=';
    const std::optional<std::vector<std::uint8_t>> bytes = base64::decode(payload);
    if (!bytes) return std::nullopt;
    const std::optional<JSONObject> claims = codexoauth::parsedObject(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims) return std::nullopt;
    // The id under the vendor's namespace wins. If that object is missing or has no usable id, the
    // top level of the claims is tried next.
    if (const JSONValue* vendor = claims->find(claimsNamespace); vendor && vendor->objectValue())
        if (const std::string* id = codexoauth::nonEmptyString(*vendor->objectValue(), "chatgpt_account_id"))
            return *id;
    if (const std::string* id = codexoauth::nonEmptyString(*claims, "chatgpt_account_id")) return *id;
    return std::nullopt;
}

// Gives nullopt unless the response has an access token and an id token, and a refresh token comes
// from the response or the fallback.
std::optional<std::string> CodexOAuth::authFileJSON(std::string_view responseBody,
                                                    std::chrono::system_clock::time_point now,
                                                    const std::optional<std::string>& fallbackRefresh,
                                                    std::string_view claimsNamespace) {
    const std::optional<JSONObject> response = codexoauth::parsedObject(responseBody);
    if (!response) return std::nullopt;
    // These pointers refer into response, or into fallbackRefresh below, and both outlive their
    // use here.
    const std::string* accessToken = codexoauth::nonEmptyString(*response, "access_token");
    const std::string* idToken = codexoauth::nonEmptyString(*response, "id_token");
    if (!accessToken || !idToken) return std::nullopt;
    const std::string* refreshToken = codexoauth::nonEmptyString(*response, "refresh_token");
    if (!refreshToken && fallbackRefresh && !fallbackRefresh->empty()) refreshToken = &*fallbackRefresh;
    if (!refreshToken) return std::nullopt;

    std::string out = R"({"OPENAI_API_KEY":null,"tokens":{"id_token":)";
    jsontext::quote(out, *idToken);
    out += R"(,"access_token":)";
    jsontext::quote(out, *accessToken);
    out += R"(,"refresh_token":)";
    jsontext::quote(out, *refreshToken);
    // Without an account id the key is left out entirely, not written as null, and the login is
    // still returned.
    if (const std::optional<std::string> account = accountID(*idToken, claimsNamespace)) {
        out += R"(,"account_id":)";
        jsontext::quote(out, *account);
    }
    out += R"(},"last_refresh":)";
    jsontext::quote(out, codexoauth::internetDateTime(now));
    out += '}';
    // Invalid UTF-8 carried in from a token rejects the whole text, so the caller never gets a
    // file it could not parse as JSON.
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Leaves the unreserved URL characters as they are and percent-encodes the rest byte by byte, so
// {a: "1", b: "x y"} becomes a=1&b=x%20y.
std::string CodexOAuth::formURLEncode(const std::map<std::string, std::string>& form) {
    const auto encode = [](std::string_view text) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (const char c : text) {
            // char may be signed, and a negative value would index outside the hex table. Byte
            // 0xC3 splits into 12 and 3 and becomes %C3.
            const auto byte = static_cast<unsigned char>(c);
            if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
                out += c;
            } else {
                out += '%';
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : form) { // a std::map iterates in ascending key order
        if (!out.empty()) out += '&';
        out += encode(key);
        out += '=';
        out += encode(value);
    }
    return out;
}

CodexOAuth::Transport CodexOAuth::liveTransport(std::shared_ptr<HTTPSClient> client) {
    // The lambda is deliberately not a coroutine: one would reach its captured client through the
    // lambda object, which may be gone by the time it resumes. sendThrough gets its own copy
    // instead.
    return [client = std::move(client)](HTTPClientRequest request) {
        return codexoauth::sendThrough(client, std::move(request));
    };
}

} // namespace morvane
