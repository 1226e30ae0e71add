#include "MorvaneCore/Credentials/ClaudeOAuth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"
#include "NumericJSON.h"
#include "OAuthText.h"

namespace morvane {

namespace {

std::string trimmedEnd(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    return std::string(origin);
}

const JSONValue* member(const JSONObject& object, std::string_view key) {
    return object.find(key);
}

const std::string* nonEmptyString(const JSONObject& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    const std::string* text = value ? value->stringValue() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

std::optional<JSONObject> parsedObject(std::string_view body) {
    try {
        JSONValue value = JSONValue::parse(body);
        if (const JSONObject* object = value.objectValue()) return *object;
    } catch (const JSONError&) {
    }
    return std::nullopt;
}

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (start < text.size()) {
        while (start < text.size() && isSpace(text[start]))
            ++start;
        std::size_t end = start;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// The body is a flat dictionary of texts, so it is written here rather than through a JSON
// tree; the order is the order the request lists its fields in.
std::string jsonBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) out += ',';
        jsontext::quote(out, key);
        out += ':';
        jsontext::quote(out, value);
    }
    out += '}';
    return out;
}

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "unknown error";
    }
}

// The server's own words go to the log, and a server that quotes the refresh token it refused
// ("unknown token sk-ant-…") must not carry it there.
std::string withoutSecret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "<redacted>");
    return text;
}

boost::asio::awaitable<HTTPClientResponse> sendThrough(std::shared_ptr<HTTPSClient> client,
                                                       HTTPClientRequest request) {
    HTTPClientResponse response = co_await client->send(std::move(request));
    co_return response;
}

} // namespace

// Named rather than anonymous: the token proxy, built in the same batch, has a loopback check
// of its own.
namespace claudeoauth {

bool isLoopbackName(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

// The sign-in's codes, verifier and tokens travel to these URLs: https, or plain http only to
// this computer, where nobody on the way can read them.
bool isAcceptableEndpoint(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
    // Boost.URL reads "http://127.0.0.1.evil.example" as the address 127.0.0.1 followed by a
    // path; a path after an authority begins with "/", so that is no URL of ours.
    if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with("/")) return false;
    if (parsed->scheme_id() == boost::urls::scheme::https) return true;
    if (parsed->scheme_id() != boost::urls::scheme::http) return false;
    switch (parsed->host_type()) {
    case boost::urls::host_type::name:
        return isLoopbackName(std::string(parsed->encoded_host()));
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        return isLoopbackName(std::string(parsed->host_address()));
    default:
        return false;
    }
}

std::string refusalFor(std::string_view what) {
    return std::string(what) + " must be an https URL, or an http URL to this computer (localhost, "
                               "127.0.0.1 or ::1)";
}

std::optional<std::string> endpointRefusal(const ClaudeOAuth::Configuration& configuration) {
    if (!isAcceptableEndpoint(configuration.authorizeEndpoint))
        return refusalFor("The Claude authorization URL");
    if (!isAcceptableEndpoint(configuration.tokenEndpoint)) return refusalFor("The Claude token URL");
    return std::nullopt;
}

// The environment first, then the settings; empty values count as unset. Answers where the
// value came from, for a refusal to name it.
std::optional<std::string> override(std::string& value, const SettingsStore& settings, std::string_view key,
                                    std::string_view variable) {
    if (const char* set = std::getenv(std::string(variable).c_str()))
        if (std::string trimmed = text::trimmed(set); !trimmed.empty()) {
            value = std::move(trimmed);
            return std::string(variable);
        }
    if (std::optional<std::string> stored = settings.stringValue(key))
        if (std::string trimmed = text::trimmed(*stored); !trimmed.empty()) {
            value = std::move(trimmed);
            return "The setting " + std::string(key);
        }
    return std::nullopt;
}

} // namespace claudeoauth

ClaudeOAuth::Configuration ClaudeOAuth::Configuration::live() {
    return {.authorizeEndpoint = "https://claude.ai/oauth/authorize",
            .tokenEndpoint = "https://console.anthropic.com/v1/oauth/token",
            .consoleRedirect = "https://console.anthropic.com/oauth/code/callback",
            .clientID = std::string(defaultClientID),
            .refusal = std::nullopt};
}

