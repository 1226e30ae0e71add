#include "MorvaneCore/Process/CommandLineRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "MorvaneCore/Platform/ShellQuoting.h"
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

// ssh logs in as the user a URL names, which is no secret; every other scheme sends the whole
// user information as its credential, a token often as the user name alone.
bool namesLoginUser(std::string_view s, std::size_t schemeEnd) {
    std::size_t begin = schemeEnd;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(s[begin - 1])) || s[begin - 1] == '+' ||
                         s[begin - 1] == '-' || s[begin - 1] == '.'))
        --begin;
    const std::string scheme = upper(s.substr(begin, schemeEnd - begin));
    return scheme == "SSH" || scheme == "GIT+SSH" || scheme == "SSH+GIT";
}

// Replaces the credential of every "scheme://userinfo@host": over ssh the password after the
// user's ":", elsewhere the whole user information.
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
            if (!namesLoginUser(s, from)) {
                if (at > start) {
                    s.replace(start, at - start, redactedValue);
                    end = start + redactedValue.size();
                }
            } else if (const std::size_t colon = s.find(':', start);
                       colon != std::string::npos && colon < at) {
                s.replace(colon + 1, at - colon - 1, redactedValue);
                end = colon + 1 + redactedValue.size();
            }
        }
        from = end;
    }
    return s;
}

// Replaces the value of every query parameter with a secret name ("?access_token=…",
// "&api_key=…"), up to the next parameter or the end of the query.
std::string withoutQuerySecrets(std::string s) {
    const auto endsValue = [](char c) { return c == '&' || c == '#' || isSpace(c) || isQuote(c); };
    std::size_t at = 0;
    while ((at = s.find('?', at)) != std::string::npos) {
        std::size_t i = at + 1;
        while (i < s.size() && s[i] != '#' && !isSpace(s[i]) && !isQuote(s[i])) {
            std::size_t end = i;
            while (end < s.size() && s[end] != '=' && !endsValue(s[end]))
                ++end;
            const std::string_view name = std::string_view(s).substr(i, end - i);
            if (end < s.size() && s[end] == '=') {
                std::size_t valueEnd = end + 1;
                while (valueEnd < s.size() && !endsValue(s[valueEnd]))
                    ++valueEnd;
                if (valueEnd > end + 1 && isNameLike(name) && isSecretName(name)) {
                    s.replace(end + 1, valueEnd - end - 1, redactedValue);
                    valueEnd = end + 1 + redactedValue.size();
                }
                end = valueEnd;
            }
            i = end < s.size() && s[end] == '&' ? end + 1 : end;
        }
        at = i;
    }
    return s;
}

// The client programs of MySQL and MariaDB take a password glued to "-p" ("-pSecret"); a "-p"
// on its own asks for it at a prompt, and the word after it is the database, not a secret.
bool takesGluedPassword(std::string_view program) {
    if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    return program.starts_with("mysql") || program.starts_with("mariadb");
}

bool isGluedPassword(std::string_view w) {
    w = withoutQuotes(w);
    return w.size() > 2 && w.starts_with("-p");
}

// The word a redacted one leaves as the previous for the next: a glued password is no option
// name, even when the password spells one ("-pSecret").
std::string_view previousAfter(std::string_view w, bool gluedPassword) {
    return gluedPassword && isGluedPassword(w) ? std::string_view("-p") : w;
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

// One whitespace-free word; `gluedPassword` when it is an argument of a program that takes
// "-p<password>".
std::string simpleWord(std::string_view w, std::string_view previous, bool gluedPassword) {
    const std::string_view bare = withoutQuotes(w);
    if (gluedPassword && isGluedPassword(w)) {
        const auto value = static_cast<std::size_t>(bare.data() - w.data()) + 2;
        return std::string(w.substr(0, value)) + replacedKeepingQuotes(w.substr(value));
    }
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
    return withoutPrefixedTokens(withoutQuerySecrets(withoutURLPasswords(std::string(w))));
}

bool needsQuoting(std::string_view w) {
    if (w.empty()) return true;
    return std::any_of(w.begin(), w.end(), [](char c) {
        return !(std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("-_./:=@%+,").find(c) != std::string_view::npos);
    });
}

std::string quotedIfNeeded(std::string_view w) {
    if (!needsQuoting(w)) return std::string(w);
    return morvane::shellQuoted(w);
}

// A word with more than one inner word (a script for "sh -c"); each inner word is redacted in
// turn with the spacing kept. "-p<password>" counts after the name of a MySQL-style program, up
// to the next separator or line.
std::string scriptWord(std::string_view w, std::string_view previous, bool gluedPassword) {
    std::string out;
    std::string previousInner(previous);
    std::size_t i = 0;
    while (i < w.size()) {
        if (isSpace(w[i])) {
            if (w[i] == '\n' || w[i] == '\r') gluedPassword = false;
            out += w[i++];
            continue;
        }
        std::size_t end = i;
        while (end < w.size() && !isSpace(w[end]))
            ++end;
        const std::string_view inner = w.substr(i, end - i);
        out += simpleWord(inner, previousInner, gluedPassword);
        previousInner = std::string(previousAfter(inner, gluedPassword));
        if (takesGluedPassword(withoutQuotes(inner))) gluedPassword = true;
        if (inner.ends_with(';') || inner == "|" || inner == "||" || inner == "&&" || inner == "&")
            gluedPassword = false;
        i = end;
    }
    return out;
}

std::string redactedWord(std::string_view w, std::string_view previous, bool gluedPassword) {
    if (std::none_of(w.begin(), w.end(), isSpace)) return simpleWord(w, previous, gluedPassword);
    return scriptWord(w, previous, gluedPassword);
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
    return redactedWord(w, previous, false);
}

std::string escapedControls(std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            out.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 0xf]);
        else
            out += c;
    }
    return out;
}

std::string commandLine(std::string_view executable, const std::vector<std::string>& args) {
    const bool gluedPassword = takesGluedPassword(executable);
    std::string out = quotedIfNeeded(word(executable));
    std::string_view previous = executable;
    for (const auto& arg : args) {
        out += ' ';
        out += quotedIfNeeded(redactedWord(arg, previous, gluedPassword));
        previous = previousAfter(arg, gluedPassword);
    }
    return escapedControls(out);
}

} // namespace morvane::CommandLineRedaction
