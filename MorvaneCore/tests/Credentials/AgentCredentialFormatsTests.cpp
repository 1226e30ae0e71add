/*
 * Pins how login texts of two kinds are read: the time each one carries, whether it counts as a
 * login, and which of two copies wins. Two builders assemble a whole JSON text with one part
 * varied, and tables of such texts go through the static functions of ClaudeCredentialFormat and
 * CodexCredentialFormat. No state passes between tests. The two kinds differ in unit, as
 * 2026-01-01T00:00:00Z is 1767225600000 for the first and 1767225600.0 for the second. They also
 * differ in what happens to a current copy whose time cannot be read: the first keeps it, the
 * second lets it be replaced.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/AgentCredentialFormats.h"

namespace morvane {
namespace {

// The arguments are spliced in as raw JSON text, not as values, so a case can put any type in a
// member's place: "-1" makes a number, "\"1.5e12\"" a string, "null" a null. A string must
// therefore bring its own quotes. An empty `expiresAt` leaves the member out altogether, which is
// a different case from an empty string, "\"\"".
std::string claudeLogin(std::string expiresAt, std::string access = "\"A\"", std::string refresh = "\"R\"") {
    std::string inner = R"("accessToken":)" + access + R"(,"refreshToken":)" + refresh;
    if (!expiresAt.empty()) inner += R"(,"expiresAt":)" + expiresAt;
    return R"({"claudeAiOauth":{)" + inner + R"(,"scopes":["user:inference"]}})";
}

// Takes raw JSON text as claudeLogin does. The refresh time stands at the top level beside
// "tokens", while the refresh token lies inside it; an empty `lastRefresh` leaves the member out.
std::string codexAuth(std::string lastRefresh, std::string refreshToken = "\"rt\"") {
    std::string text =
        R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"i","access_token":"a","refresh_token":)" +
        refreshToken + R"(,"account_id":"acc"})";
    if (!lastRefresh.empty()) text += R"(,"last_refresh":)" + lastRefresh;
    return text + "}";
}

TEST(ClaudeCredentialFormat, expiresAtReadsNumbersAndNumericTextsWithoutConversion) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    // 9007199254740993 is 2^53 + 1, midway between the doubles 2^53 and 2^53 + 2, and reads as the
    // former. "1e400" is beyond the range of a double and gives no value rather than infinity,
    // which would make a login look unexpired for good.
    const std::vector<Case> cases{
        {claudeLogin("1767225600000"), 1767225600000.0},
        {claudeLogin("1767225600000.5"), 1767225600000.5},
        {claudeLogin("\"1767225600000\""), 1767225600000.0},
        {claudeLogin("\"1.5e12\""), 1.5e12},
        {claudeLogin("-1"), -1.0},
        // An integer a double cannot hold exactly: the nearest double.
        {claudeLogin("9007199254740993"), 9007199254740992.0},
        {claudeLogin("\"1767225600000ms\""), std::nullopt}, // a text that does not read in full
        {claudeLogin("\" 1767225600000\""), std::nullopt},
        {claudeLogin("\"\""), std::nullopt},
        {claudeLogin("\"inf\""), std::nullopt}, // never fresh for ever
        {claudeLogin("\"nan\""), std::nullopt},
        {claudeLogin("\"1e400\""), std::nullopt},
        {claudeLogin("null"), std::nullopt},
        {claudeLogin("true"), std::nullopt},
        {claudeLogin("[1]"), std::nullopt},
        {claudeLogin(""), std::nullopt},
        {R"({"claudeAiOauth":"x","expiresAt":1})", std::nullopt},
        {R"({"expiresAt":1})", std::nullopt}, // only inside the login object
        {R"([{"claudeAiOauth":{"expiresAt":1}}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"claudeAiOauth":{"expiresAt":1})", std::nullopt}, // cut off
    };
    // Comparing the optionals checks presence and value together. Exact equality holds for these
    // numbers because each expected value is itself a double, 1767225600000.5 included.
    for (const Case& c : cases)
        EXPECT_EQ(ClaudeCredentialFormat::expiresAt(c.text), c.expected) << c.text;
}

TEST(ClaudeCredentialFormat, aValidLoginHasBothTokensWhateverItsExpiry) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Both tokens must be non-empty strings inside the "claudeAiOauth" object. A number, a null,
    // an array in the object's place or tokens at the top level do not count, and the last text
    // fails for want of its closing brace.
    const std::vector<Case> cases{
        {claudeLogin("1"), true}, // long expired, still a login
        {claudeLogin(""), true},  // no expiry at all
        {claudeLogin("1", "\"\""), false},
        {claudeLogin("1", "\"A\"", "\"\""), false},
        {claudeLogin("1", "null"), false},
        {claudeLogin("1", "\"A\"", "7"), false},
        {R"({"claudeAiOauth":{"accessToken":"A"}})", false},
        {R"({"claudeAiOauth":{"refreshToken":"R"}})", false},
        {R"({"claudeAiOauth":["A","R"]})", false},
        {R"({"accessToken":"A","refreshToken":"R"})", false},
        {"[]", false},
        {"\"text\"", false},
        {"", false},
        {"{\"claudeAiOauth\":{\"accessToken\":\"A\",\"refreshToken\":\"R\"}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClaudeCredentialFormat::isValidLogin(c.text), c.valid) << c.text;
}

TEST(ClaudeCredentialFormat, oauthObjectIsTheNestedObjectOnly) {
    // The extra member "x" must survive, so the object comes back whole and not reduced to the
    // members the format knows. The comparison is between parsed values, so spacing does not
    // matter.
    const auto oauth = ClaudeCredentialFormat::oauthObject(R"({"claudeAiOauth":{"accessToken":"A","x":1}})");
    ASSERT_TRUE(oauth);
    EXPECT_EQ(JSONValue(*oauth), JSONValue::parse(R"({"accessToken":"A","x":1})"));
    for (const char* text : {R"({"claudeAiOauth":["A"]})", R"({"claudeAiOauth":null})",
                             R"([{"claudeAiOauth":{}}])", "not json", R"({"accessToken":"A"})"})
        EXPECT_FALSE(ClaudeCredentialFormat::oauthObject(text)) << text;
}

TEST(ClaudeCredentialFormat, replacesOnlyAnOlderCurrentThatHasAnExpiry) {
    struct Case {
        const char* what;
        std::string candidate;
        std::optional<std::string> current;
        bool replace;
    };
    // A replacement needs a candidate that is a valid login with an expiry, and then either no
    // current copy or one whose readable expiry is strictly earlier. With 2000 against 1000 the
    // candidate wins; 2000 against 2000 keeps the current copy even though the access token
    // differs. The current copy's own validity is not asked: one with an empty access token and
    // expiry 1000 still takes part by its expiry.
    const std::string newer = claudeLogin("2000");
    const std::vector<Case> cases{
        {"newer over older", newer, claudeLogin("1000"), true},
        {"numeric text over number", claudeLogin("\"2000\""), claudeLogin("1000"), true},
        {"no current", newer, std::nullopt, true},
        {"older over newer", claudeLogin("1000"), newer, false},
        {"equal expiries keep the current", claudeLogin("2000", "\"B\""), newer, false},
        {"identical text", newer, newer, false},
        {"current without an expiry stays", newer, claudeLogin(""), false},
        {"current that is not JSON stays", newer, std::string("garbage"), false},
        {"current invalid but older is replaced", newer, claudeLogin("1000", "\"\""), true},
        {"candidate without an expiry", claudeLogin(""), claudeLogin("1000"), false},
        {"candidate without an expiry, no current", claudeLogin(""), std::nullopt, false},
        {"invalid candidate", claudeLogin("3000", "\"\""), claudeLogin("1000"), false},
        {"invalid candidate, no current", claudeLogin("3000", "\"A\"", "\"\""), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An absent copy must reach the function as nullopt, not as empty text, which would be a
        // current copy that cannot be read. The view points into the case's own string, which
        // outlives the call.
        const std::optional<std::string_view> current =
            c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
        EXPECT_EQ(ClaudeCredentialFormat::shouldReplace(c.candidate, current), c.replace);
    }
}

TEST(CodexCredentialFormat, lastRefreshReadsRFC3339WithAndWithoutAFraction) {
    struct Case {
        std::string stamp; // the member's JSON text
        std::optional<double> expected;
    };
    // An offset is subtracted to reach UTC: 01:30 at +01:30 is midnight, and 22:00:00.5 on 31
    // December at -02:00 is half a second past midnight on 1 January. The day is checked against
    // its month and year, so 29 February passes for 2024 and fails for 2025.
    const std::vector<Case> cases{
        {R"("2026-01-01T00:00:00Z")", 1767225600.0},
        {R"("2026-01-01T00:00:00.250Z")", 1767225600.25},
        {R"("2025-06-30T12:34:56.123456789Z")", 1751286896.123456789},
        {R"("2026-01-01T01:30:00+01:30")", 1767225600.0},
        {R"("2025-12-31T22:00:00.5-02:00")", 1767225600.5},
        {R"("2026-01-01t00:00:00z")", 1767225600.0}, // RFC 3339 allows the lower-case letters
        {R"("1970-01-01T00:00:00Z")", 0.0},
        {R"("2024-02-29T00:00:00Z")", 1709164800.0},     // a leap day
        {R"("2026-01-01T00:00:00")", std::nullopt},      // no zone
        {R"("2026-01-01T00:00:00+0100")", std::nullopt}, // an offset without its colon
        {R"("2026-01-01 00:00:00Z")", std::nullopt},
        {R"("2026-01-01")", std::nullopt},
        {R"("2026-01-01T00:00Z")", std::nullopt},
        {R"("2026-01-01T00:00:00.Z")", std::nullopt}, // a point without digits
        {R"("2025-02-29T00:00:00Z")", std::nullopt},  // no such day
        {R"("2026-13-01T00:00:00Z")", std::nullopt},
        {R"("2026-01-01T24:00:00Z")", std::nullopt},
        {R"("2026-01-01T00:00:00Z ")", std::nullopt},
        {R"("")", std::nullopt},
        {"1767225600", std::nullopt}, // a number is not a date-time text
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        const auto value = CodexCredentialFormat::lastRefresh(codexAuth(c.stamp));
        // Presence is asserted first because the next line dereferences both optionals.
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        // Near 1.75e9 neighbouring doubles lie about 2.4e-7 apart, so the nine-digit fraction
        // cannot be held in full; the comparison allows a few steps of rounding.
        if (value) EXPECT_DOUBLE_EQ(*value, *c.expected);
    }
    EXPECT_EQ(CodexCredentialFormat::lastRefresh(codexAuth("")), std::nullopt);
    // The member counts at the top level alone: the same name inside "tokens" is not read.
    EXPECT_EQ(CodexCredentialFormat::lastRefresh(R"({"tokens":{"last_refresh":"2026-01-01T00:00:00Z"}})"),
              std::nullopt);
    EXPECT_EQ(CodexCredentialFormat::lastRefresh("not json"), std::nullopt);
    // The time need not come with a valid login.
    EXPECT_EQ(CodexCredentialFormat::lastRefresh(R"({"last_refresh":"2026-01-01T00:00:00Z"})"), 1767225600.0);
}

TEST(CodexCredentialFormat, aValidLoginHasARefreshToken) {
    struct Case {
        std::string text;
        bool valid;
    };
    // One non-empty string decides: "refresh_token" inside the "tokens" object. The third text has
    // no access token, account or time and is still a login, while the same member at the top
    // level or under an array is not.
    const std::vector<Case> cases{
        {codexAuth(R"("2026-01-01T00:00:00Z")"), true},
        {codexAuth(""), true}, // the refresh time is not consulted
        {R"({"tokens":{"refresh_token":"rt"}})", true},
        {codexAuth("", "\"\""), false},
        {codexAuth("", "null"), false},
        {codexAuth("", "5"), false},
        {R"({"tokens":{}})", false},
        {R"({"tokens":"rt"})", false},
        {R"({"refresh_token":"rt"})", false},
        {R"([{"tokens":{"refresh_token":"rt"}}])", false},
        {"", false},
        {"{", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodexCredentialFormat::isValidLogin(c.text), c.valid) << c.text;
}

TEST(CodexCredentialFormat, replacesACurrentThatIsOlderOrHasNoReadableTime) {
    struct Case {
        const char* what;
        std::string candidate;
        std::optional<std::string> current;
        bool replace;
    };
    // The candidate must be a valid login with a readable time. It then replaces a current copy
    // that is missing, has no readable time or is strictly older. Instants are compared, not
    // texts: 01:00 at +01:00 equals midnight UTC, so that candidate loses the tie, while one
    // millisecond more is enough to win.
    const std::string newer = codexAuth(R"("2026-01-02T00:00:00Z")");
    const std::vector<Case> cases{
        {"newer over older", newer, codexAuth(R"("2026-01-01T00:00:00Z")"), true},
        {"newer by a fraction", codexAuth(R"("2026-01-01T00:00:00.001Z")"),
         codexAuth(R"("2026-01-01T00:00:00Z")"), true},
        {"same instant in another zone", codexAuth(R"("2026-01-02T01:00:00+01:00")"), newer, false},
        {"no current", newer, std::nullopt, true},
        {"older over newer", codexAuth(R"("2026-01-01T00:00:00Z")"), newer, false},
        {"identical text", newer, newer, false},
        // Unlike a Claude login: a current file without a readable time gives way.
        {"current without a time", newer, codexAuth(""), true},
        {"current with an unreadable time", newer, codexAuth(R"("yesterday")"), true},
        {"current that is not JSON", newer, std::string("garbage"), true},
        {"candidate without a time", codexAuth(""), codexAuth(R"("2026-01-01T00:00:00Z")"), false},
        {"candidate without a time, no current", codexAuth(""), std::nullopt, false},
        {"invalid candidate", codexAuth(R"("2027-01-01T00:00:00Z")", "\"\""), codexAuth(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string_view> current =
            c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
        EXPECT_EQ(CodexCredentialFormat::shouldReplace(c.candidate, current), c.replace);
    }
}

} // namespace
} // namespace morvane
