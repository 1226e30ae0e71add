/*
 * Finds the user information in a remote URL and returns its secret part, cuts it out, or masks it
 * where it turns up in other text. Every operation starts from one parse that locates the span
 * between "://" and the last "@" of the authority; without such a span the text passes through
 * unchanged, or there is no secret to return. Over ssh only the password is secret, because the
 * user name is part of the address. Under other schemes the whole user information counts, since a
 * token can stand there alone.
 */
#include "MorvaneCore/Git/RemoteURLCredentials.h"

#include <algorithm>
#include <vector>

#include "MorvaneCore/Process/CommandLineRedaction.h"

namespace morvane {

namespace {

// Where a URL's user information lies: [begin, at), `at` being its closing "@".
struct UserInfoSpan {
    std::size_t begin = 0;
    std::size_t at = 0;
    bool overSSH = false;
};

std::string credentialsLowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<UserInfoSpan> userInfoSpan(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::size_t begin = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < begin) return std::nullopt;
    const std::string name = credentialsLowerCased(url.substr(0, scheme));
    return UserInfoSpan{begin, at, name == "ssh" || name == "git+ssh" || name == "ssh+git"};
}

// The part of the span that is secret: [first, last).
std::optional<std::pair<std::size_t, std::size_t>> secretRange(std::string_view url,
                                                               const UserInfoSpan& span) {
    std::size_t first = span.begin;
    if (span.overSSH) {
        const std::size_t colon = url.substr(0, span.at).find(':', span.begin);
        if (colon == std::string_view::npos) return std::nullopt;
        first = colon + 1;
    }
    if (first == span.at) return std::nullopt;
    return std::pair{first, span.at};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a "%" with two hex digits after it is decoded: "p%40ss" becomes "p@ss", while a
        // trailing "%4" stays as it is.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> RemoteURLCredentials::secret(std::string_view url) {
    const std::optional<UserInfoSpan> span = userInfoSpan(url);
    if (!span) return std::nullopt;
    const auto range = secretRange(url, *span);
    if (!range) return std::nullopt;
    return std::string(url.substr(range->first, range->second - range->first));
}

std::string RemoteURLCredentials::withoutSecret(std::string_view url) {
    std::string out(url);
    const std::optional<UserInfoSpan> span = userInfoSpan(url);
    if (!span) return out;
    if (!span->overSSH) {
        out.erase(span->begin, span->at + 1 - span->begin);
        return out;
    }
    // The ":" goes with the password, so "ssh://git:@host" is "ssh://git@host" too.
    const std::size_t colon = url.substr(0, span->at).find(':', span->begin);
    if (colon != std::string_view::npos) out.erase(colon, span->at - colon);
    return out;
}

// Unlike withoutSecret, this drops an ssh user name too.
std::string RemoteURLCredentials::withoutUserInfo(std::string_view url) {
    std::string out(url);
    if (const std::optional<UserInfoSpan> span = userInfoSpan(url))
        out.erase(span->begin, span->at + 1 - span->begin);
    return out;
}

// The URL only supplies what to look for; the text may hold the secret anywhere, outside a URL as
// well.
std::string RemoteURLCredentials::redacted(std::string text, std::string_view url) {
    const std::optional<UserInfoSpan> span = userInfoSpan(url);
    if (!span) return text;
    const auto range = secretRange(url, *span);
    if (!range) return text;
    std::vector<std::string> secrets{std::string(url.substr(range->first, range->second - range->first))};
    // Over ssh the secret is the password already; elsewhere a "user:password" also has a
    // password that a tool may print alone.
    if (const std::size_t colon = secrets.front().find(':');
        !span->overSSH && colon != std::string::npos && colon + 1 < secrets.front().size())
        secrets.push_back(secrets.front().substr(colon + 1));
    // The bound is fixed before the loop, so decoded forms added here are not decoded a second
    // time: "a%2540" adds "a%40" but not "a@".
    for (std::size_t i = 0, written = secrets.size(); i < written; ++i)
        if (std::string decoded = percentDecoded(secrets[i]); decoded != secrets[i] && !decoded.empty())
            secrets.push_back(std::move(decoded));
    // The longest first, so that a password is never masked inside its "user:password" and
    // leaves the user's part of it behind.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    const std::string_view mask = CommandLineRedaction::redactedValue;
    // The search resumes behind the mask just written, so a secret that occurs in the mask itself
    // cannot make the loop run forever.
    for (const std::string& secretText : secrets)
        for (std::size_t at = text.find(secretText); at != std::string::npos;
             at = text.find(secretText, at + mask.size()))
            text.replace(at, secretText.size(), mask);
    return text;
}

} // namespace morvane
