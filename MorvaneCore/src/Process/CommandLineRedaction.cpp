#include "MorvaneCore/Process/CommandLineRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "MorvaneCore/Process/CredentialVariables.h"

namespace morvane::CommandLineRedaction {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '-') c = '_';
    }
    return out;
}

bool isIdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool isTokenChar(char c) {
    return isIdentifierChar(c) || c == '-' || c == '.';
}
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// A name as it appears in "NAME=", "--name=", "--name" or "Name:": letters, digits, "_" and
// "-" after optional leading dashes.
bool isNameLike(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == '-')
        ++i;
    if (i == s.size()) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                       [](char c) { return isIdentifierChar(c) || c == '-'; });
}

std::string_view withoutQuotes(std::string_view s) {
    while (!s.empty() && isQuote(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isQuote(s.back()))
        s.remove_suffix(1);
    return s;
}

// The word with its text between any leading and trailing quotes replaced.
std::string replacedKeepingQuotes(std::string_view w) {
    std::size_t lead = 0;
    while (lead < w.size() && isQuote(w[lead]))
        ++lead;
    std::size_t trail = 0;
    while (trail < w.size() - lead && isQuote(w[w.size() - 1 - trail]))
        ++trail;
    return std::string(w.substr(0, lead)) + std::string(redactedValue) +
           std::string(w.substr(w.size() - trail));
}

struct TokenPrefix {
    std::string_view prefix;
    std::size_t minRest;
};
constexpr std::array tokenPrefixes{
    TokenPrefix{"sk-ant-", 8}, TokenPrefix{"sk-proj-", 8}, TokenPrefix{"sk-", 20},
    TokenPrefix{"ghp_", 8},    TokenPrefix{"gho_", 8},     TokenPrefix{"ghu_", 8},
    TokenPrefix{"ghs_", 8},    TokenPrefix{"ghr_", 8},     TokenPrefix{"github_pat_", 8},
    TokenPrefix{"xai-", 8},    TokenPrefix{"glpat-", 8},   TokenPrefix{"npm_", 8},
    TokenPrefix{"xoxb-", 8},   TokenPrefix{"xoxp-", 8},
};

// Replaces tokens with a well-known prefix wherever they start a run of token characters.
std::string withoutPrefixedTokens(std::string s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const bool atBoundary = i == 0 || !isTokenChar(s[i - 1]);
        if (atBoundary) {
            for (const auto& [prefix, minRest] : tokenPrefixes) {
                if (s.compare(i, prefix.size(), prefix) != 0) continue;
                std::size_t end = i + prefix.size();
                while (end < s.size() && isTokenChar(s[end]))
                    ++end;
                if (end - i - prefix.size() < minRest) continue;
                s.replace(i, end - i, redactedValue);
                break;
            }
        }
        ++i;
    }
    return s;
}

// Replaces the password of every "scheme://user:password@host".
std::string withoutURLPasswords(std::string s) {
    std::size_t from = 0;
    while ((from = s.find("://", from)) != std::string::npos) {
        const std::size_t start = from + 3;
        std::size_t end = start;
        while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !isSpace(s[end]) &&
               !isQuote(s[end]))
            ++end;
        const std::size_t at = s.rfind('@', end == start ? start : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            const std::size_t colon = s.find(':', start);
            if (colon != std::string::npos && colon < at) {
                s.replace(colon + 1, at - colon - 1, redactedValue);
                end = colon + 1 + redactedValue.size();
            }
        }
        from = end;
    }
    return s;
}

bool isSecretOption(std::string_view w) {
    w = withoutQuotes(w);
    return w.size() > 1 && w.front() == '-' && w.find('=') == std::string_view::npos && isSecretName(w);
}

bool isAuthScheme(std::string_view w) {
    const std::string u = upper(withoutQuotes(w));
    return u == "BEARER" || u == "BASIC" || u == "TOKEN";
}

