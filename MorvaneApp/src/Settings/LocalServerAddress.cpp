/*
 * Sorts a typed server address by its text alone and then decides, with the address the user
 * confirmed, whether requests may go there. The host is cut out of the authority and compared as a
 * literal, so no name is looked up. The kind starts as invalid and is set in the last step, so
 * each early return yields an invalid address that still carries its trimmed text.
 */
#include "Settings/LocalServerAddress.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace morvane {

namespace {

std::string_view trimmedAddress(std::string_view text) {
    // std::isspace is undefined for negative values other than EOF, so a possibly signed char is
    // cast first.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string addressLowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The engine's own test (an address literal of the loopback range, or "localhost"), so that the
// pane flags exactly what the engine will not use.
bool isLoopbackServerHost(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

// "https://host/v1/" and "https://host/v1" name the same server.
std::string_view comparableAddress(std::string_view text) {
    text = trimmedAddress(text);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

} // namespace

LocalServerAddress LocalServerAddress::classify(std::string_view text) {
    LocalServerAddress address;
    text = trimmedAddress(text);
    address.text = std::string(text);
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return address;
    const std::string scheme = addressLowered(text.substr(0, separator));
    if (scheme != "http" && scheme != "https") return address;
    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // What precedes an "@" is a user name, not the host: "http://127.0.0.1@example.com" is
    // example.com.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return address;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        // Without a colon, find gives npos and substr takes the whole authority as the host.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!rest.empty()) {
        // Only a colon and decimal digits may follow the host: ":8080" passes, while a bare ":" or
        // the "x" of "[::1]x" leaves the address invalid.
        if (rest.front() != ':' || rest.size() == 1) return address;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return address;
    }
    if (host.empty()) return address;
    for (char c : host)
        if (std::isspace(static_cast<unsigned char>(c))) return address;
    address.host = std::string(host);
    if (isLoopbackServerHost(addressLowered(host)))
        address.kind = Kind::loopback;
    else
        address.kind = scheme == "https" ? Kind::remote : Kind::remotePlainHTTP;
    return address;
}

bool LocalServerAddress::usable(std::string_view confirmed) const {
    if (kind == Kind::loopback) return true;
    // An empty confirmation, or one of slashes alone, matches nothing. Apart from outer white
    // space and trailing slashes the comparison is exact, so a change of letter case needs a new
    // confirmation.
    return kind == Kind::remote && !comparableAddress(confirmed).empty() &&
           comparableAddress(confirmed) == comparableAddress(text);
}

bool LocalServerAddress::needsConfirmation(std::string_view confirmed) const {
    return kind == Kind::remote && !usable(confirmed);
}

} // namespace morvane
