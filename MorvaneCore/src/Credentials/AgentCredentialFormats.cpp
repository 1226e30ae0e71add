/*
 * Reads the login files of two agents, both JSON, and decides whether a candidate file should take
 * the place of the current one. Each call parses the text it is given and keeps nothing, so there
 * is no shared state and no order of calls. Text that does not parse or lacks the expected shape
 * comes out as an empty result or `false`, not as an exception. Both `shouldReplace` rules ask for
 * a valid candidate with a readable time that is strictly later than the current one; they part
 * ways when the current time cannot be read.
 */
#include "MorvaneCore/Credentials/AgentCredentialFormats.h"

#include <charconv>
#include <chrono>
#include <string>

#include "MorvaneProtocol/JSONValue.h"
#include "NumericJSON.h"

namespace morvane {

namespace {

// The top level when it is an object; a parse error, or any other top level, is no object.
std::optional<JSONObject> topLevelObject(std::string_view text) {
    try {
        JSONValue value = JSONValue::parse(text);
        // Returned as a copy, because `object` points into `value`, which ends with this block.
        if (const JSONObject* object = value.objectValue()) return *object;
    } catch (const JSONError&) {
    }
    return std::nullopt;
}

// Null when the member is missing or is no object. The pointer leads into `object`, so it must not
// outlive it.
const JSONObject* objectMember(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value ? value->objectValue() : nullptr;
}

// An empty string counts as missing, so a blanked token does not pass for a token.
const std::string* nonEmptyMember(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    const std::string* text = value ? value->stringValue() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

bool hasNonEmptyString(const JSONObject& object, std::string_view key) {
    return nonEmptyMember(object, key) != nullptr;
}

// Both objects hold the member as the same non-empty text.
bool sameNonEmptyString(const JSONObject& a, const JSONObject& b, std::string_view key) {
    const std::string* first = nonEmptyMember(a, key);
    const std::string* second = nonEmptyMember(b, key);
    return first && second && *first == *second;
}

std::optional<JSONObject> claudeOAuthObject(std::string_view text) {
    std::optional<JSONObject> top = topLevelObject(text);
    if (!top) return std::nullopt;
    if (const JSONObject* oauth = objectMember(*top, "claudeAiOauth")) return *oauth;
    return std::nullopt;
}

// Reads `count` decimal digits at `at`, moving past them.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& out) {
    // On failure `at` stays put but `out` may hold a partial number, so callers must give up and
    // not read it.
    if (text.size() < at + count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    at += count;
    return true;
}

// Takes one character that may be any of `choices`: "Tt" accepts either letter, not the two in a
// row.
bool literal(std::string_view text, std::size_t& at, std::string_view choices) {
    if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
}

// An RFC 3339 date-time, "2025-01-31T12:00:00Z", with or without a fraction of a second and
// with "Z" or an offset "+01:00": seconds since 1970, the fraction kept. Nothing for any other
// form (no zone, a zone without its colon, a blank for the "T").
std::optional<double> internetDateTime(std::string_view text) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order of the chain is the format itself: each step starts where the one before it left
    // `at`, and the first mismatch ends the parse.
    if (!digits(text, at, 4, year) || !literal(text, at, "-") || !digits(text, at, 2, month) ||
        !literal(text, at, "-") || !digits(text, at, 2, day) || !literal(text, at, "Tt") ||
        !digits(text, at, 2, hour) || !literal(text, at, ":") || !digits(text, at, 2, minute) ||
        !literal(text, at, ":") || !digits(text, at, 2, second))
        return std::nullopt;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        const std::size_t start = at++;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        // A dot must be followed by at least one digit: "12:00:00.Z" is refused.
        if (at == start + 1) return std::nullopt;
        // `start` is the dot's own position, so ".25" becomes "0.25" and is read as 0.25.
        const std::string decimal = "0" + std::string(text.substr(start, at - start));
        std::from_chars(decimal.data(), decimal.data() + decimal.size(), fraction);
    }
    int offsetSeconds = 0;
    if (!literal(text, at, "Zz")) {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
        const int sign = text[at++] == '-' ? -1 : 1;
        int offsetHours = 0, offsetMinutes = 0;
        if (!digits(text, at, 2, offsetHours) || !literal(text, at, ":") ||
            !digits(text, at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        // "+01:00" gives 3600 and "-05:30" gives -19800. The offset is subtracted below, so 12:00
        // at "+01:00" counts as 11:00 UTC.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    }
    // Anything left after the zone, even a blank, makes the whole text invalid.
    if (at != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                           std::chrono::day(unsigned(day))};
    // A leap second's 60 is the next minute's 0, as the other readers of these files take it.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // Reached only with a date that exists; February 30 has already been turned away by `ok()`.
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // For "2025-01-31T12:00:00Z": 20119 days * 86400 + 12 * 3600 = 1738324800. The days are
    // widened to 64 bits first, because the product passes the 32-bit range for years after 2038.
    const std::int64_t whole =
        std::int64_t(days) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return double(whole) + fraction;
}

} // namespace

std::optional<JSONObject> ClaudeCredentialFormat::oauthObject(std::string_view text) {
    return claudeOAuthObject(text);
}

std::optional<double> ClaudeCredentialFormat::expiresAt(std::string_view text) {
    const std::optional<JSONObject> oauth = claudeOAuthObject(text);
    if (!oauth) return std::nullopt;
    // No unit is converted here; `shouldReplace` compares two values read the same way.
    return credentials::numberOrNumericText(oauth->find("expiresAt"));
}

bool ClaudeCredentialFormat::isValidLogin(std::string_view text) {
    const std::optional<JSONObject> oauth = claudeOAuthObject(text);
    // The expiry plays no part here, so a login can be valid and still be refused by
    // `shouldReplace`.
    return oauth && hasNonEmptyString(*oauth, "accessToken") && hasNonEmptyString(*oauth, "refreshToken");
}

bool ClaudeCredentialFormat::shouldReplace(std::string_view candidate,
                                           std::optional<std::string_view> current) {
    if (!isValidLogin(candidate)) return false;
    const std::optional<double> candidateExpiry = expiresAt(candidate);
    if (!candidateExpiry) return false;
    // With no current file, a valid candidate with a readable expiry is enough, even if that
    // expiry has passed: nothing here looks at the clock.
    if (!current) return true;
    if (candidate == *current) return false;
    // A login whose expiry cannot be read is never taken for the older one.
    const std::optional<double> currentExpiry = expiresAt(*current);
    // This also keeps a current text that is not JSON or has no OAuth object.
    if (!currentExpiry) return false;
    // Strict, so equal expiries keep the current file: 1000 gives way to 2000, but 2000 does not
    // give way to 2000.
    return *currentExpiry < *candidateExpiry;
}

std::optional<double> CodexCredentialFormat::lastRefresh(std::string_view text) {
    const std::optional<JSONObject> top = topLevelObject(text);
    if (!top) return std::nullopt;
    const JSONValue* value = top->find("last_refresh");
    // Only text is accepted; a number under this key counts as no refresh time.
    const std::string* stamp = value ? value->stringValue() : nullptr;
    if (!stamp) return std::nullopt;
    return internetDateTime(*stamp);
}

bool CodexCredentialFormat::isValidLogin(std::string_view text) {
    const std::optional<JSONObject> top = topLevelObject(text);
    if (!top) return false;
    const JSONObject* tokens = objectMember(*top, "tokens");
    // The refresh token alone decides; a missing account or refresh time does not make the login
    // invalid.
    return tokens && hasNonEmptyString(*tokens, "refresh_token");
}

bool CodexCredentialFormat::isSameLogin(std::string_view candidate, std::string_view current) {
    const std::optional<JSONObject> candidateTop = topLevelObject(candidate);
    const std::optional<JSONObject> currentTop = topLevelObject(current);
    if (!candidateTop || !currentTop) return false;
    // These pointers lead into the two parsed copies above, which must stay alive until the
    // comparison is done.
    const JSONObject* candidateTokens = objectMember(*candidateTop, "tokens");
    const JSONObject* currentTokens = objectMember(*currentTop, "tokens");
    if (!candidateTokens || !currentTokens) return false;
    // Two accounts named decide it: a refresh token copied beside another account's tokens
    // does not make them one sign-in.
    if (nonEmptyMember(*candidateTokens, "account_id") && nonEmptyMember(*currentTokens, "account_id"))
        return sameNonEmptyString(*candidateTokens, *currentTokens, "account_id");
    // Reached when at least one side names no account. Two files that both lack a refresh token do
    // not match, as the text must be non-empty.
    return sameNonEmptyString(*candidateTokens, *currentTokens, "refresh_token");
}

bool CodexCredentialFormat::shouldReplace(std::string_view candidate,
                                          std::optional<std::string_view> current) {
    // Whether both files belong to one sign-in is not asked here; `isSameLogin` answers that
    // separately.
    if (!isValidLogin(candidate)) return false;
    const std::optional<double> candidateRefresh = lastRefresh(candidate);
    if (!candidateRefresh) return false;
    if (!current) return true;
    if (candidate == *current) return false;
    // Unlike Claude's rule: a file whose refresh time cannot be read gives way.
    const std::optional<double> currentRefresh = lastRefresh(*current);
    if (!currentRefresh) return true;
    // Equal refresh times keep the current file, even when the texts differ.
    return *currentRefresh < *candidateRefresh;
}

} // namespace morvane
