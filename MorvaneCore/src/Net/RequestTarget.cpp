/*
 * Splits a URL string into an Origin and a request-line target, throwing badURL for whatever it
 * will not take. parseRequestTarget() parses with Boost.URL, checks how the path begins, lets
 * originOf() settle scheme, host and port, and applies the plain-http rule last because that rule
 * needs a finished Origin. Nothing is resolved or connected here, and the result holds its own
 * strings.
 */
#include "RequestTarget.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace morvane::net {

namespace {

namespace urls = boost::urls;

[[noreturn]] void refuse(const std::string& why) {
    throw HTTPClientError(HTTPClientError::Kind::badURL, why);
}

std::string lowerCased(std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::uint16_t portOf(const urls::url_view& url, bool tls) {
    if (!url.has_port() || url.port().empty()) return tls ? 443 : 80;
    const std::string text = url.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets error, trailing characters leave end short, and the range test takes the rest:
    // "65536" parses fully but is refused, "00443" gives 443.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        refuse("The URL's port is not a port number.");
    return static_cast<std::uint16_t>(value);
}

Origin originOf(const urls::url_view& url) {
    Origin origin;
    switch (url.scheme_id()) {
    case urls::scheme::https:
        origin.tls = true;
        break;
    case urls::scheme::http:
        origin.tls = false;
        break;
    default:
        refuse("Only https and http URLs can be requested.");
    }
    if (url.has_userinfo()) refuse("URLs with user information are not sent.");
    switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
        origin.host = url.host_address();
        origin.hostIsAddress = true;
        break;
    case urls::host_type::name: {
        const std::string host(url.encoded_host());
        // A percent-encoded name would reach the resolver as something other than it reads.
        if (host.empty() || host.find('%') != std::string::npos) refuse("The URL has no usable host.");
        // Lower case gives "Example.COM" and "example.com" one key(), and isLoopback() compares
        // with "localhost" exactly.
        origin.host = lowerCased(host);
        break;
    }
    default:
        refuse("The URL has no usable host.");
    }
    origin.port = portOf(url, origin.tls);
    return origin;
}

} // namespace

std::string Origin::hostHeader() const {
    // A colon in an address means IPv6, whose brackets keep it apart from the port: "::1" on 8080
    // gives "[::1]:8080".
    const std::string name = hostIsAddress && host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const bool defaultPort = port == (tls ? 443 : 80);
    return defaultPort ? name : name + ":" + std::to_string(port);
}

std::string Origin::key() const {
    return std::string(tls ? "https://" : "http://") + hostHeader() + ":" + std::to_string(port);
}

bool Origin::isLoopback() const {
    // A name is matched as text, without a lookup, so other names that resolve to a loopback
    // address do not count.
    if (!hostIsAddress) return host == "localhost";
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

RequestTarget parseRequestTarget(const std::string& url, bool allowLoopbackHTTP) {
    const auto parsed = urls::parse_uri(url);
    if (!parsed) refuse("The URL is not an absolute URL.");
    const urls::url_view& view = *parsed;
    // Boost.URL 1.81 takes "http://127.0.0.1.evil.example/" as the address 127.0.0.1 followed by
    // the path ".evil.example/"; a path after an authority must begin with "/", so such a URL is
    // refused rather than sent somewhere other than it reads.
    if (!view.encoded_path().empty() && !view.encoded_path().starts_with("/"))
        refuse("The URL's host is followed by something that is neither a port nor a path.");
    RequestTarget result{originOf(view), {}};
    if (!result.origin.tls && !(allowLoopbackHTTP && result.origin.isLoopback()))
        refuse("Plain http is sent only to a loopback host, and only where allowed.");
    result.target = view.encoded_path();
    if (result.target.empty()) result.target = "/";
    if (view.has_query()) result.target += "?" + std::string(view.encoded_query());
    return result;
}

} // namespace morvane::net