// A header name followed by its colon ("Authorization:").
bool isSecretHeaderName(std::string_view w) {
    w = withoutQuotes(w);
    return w.size() > 1 && w.back() == ':' && isNameLike(w.substr(0, w.size() - 1)) &&
           isSecretName(w.substr(0, w.size() - 1));
}

// One whitespace-free word.
std::string simpleWord(std::string_view w, std::string_view previous) {
    const std::string_view bare = withoutQuotes(w);
    // "Authorization: Bearer <token>": the scheme stays readable, the token after it goes.
    if (isAuthScheme(w) && isSecretHeaderName(previous)) return std::string(w);
    if (!bare.empty() && bare.front() != '-' &&
        (isSecretOption(previous) || isAuthScheme(previous) || isSecretHeaderName(previous)))
        return replacedKeepingQuotes(w);
    // NAME=value, --name=value, Name:value
    for (const char separator : {'=', ':'}) {
        const std::size_t at = w.find(separator);
        if (at == std::string_view::npos || at == 0) continue;
        std::size_t nameStart = 0;
        while (nameStart < at && isQuote(w[nameStart]))
            ++nameStart;
        const std::string_view name = w.substr(nameStart, at - nameStart);
        if (separator == ':' && w.compare(at, 3, "://") == 0) continue;
        if (isNameLike(name) && isSecretName(name)) {
            std::size_t trail = 0;
            while (trail < w.size() - at - 1 && isQuote(w[w.size() - 1 - trail]))
                ++trail;
            if (at + 1 + trail == w.size()) continue; // a bare "Name:" whose value is the next word
            return std::string(w.substr(0, at + 1)) + std::string(redactedValue) +
                   std::string(w.substr(w.size() - trail));
        }
    }
    return withoutPrefixedTokens(withoutURLPasswords(std::string(w)));
}

bool needsQuoting(std::string_view w) {
    if (w.empty()) return true;
    return std::any_of(w.begin(), w.end(), [](char c) {
        return !(std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("-_./:=@%+,").find(c) != std::string_view::npos);
    });
}

std::string shellQuoted(std::string_view w) {
    if (!needsQuoting(w)) return std::string(w);
    std::string out = "'";
    for (char c : w) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

bool isSecretName(std::string_view name) {
    while (!name.empty() && name.front() == '-')
        name.remove_prefix(1);
    if (name.empty()) return false;
    if (CredentialVariables::isCredential(name)) return true;
    const std::string u = upper(name);
    for (std::string_view part : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE", "API_KEY", "APIKEY",
                                  "ACCESS_KEY", "PRIVATE_KEY", "CREDENTIAL", "AUTHORIZATION", "COOKIE"})
        if (u.find(part) != std::string::npos) return true;
    for (std::string_view whole : {"KEY", "PASS", "AUTH"})
        if (u == whole) return true;
    for (std::string_view suffix : {"_KEY", "_PASS", "_AUTH"})
        if (u.size() > suffix.size() && u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

std::string word(std::string_view w, std::string_view previous) {
    if (std::none_of(w.begin(), w.end(), isSpace)) return simpleWord(w, previous);
    // A word holding several (a script for "sh -c"): each inner word in turn, spacing kept.
    std::string out;
    std::string previousInner(previous);
    std::size_t i = 0;
    while (i < w.size()) {
        if (isSpace(w[i])) {
            out += w[i++];
            continue;
        }
        std::size_t end = i;
        while (end < w.size() && !isSpace(w[end]))
            ++end;
        const std::string_view inner = w.substr(i, end - i);
        out += simpleWord(inner, previousInner);
        previousInner = std::string(inner);
        i = end;
    }
    return out;
}

std::string commandLine(std::string_view executable, const std::vector<std::string>& args) {
    std::string out = shellQuoted(word(executable));
    std::string_view previous = executable;
    for (const auto& arg : args) {
        out += ' ';
        out += shellQuoted(word(arg, previous));
        previous = arg;
    }
    return out;
}

} // namespace morvane::CommandLineRedaction
