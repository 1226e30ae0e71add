#pragma once

// What the agent tools' own login files hold, decided without changing the text, keeping no
// state and reading no clock: whether a text is a usable sign-in, and whether it is newer than
// the one already in place. Every parse error, missing key or wrong type gives the negative
// answer.

#include <optional>
#include <string_view>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The Claude Code CLI's credentials JSON: {"claudeAiOauth": {"accessToken", "refreshToken",
// "expiresAt" (ms since 1970, a number or a numeric text), ...}}.
class ClaudeCredentialFormat {
public:
    ClaudeCredentialFormat() = delete;
    // The "claudeAiOauth" object, when the text is an object holding one.
    static std::optional<JSONObject> oauthObject(std::string_view text);
    static std::optional<double> expiresAt(std::string_view text);
    // Non-empty "accessToken" and "refreshToken" strings; the expiry is not consulted.
    static bool isValidLogin(std::string_view text);
    // A valid candidate with an expiry replaces no current, and a current with an expiry
    // strictly earlier than its own; never an identical text or a current without an expiry.
    static bool shouldReplace(std::string_view candidate, std::optional<std::string_view> current);
};

// The Codex CLI's auth JSON: {"tokens": {"refresh_token", "account_id", ...}, "last_refresh":
// RFC 3339}.
class CodexCredentialFormat {
public:
    CodexCredentialFormat() = delete;
    // Seconds since 1970 of "last_refresh", with or without fractional seconds.
    static std::optional<double> lastRefresh(std::string_view text);
    static bool isValidLogin(std::string_view text);
    // As Claude's, except that a current file without a readable refresh time always gives way.
    static bool shouldReplace(std::string_view candidate, std::optional<std::string_view> current);
    // Whether the two are one sign-in: the same "account_id" when both name one, else the same
    // non-empty "refresh_token" (a refresh that kept it).
    static bool isSameLogin(std::string_view candidate, std::string_view current);
};

} // namespace morvane