ClaudeOAuth::Configuration ClaudeOAuth::Configuration::onOrigin(const std::string& origin) {
    const std::string base = trimmedEnd(origin);
    return {.authorizeEndpoint = base + "/oauth/authorize",
            .tokenEndpoint = base + "/v1/oauth/token",
            .consoleRedirect = base + "/oauth/code/callback",
            .clientID = std::string(defaultClientID),
            .refusal = std::nullopt};
}

ClaudeOAuth::Configuration ClaudeOAuth::Configuration::fromSettings(const SettingsStore& settings) {
    Configuration configuration = live();
    for (auto [endpoint, key, variable] :
         {std::tuple{&configuration.authorizeEndpoint, authorizeEndpointKey, authorizeEndpointVariable},
          std::tuple{&configuration.tokenEndpoint, tokenEndpointKey, tokenEndpointVariable}}) {
        const std::optional<std::string> source = claudeoauth::override(*endpoint, settings, key, variable);
        if (source && !configuration.refusal && !claudeoauth::isAcceptableEndpoint(*endpoint))
            configuration.refusal = claudeoauth::refusalFor(*source);
    }
    claudeoauth::override(configuration.clientID, settings, clientIDKey, clientIDVariable);
    if (configuration.refusal) logError(LogCategory::claudeauth, *configuration.refusal);
    return configuration;
}

const std::vector<std::string>& ClaudeOAuth::scopes() {
    static const std::vector<std::string> requested{"org:create_api_key", "user:profile", "user:inference"};
    return requested;
}

ClaudeOAuth::ClaudeOAuth(Transport transport, Clock now, Configuration configuration)
    : transport_(std::move(transport)), now_(std::move(now)), configuration_(std::move(configuration)) {
    if (!configuration_.refusal) configuration_.refusal = claudeoauth::endpointRefusal(configuration_);
}

std::string ClaudeOAuth::authorizeURL(const std::string& redirectURI, const PKCE& pkce) const {
    boost::urls::url url(configuration_.authorizeEndpoint);
    // A space is "%20", never "+": the page's reader must not have to guess which convention
    // the scope list was written in.
    auto query = url.params(boost::urls::encoding_opts(false, false, false));
    query.clear();
    query.append({"code", "true"});
    query.append({"client_id", configuration_.clientID});
    query.append({"response_type", "code"});
    query.append({"redirect_uri", redirectURI});
    query.append({"scope", text::joined(scopes(), " ")});
    query.append({"code_challenge", pkce.challenge});
    query.append({"code_challenge_method", "S256"});
    query.append({"state", pkce.state});
    return std::string(url.buffer());
}

boost::asio::awaitable<std::string> ClaudeOAuth::exchange(std::string rawCode, PKCE pkce,
                                                          std::string redirectURI) const {
    const std::size_t hash = rawCode.find('#');
    const std::string code = text::trimmed(std::string_view(rawCode).substr(0, hash));
    if (hash != std::string::npos) {
        const std::string pastedState = text::trimmed(std::string_view(rawCode).substr(hash + 1));
        if (pastedState != pkce.state) throw OAuthError::stateMismatch();
    }
    std::string body = jsonBody({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"state", pkce.state},
                                 {"client_id", configuration_.clientID},
                                 {"redirect_uri", redirectURI},
                                 {"code_verifier", pkce.verifier}});
    const std::string response = co_await post(std::move(body));
    std::optional<std::string> login = credentialJSON(response, scopes(), now_(), std::nullopt);
    if (!login) throw OAuthError::malformedResponse();
    co_return *login;
}

