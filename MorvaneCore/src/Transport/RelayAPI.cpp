#include "MorvaneCore/Transport/RelayAPI.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace {

std::string relayErrorSentence(RelayAPI::Error::Kind kind, int status) {
    using Kind = RelayAPI::Error::Kind;
    switch (kind) {
    case Kind::membershipRejected:
        if (status == 403) return "This device's relay access was revoked \u2014 pair again to restore it.";
        return "The relay didn't accept this device's credential (" + std::to_string(status) +
               ") \u2014 reconnect over LAN once to refresh it.";
    case Kind::badResponse:
        return "The relay returned an unexpected response.";
    case Kind::socketClosed:
        return "The relay connection closed.";
    case Kind::connectTimedOut:
        return "The relay didn't answer in time.";
    }
    return {};
}

// Everything but the unreserved characters of RFC 3986, so the token reads back exactly
// whatever it holds ("+" included, which some servers take for a space).
std::string relayQueryEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            result.push_back(static_cast<char>(c));
            continue;
        }
        result.push_back('%');
        result.push_back(hex[c >> 4]);
        result.push_back(hex[c & 0xF]);
    }
    return result;
}

boost::urls::url relayParsedBase(std::string_view base) {
    if (auto parsed = boost::urls::parse_uri_reference(base)) return boost::urls::url(*parsed);
    return boost::urls::url(*boost::urls::parse_uri(RelayAPI::defaultBaseURL()));
}

std::string relayLowerCased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

RelayAPI::Error::Error(Kind kind, int status)
    : kind_(kind), status_(status), description_(relayErrorSentence(kind, status)) {}

const std::string& RelayAPI::defaultBaseURL() {
    return ServiceEndpoints::defaults().relay;
}

std::string RelayAPI::baseURL(std::optional<std::string_view> override) {
    if (override && !override->empty())
        if (auto accepted = ServiceEndpoints::acceptedBase(*override)) return *accepted;
    return defaultBaseURL();
}

std::string RelayAPI::webSocketURL(std::string_view base, std::string_view connectionToken) {
    boost::urls::url url = relayParsedBase(base);
    url.set_scheme(url.has_scheme() && url.scheme() == "http" ? "ws" : "wss");
    url.set_encoded_path("/relay");
    url.set_encoded_query("t=" + relayQueryEncoded(connectionToken));
    url.remove_fragment();
    return std::string(url.buffer());
}

std::string RelayAPI::mintURL(std::string_view base) {
    boost::urls::url url = relayParsedBase(base);
    const std::string scheme = relayLowerCased(url.scheme());
    if (scheme == "ws") url.set_scheme("http");
    if (scheme == "wss") url.set_scheme("https");
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    url.set_encoded_path(path + "/v1/relay/connect");
    url.remove_fragment();
    return std::string(url.buffer());
}

boost::asio::awaitable<MintedConnectionToken>
RelayAPI::mintConnectionToken(std::shared_ptr<HTTPSClient> session, std::string base,
                              std::string membershipToken) {
    HTTPClientRequest request;
    request.method = "POST";
    request.url = mintURL(base);
    request.headers = {{"Authorization", "Bearer " + membershipToken}};
    request.timeout = mintTimeout;
    HTTPClientResponse response;
    try {
        response = co_await session->send(std::move(request));
    } catch (const HTTPClientError& error) {
        // What came back was no HTTP response; every other failure is the transport's own.
        if (error.kind() == HTTPClientError::Kind::protocol) throw Error::badResponse();
        throw;
    }
    if (response.status != 200) throw Error::membershipRejected(response.status);
    JSONValue body;
    try {
        body = JSONValue::parse(response.body);
    } catch (const JSONError&) {
        throw Error::badResponse();
    }
    const JSONValue* token = body.objectValue() ? body["token"] : nullptr;
    if (!token || !token->stringValue()) throw Error::badResponse();
    std::chrono::system_clock::time_point expiresAt = std::chrono::system_clock::now() + defaultTokenLifetime;
    // A time no clock holds would overflow the conversion; such an expiry is no number of ours.
    if (const JSONValue* exp = body["exp"]; exp && exp->numberValue() && std::abs(*exp->numberValue()) < 1e12)
        expiresAt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(*exp->numberValue())));
    co_return MintedConnectionToken{*token->stringValue(), expiresAt};
}

boost::asio::awaitable<std::string> RelayAPI::connectionToken(std::shared_ptr<HTTPSClient> session,
                                                              std::string base, std::string membershipToken) {
    auto minted =
        co_await mintConnectionToken(std::move(session), std::move(base), std::move(membershipToken));
    co_return std::move(minted.token);
}

} // namespace morvane