boost::asio::awaitable<ClaudeOAuth::RefreshOutcome> ClaudeOAuth::refresh(std::string refreshToken) const {
    if (configuration_.refusal) {
        logError(LogCategory::claudeauth, "Claude token refresh not sent: " + *configuration_.refusal);
        co_return TransientFailure{};
    }
    std::string body = jsonBody({{"grant_type", "refresh_token"},
                                 {"refresh_token", refreshToken},
                                 {"client_id", configuration_.clientID}});
    std::optional<std::string> response;
    std::optional<OAuthError> rejected;
    std::exception_ptr failure;
    try {
        std::string answered = co_await post(std::move(body));
        response = std::move(answered);
    } catch (const OAuthError& error) {
        if (error.kind() == OAuthError::Kind::httpStatus)
            rejected = error;
        else
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    if (response) {
        std::optional<std::string> login = credentialJSON(*response, scopes(), now_(), refreshToken);
        if (login) co_return Refreshed{std::move(*login)};
        logError(LogCategory::claudeauth, "Claude token refresh returned an unparseable token response");
        co_return TransientFailure{};
    }
    if (rejected) {
        const int status = rejected->status();
        const std::string summary = withoutSecret(tokenErrorSummary(rejected->body()), refreshToken);
        if (status == 400 || status == 401) {
            logError(LogCategory::claudeauth,
                     fmt::format("Claude token refresh rejected: HTTP {} {}", status, summary));
            co_return InvalidGrant{};
        }
        logNotice(LogCategory::claudeauth,
                  fmt::format("Claude token refresh failed transiently: HTTP {} {}", status, summary));
        co_return TransientFailure{};
    }
    logNotice(LogCategory::claudeauth,
              fmt::format("Claude token refresh failed (network): {}", failureText(failure)));
    co_return TransientFailure{};
}

boost::asio::awaitable<std::string> ClaudeOAuth::post(std::string jsonBody) const {
    if (configuration_.refusal) throw OAuthError::refusedConfiguration(*configuration_.refusal);
    HTTPClientRequest request{
        .method = "POST",
        .url = configuration_.tokenEndpoint,
        .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
        .body = std::move(jsonBody),
        .timeout = std::chrono::seconds(60)};
    std::optional<HTTPClientResponse> response;
    std::exception_ptr failure;
    try {
        HTTPClientResponse answered = co_await transport_(std::move(request));
        response = std::move(answered);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!response) throw OAuthError::network(failureText(failure));
    if (response->status < 200 || response->status > 299)
        throw OAuthError::httpStatus(response->status, text::repairedUTF8(response->body));
    co_return std::move(response->body);
}

std::optional<std::string>
ClaudeOAuth::credentialJSON(std::string_view responseBody, const std::vector<std::string>& requestedScopes,
                            std::chrono::system_clock::time_point now,
                            const std::optional<std::string>& fallbackRefreshToken) {
    const std::optional<JSONObject> response = parsedObject(responseBody);
    if (!response) return std::nullopt;
    const std::string* accessToken = nonEmptyString(*response, "access_token");
    if (!accessToken) return std::nullopt;
    const std::string* refreshToken = nonEmptyString(*response, "refresh_token");
    if (!refreshToken && fallbackRefreshToken && !fallbackRefreshToken->empty())
        refreshToken = &*fallbackRefreshToken;
    if (!refreshToken) return std::nullopt;

    const double expiresIn = credentials::numberOrNumericText(member(*response, "expires_in")).value_or(0);
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const JSONValue::Number expiresAt{(nowSeconds + expiresIn) * 1000, {}};

    std::vector<std::string> scopes;
    if (const std::string* scope = nonEmptyString(*response, "scope")) scopes = splitAtWhiteSpace(*scope);
    if (scopes.empty()) scopes = requestedScopes;

    const std::string* subscriptionType = nullptr;
    if (const JSONValue* direct = member(*response, "subscriptionType"))
        subscriptionType = direct->stringValue();
    if (!subscriptionType)
        if (const JSONValue* account = member(*response, "account"); account && account->objectValue())
            if (const JSONValue* nested = account->objectValue()->find("subscription_type"))
                subscriptionType = nested->stringValue();

    // Written by hand so that the members keep this order (readers find them by name, but a
    // person reading the file expects the token first).
    std::string out = R"({"claudeAiOauth":{"accessToken":)";
    jsontext::quote(out, *accessToken);
    out += R"(,"refreshToken":)";
    jsontext::quote(out, *refreshToken);
    out += R"(,"expiresAt":)";
    if (!jsontext::number(out, expiresAt)) return std::nullopt;
    out += R"(,"scopes":[)";
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i) out += ',';
        jsontext::quote(out, scopes[i]);
    }
    out += ']';
    if (subscriptionType) {
        out += R"(,"subscriptionType":)";
        jsontext::quote(out, *subscriptionType);
    }
    out += "}}";
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string ClaudeOAuth::tokenErrorSummary(std::string_view body) {
    const std::optional<JSONObject> object = parsedObject(body);
    if (!object) return {};
    std::vector<std::string> parts;
    for (std::string_view key : {"error", "error_description"})
        if (const std::string* text = nonEmptyString(*object, key)) parts.push_back(*text);
    return text::joined(parts, ": ");
}

ClaudeOAuth::Transport ClaudeOAuth::liveTransport(std::shared_ptr<HTTPSClient> client) {
    return [client = std::move(client)](HTTPClientRequest request) {
        return sendThrough(client, std::move(request));
    };
}

} // namespace morvane
